// Speakers silenced on a real PulseAudio while the session's sound capture goes on: the output's own
// monitor (what the speakers would play) carries silence, the capture still decodes the tone, and
// everything is as before once the session lets go.

#include "Host/Input/SpeakerSilencer.hpp"
#include "Host/Sound/AudioCapture.hpp"

#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"
#include "Support/Tones.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

using namespace quorvane;
using namespace quorvane::host;
using quorvane::testing::ChildProcess;
using quorvane::testing::SoundServer;
using quorvane::testing::ToneLook;
using quorvane::testing::frequencyOf;

namespace {

// A tenth of a second or more heard, the codec's first 20 ms left out.
constexpr ToneLook heard{.quiet = 0, .skip = 960, .least = 4800};

std::vector<float> decode(const std::vector<AudioPacket>& packets) {
    int error = 0;
    auto* decoder = opus_decoder_create(48000, 2, &error);
    std::vector<float> pcm, frame(960 * 2);
    for (const auto& p : packets) {
        const int n = opus_decode_float(decoder, p.data.data(), static_cast<opus_int32>(p.data.size()),
                                        frame.data(), 960, 0);
        if (n == 960) pcm.insert(pcm.end(), frame.begin(), frame.end());
    }
    opus_decoder_destroy(decoder);
    return pcm;
}

// Loudness of what a recording of float stereo holds, past its first tenth of a second.
struct Heard {
    std::size_t samples = 0;
    double rms = 0;
};
Heard heardIn(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> data;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v))
        data.push_back(v);
    Heard heard;
    double sum = 0;
    for (std::size_t i = 9600; i < data.size(); ++i) {
        sum += double(data[i]) * data[i];
        ++heard.samples;
    }
    if (heard.samples) heard.rms = std::sqrt(sum / double(heard.samples));
    return heard;
}

class SpeakerSilencerDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        sound = SoundServer::start();
        if (!sound) GTEST_SKIP() << "PulseAudio is not installed here";
        for (const auto& e : sound->environment()) {
            const auto eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        speakers = platform::connectSpeakers(platform::SerialQueue::make("quorvane.speakers"));
        ASSERT_TRUE(speakers);
        record = std::make_shared<platform::Defaults>(folder.path() / "host.json");
        silencer = SpeakerSilencer::make(speakers, record);
    }
    void TearDown() override {
        if (capture) capture->stop();
        ::unsetenv("PULSE_SERVER");
    }

    // Starts the session's capture and keeps its packets.
    void startCapture() {
        capture = AudioCapture::make({.queue = platform::SerialQueue::make("quorvane.audio")});
        capture->onPacket = [this](const AudioPacket& p, std::uint64_t) {
            std::lock_guard guard(lock);
            packets.push_back(p);
            arrived.notify_all();
        };
        const auto failed = capture->start();
        ASSERT_FALSE(failed) << failed->description;
    }

    // Records what the real output plays (from another process, so its recording stays where it is) for as
    // long as the capture takes to deliver two seconds more; answers that and the capture's packets of it.
    std::pair<Heard, std::vector<AudioPacket>> listen(const std::string& name) {
        const auto file = folder / (name + ".raw");
        {
            std::lock_guard guard(lock);
            packets.clear();
        }
        ChildProcess recorder({"parec", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                               "--device=" + std::string(SoundServer::sinkName()) + ".monitor",
                               file.string()},
                              sound->environment());
        EXPECT_TRUE(recorder.started());
        std::vector<AudioPacket> got;
        {
            std::unique_lock guard(lock);
            arrived.wait_for(guard, std::chrono::seconds(20), [&] { return packets.size() >= 100; });
            got = packets;
        }
        recorder.stop();
        return {heardIn(file), got};
    }

    // One of pactl's short lists ("sinks", "sink-inputs"), one row of tab-separated columns per entry.
    std::vector<std::vector<std::string>> listed(const std::string& what) {
        const auto file = folder / "listed.txt";
        std::filesystem::remove(file);
        ChildProcess lister({"pactl", "list", "short", what}, sound->environment(), std::nullopt,
                            file.string());
        for (int i = 0; i < 500 && lister.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::vector<std::string>> rows;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> row;
            std::size_t from = 0;
            for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
                row.push_back(line.substr(from, tab - from));
            row.push_back(line.substr(from));
            if (row.size() >= 2) rows.push_back(row);
        }
        return rows;
    }
    // Waits until `count` streams play, none of them on the speakers.
    bool streamsOffTheSpeakers(std::size_t count) {
        std::string speakersIndex;
        for (const auto& row : listed("sinks"))
            if (row[1] == SoundServer::sinkName()) speakersIndex = row[0];
        for (int i = 0; i < 100; ++i) {
            const auto inputs = listed("sink-inputs");
            const bool off = std::none_of(inputs.begin(), inputs.end(),
                                          [&](const auto& row) { return row[1] == speakersIndex; });
            if (inputs.size() >= count && off) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    quorvane::testing::TempFolder folder;
    std::unique_ptr<SoundServer> sound;
    std::shared_ptr<platform::Speakers> speakers;
    std::shared_ptr<platform::Defaults> record;
    std::shared_ptr<SpeakerSilencer> silencer;
    std::shared_ptr<AudioCapture> capture;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<AudioPacket> packets;
};

TEST_F(SpeakerSilencerDisplay, TheSpeakersPlayNothingWhileTheCaptureHearsTheToneAndAllIsPutBack) {
    // Twenty seconds of 440 Hz at half scale, playing on the default output before the session silences;
    // a faint one for a program that starts later (faint, so the two never cancel out).
    const auto tone = folder / "tone.raw";
    const auto faint = folder / "faint.raw";
    for (const auto& [file, level] : {std::pair{tone, 0.5f}, std::pair{faint, 0.02f}}) {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 48000 * 20; ++i) {
            const float v = level * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    ChildProcess player(
        {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", tone.string()},
        sound->environment());
    ASSERT_TRUE(player.started());
    startCapture();
    const auto before = listen("before");
    ASSERT_GT(before.first.samples, 48000u / 4);
    EXPECT_GT(before.first.rms, 0.2);

    int session = 0;
    silencer->silence(&session);
    EXPECT_TRUE(silencer->hasLeftovers());
    EXPECT_FALSE(speakers->defaultOutput()) << "the quiet output is the default while silenced";
    EXPECT_EQ(speakers->muted(SoundServer::sinkName()), std::optional<bool>(false));
    // A program that starts playing during the session, straight at the speakers, is silenced too.
    ChildProcess late({"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                       "--device=" + std::string(SoundServer::sinkName()), faint.string()},
                      sound->environment());
    ASSERT_TRUE(late.started());
    ASSERT_TRUE(streamsOffTheSpeakers(2));
    const auto during = listen("during");
    ASSERT_GT(during.first.samples, 48000u / 4);
    EXPECT_LT(during.first.rms, 1e-4) << "the speakers played while silenced";
    EXPECT_NEAR(frequencyOf(decode(during.second), heard), 440.0, 3.0) << "the capture lost the sound";
    late.stop();

    silencer->release(&session);
    EXPECT_FALSE(silencer->hasLeftovers());
    const auto output = speakers->defaultOutput();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->id, SoundServer::sinkName());
    EXPECT_EQ(speakers->presence("quorvane_quiet"), platform::Speakers::Presence::gone);
    const auto after = listen("after");
    EXPECT_GT(after.first.rms, 0.2) << "the speakers did not get their sound back";
    EXPECT_NEAR(frequencyOf(decode(after.second), heard), 440.0, 3.0);
}

TEST_F(SpeakerSilencerDisplay, AQuietOutputLeftByACrashedRunIsUndoneAtTheNextStart) {
    int session = 0;
    silencer->silence(&session);
    ASSERT_TRUE(silencer->hasLeftovers());
    // The run ends without letting go; the next finds the record and the sound server as it left them.
    silencer.reset();
    auto nextRun = SpeakerSilencer::make(
        platform::connectSpeakers(platform::SerialQueue::make("quorvane.speakers")), record);
    ASSERT_TRUE(nextRun->hasLeftovers());
    nextRun->restoreLeftovers();
    EXPECT_FALSE(nextRun->hasLeftovers());
    const auto output = speakers->defaultOutput();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->id, SoundServer::sinkName());
    EXPECT_EQ(speakers->presence("quorvane_quiet"), platform::Speakers::Presence::gone);
}

} // namespace
