#include "Client/Session/AudioPlayer.hpp"
#include "Support/Inbox.hpp"
#include "Support/ScopedVariable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// A device that never pulls on its own: the test pulls through the player as the device would.
class FakeOutput final : public platform::SoundOutput {
public:
    explicit FakeOutput(bool works) : works_(works) {}
    bool start(Render render, std::function<void()> lost) override {
        render_ = std::move(render);
        lost_ = std::move(lost);
        running_ = works_;
        return works_;
    }
    // The sound server went away, as the output's own thread tells it.
    void lose() {
        if (lost_) lost_();
    }
    void stop() override { running_ = false; }
    bool running() const override { return running_; }
    void setMuted(bool m) override { muted = m; }
    std::string error() const override { return "Connection refused"; }
    std::string name() const override { return "fake"; }
    bool muted = false;

private:
    bool works_;
    bool running_ = false;
    Render render_;
    std::function<void()> lost_;
};

// A device whose own thread pulls without pause from start to stop, as a sound server's thread does. Its stop
// waits for that thread, as the real one does; a stop from the device's own thread (the player ended there,
// which the real device cannot survive) is counted and the thread let go.
class BusyDevice final : public platform::SoundOutput {
public:
    struct Seen {
        std::atomic<int> renders{0};
        std::atomic<int> stoppedOnItsOwnThread{0};
    };
    explicit BusyDevice(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    ~BusyDevice() override { stop(); }
    bool start(Render render, std::function<void()>) override {
        thread_ = std::thread([seen = seen_, stopping = stopping_, render = std::move(render)] {
            std::vector<float> left(256), right(256);
            while (!*stopping) {
                render(left, right);
                ++seen->renders;
                seen->renders.notify_all();
            }
        });
        return true;
    }
    void stop() override {
        *stopping_ = true;
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            ++seen_->stoppedOnItsOwnThread;
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    bool running() const override { return thread_.joinable(); }
    void setMuted(bool) override {}
    std::string error() const override { return {}; }
    std::string name() const override { return "busy"; }

private:
    // Shared with the thread, which may outlive the device only when the player ended on it.
    std::shared_ptr<Seen> seen_;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

struct Player {
    std::vector<std::string> lines;
    std::shared_ptr<platform::ManualQueue> work = platform::ManualQueue::make("quorvane.audio.engine");
    FakeOutput* output = nullptr;
    std::shared_ptr<AudioPlayer> player;
    std::unique_ptr<platform::OpusTestEncoder> encoder = platform::OpusTestEncoder::make();

    // Whether a sound server answers when an output is made.
    std::shared_ptr<bool> serverUp = std::make_shared<bool>(true);
    int made = 0;

    explicit Player(MediaSwitches switches = {}, bool works = true) {
        *serverUp = works;
        player = AudioPlayer::make(
            switches, [this](std::string_view l) { lines.emplace_back(l); },
            [this] {
                ++made;
                auto o = std::make_unique<FakeOutput>(*serverUp);
                output = o.get();
                return o;
            },
            work);
    }
    // One 20 ms packet of a steady level, as the host sends it.
    Bytes packet(float level, bool afterSilence = false) {
        std::vector<float> samples(960 * 2, level);
        AudioPacket p;
        p.format = AudioFormat::opus48kStereo20ms;
        p.startsAfterSilence = afterSilence;
        p.data = encoder->encode(samples);
        return p.encoded();
    }
    std::int64_t pull(std::int64_t frames, std::vector<float>* left = nullptr) {
        std::vector<float> l(static_cast<std::size_t>(frames)), r(static_cast<std::size_t>(frames));
        auto got = player->render(l, r);
        if (left) *left = l;
        return got;
    }
};

} // namespace

TEST(AudioPlayer, StartsOnItsQueueAndSaysHowItPlays) {
    Player p(MediaSwitches{.audioSilent = true});
    p.player->start();
    EXPECT_TRUE(p.lines.empty());
    p.work->drain();
    ASSERT_EQ(p.lines.size(), 1u);
    EXPECT_EQ(p.lines[0], "audio: playing (start); output 48000 Hz, 2 channel(s), SILENT test mode");
    EXPECT_TRUE(p.output->muted);
    p.player->stop();
    p.work->drain();
    EXPECT_FALSE(p.player->running());
}

TEST(AudioPlayer, WithoutASoundServerItSaysSoOnceAndGoesOn) {
    Player p({}, false);
    p.player->start();
    p.work->drain();
    ASSERT_EQ(p.lines.size(), 1u);
    EXPECT_EQ(p.lines[0], "audio: could not start playback (start): Connection refused");
    p.player->packet(1, p.packet(0.2f), std::nullopt);
    EXPECT_EQ(p.player->takeStats().packets, 1);
}

// The sound server ended mid-session and started again: the player lets its output go, tries again each
// second while nobody answers (every five after ten tries) and plays again once a server is back, without a
// new session. A loss after the player stopped, or of an output it let go, changes nothing.
TEST(AudioPlayer, ALostOutputIsMadeAgainWhenTheSoundServerIsBack) {
    Player p;
    p.player->start();
    p.work->drain();
    ASSERT_EQ(p.made, 1);
    FakeOutput* first = p.output;
    *p.serverUp = false;
    first->lose();
    p.work->drain();
    EXPECT_EQ(p.lines.back(), "audio: the sound server went away; playing again as soon as it is back");
    EXPECT_EQ(p.made, 2) << "tried at once";
    for (int second = 0; second < 9; ++second)
        p.work->advance(platform::seconds(1));
    EXPECT_EQ(p.made, 11);
    p.work->advance(platform::seconds(1));
    EXPECT_EQ(p.made, 11) << "after ten tries, every five seconds";
    *p.serverUp = true;
    p.work->advance(platform::seconds(4));
    EXPECT_EQ(p.made, 12);
    EXPECT_EQ(p.lines.back(), "audio: playing again (the sound server is back)");
    EXPECT_TRUE(p.output->running());
    p.work->advance(platform::seconds(10));
    EXPECT_EQ(p.made, 12) << "no more tries once it plays";

    // Lost again and stopped before it is back: no more tries.
    *p.serverUp = false;
    p.output->lose();
    p.work->drain();
    p.player->stop();
    p.work->drain();
    const int made = p.made;
    p.work->advance(platform::seconds(30));
    EXPECT_EQ(p.made, made);
    EXPECT_FALSE(p.player->running());
}

TEST(AudioPlayer, LostPacketsAreFilledWithSilenceUpToThree) {
    Player p;
    p.player->start();
    p.work->drain();
    p.player->packet(10, p.packet(0.1f), std::nullopt);
    EXPECT_EQ(p.player->buffer().bufferedFrames(), 960);
    p.player->packet(12, p.packet(0.1f), 12.0); // one lost
    EXPECT_EQ(p.player->buffer().bufferedFrames(), 960 * 3);
    p.player->packet(12, p.packet(0.1f), std::nullopt); // a repeat changes nothing
    p.player->packet(11, p.packet(0.1f), std::nullopt); // late
    EXPECT_EQ(p.player->buffer().bufferedFrames(), 960 * 3);
    p.player->packet(17, p.packet(0.1f), std::nullopt); // four lost: no silence
    EXPECT_EQ(p.player->buffer().bufferedFrames(), 960 * 4);
    p.player->packet(19, p.packet(0.1f, true), std::nullopt); // after silence: nothing filled
    const auto stats = p.player->takeStats();
    EXPECT_EQ(stats.lost, 6);
    EXPECT_EQ(stats.packets, 4);
    EXPECT_EQ(stats.transitMs, 12.0);
}

TEST(AudioPlayer, SequenceNumbersWrapWithoutALoss) {
    Player p;
    p.player->packet(4294967295u, p.packet(0.1f), std::nullopt);
    p.player->packet(0, p.packet(0.1f), std::nullopt);
    EXPECT_EQ(p.player->takeStats().lost, 0);
}

TEST(AudioPlayer, VolumeIsReachedAsARampAndHalfIsAQuarter) {
    // Two players fed the same sound; one has its volume changed.
    Player plain, turned;
    std::vector<float> tone(960 * 2);
    for (std::size_t i = 0; i < 960; ++i)
        tone[i * 2] = tone[i * 2 + 1] = 0.5f * std::sin(float(i) * 2 * 3.14159f * 500 / 48000);
    for (std::uint32_t s = 1; s <= 3; ++s) {
        AudioPacket packet;
        packet.data = plain.encoder->encode(tone);
        plain.player->packet(s, packet.encoded(), std::nullopt);
        turned.player->packet(s, packet.encoded(), std::nullopt);
    }
    std::vector<float> a, b;
    ASSERT_EQ(plain.pull(480, &a), 480);
    ASSERT_EQ(turned.pull(480, &b), 480);
    EXPECT_EQ(a, b);
    turned.player->setVolume(0.5);
    plain.pull(480, &a);
    turned.pull(480, &b);
    EXPECT_FLOAT_EQ(b[479], a[479] * 0.25f);
    EXPECT_FLOAT_EQ(b[0], a[0] * (1 + (0.25f - 1) / 480));
    // Not a number plays at full gain again, reached by the next block's end.
    turned.player->setVolume(std::nan(""));
    plain.pull(480, &a);
    turned.pull(480, &b);
    EXPECT_FLOAT_EQ(b[479], a[479]);
    EXPECT_FLOAT_EQ(b[0], a[0] * (0.25f + (1 - 0.25f) / 480));
}

TEST(AudioPlayer, TheDumpHoldsEveryDecodedFrame) {
    quorvane::testing::TempFolder folder;
    const auto path = (folder.path() / "dump.wav").string();
    Player p(MediaSwitches{.audioDump = path});
    p.player->start();
    p.work->drain();
    p.player->packet(1, p.packet(0.3f), std::nullopt);
    p.player->packet(2, p.packet(0.3f), std::nullopt);
    p.player->stop();
    p.work->drain();
    EXPECT_EQ(std::filesystem::file_size(path), 44u + 2 * 960 * 8);
}

// Dropped while the device pulls from it (the viewer quitting mid-session), the player ends on the thread
// that dropped it: the device's own thread never holds it, so it is never the one to end it.
TEST(AudioPlayer, ADroppedPlayerEndsWhereItWasDroppedNeverOnTheDevicesThread) {
    auto seen = std::make_shared<BusyDevice::Seen>();
    for (int round = 0; round < 1000; ++round) {
        auto work = platform::ManualQueue::make("quorvane.audio.engine");
        auto player = AudioPlayer::make(
            {}, [](std::string_view) {}, [seen] { return std::make_unique<BusyDevice>(seen); }, work);
        player->start();
        work->drain();
        const int before = seen->renders.load();
        seen->renders.wait(before); // the device is pulling
        player.reset();
    }
    EXPECT_GE(seen->renders.load(), 1000);
    EXPECT_EQ(seen->stoppedOnItsOwnThread.load(), 0);
}

namespace {

// The streams a PulseAudio server plays, as `pactl` lists them; none when it could not be asked.
std::optional<int> playingStreams(const quorvane::testing::SoundServer& server) {
    const auto out =
        std::filesystem::temp_directory_path() / ("quorvane-pactl-" + std::to_string(::getpid()));
    std::vector<std::string> env = server.environment();
    quorvane::testing::ChildProcess pactl({"pactl", "list", "short", "sink-inputs"}, env, std::nullopt,
                                          out.string());
    const auto status = pactl.waitForExit(std::chrono::seconds(20));
    if (status != 0) return std::nullopt;
    const std::string text = quorvane::testing::readAll(out);
    std::filesystem::remove(out);
    return int(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

// The viewer's sound server killed mid-session and started again: the player's stream comes back on the new
// server by itself, and the server pulls samples from it again.
TEST(AudioPlayerDisplay, PlaysAgainWhenTheSoundServerIsKilledAndStartedAgain) {
    auto server = quorvane::testing::SoundServer::start();
    if (!server) GTEST_SKIP() << "PulseAudio is not installed here";
    quorvane::testing::ScopedVariable pulse("PULSE_SERVER", server->server());
    std::mutex m;
    std::condition_variable said;
    std::vector<std::string> lines;
    const auto work = platform::SerialQueue::make("quorvane.audio.engine");
    auto player = AudioPlayer::make(
        MediaSwitches{},
        [&](std::string_view line) {
            std::lock_guard lock(m);
            lines.emplace_back(line);
            said.notify_all();
        },
        {}, work);
    const auto saw = [&](const std::string& line) {
        std::unique_lock lock(m);
        return said.wait_for(lock, std::chrono::seconds(30),
                             [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    };
    player->start();
    ASSERT_TRUE(saw("audio: playing (start); output 48000 Hz, 2 channel(s)"));
    ASSERT_TRUE(quorvane::testing::eventually([&] { return playingStreams(*server) == 1; },
                                              std::chrono::seconds(20)));

    server->restart();
    EXPECT_TRUE(saw("audio: the sound server went away; playing again as soon as it is back"));
    EXPECT_TRUE(saw("audio: playing again (the sound server is back)"));
    EXPECT_TRUE(
        quorvane::testing::eventually([&] { return playingStreams(*server) == 1; }, std::chrono::seconds(20)))
        << "the new server plays the player's stream";

    // Killed and back only later: the player keeps trying until it is.
    server->kill();
    EXPECT_TRUE(saw("audio: the sound server went away; playing again as soon as it is back"));
    server->launch();
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(said.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::count(lines.begin(), lines.end(),
                              "audio: playing again (the sound server is back)") == 2;
        }));
    }
    player->stop();
    work->sync([] {});
}
