// Per-app sound on a real PulseAudio: two tone players; only the chosen one's tone is in the capture, both
// are still heard on the output, and everything is put back at the end, and at the next start after a crash.

#include "Host/Sound/AppSoundCapture.hpp"
#include "Host/Sound/AudioCapture.hpp"

#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>
#include <opus.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

namespace quorvane::host {
namespace {

using quorvane::testing::ChildProcess;
using quorvane::testing::SoundServer;

// Strength of one frequency in the left channel of interleaved stereo (Goertzel), per sample.
double toneStrength(const std::vector<float>& interleaved, double hz) {
    // The filter's coefficient for the wanted frequency at 48 kHz: about 1.9967 for 440 Hz and
    // 1.9829 for 1000 Hz.
    const double k = 2 * std::cos(2 * M_PI * hz / 48000.0);
    double s1 = 0, s2 = 0;
    std::size_t n = 0;
    // Steps over pairs and reads the first of each, the left sample; a lone value at the end is
    // left out.
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2, ++n) {
        const double s0 = interleaved[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    if (n == 0) return 0;
    // Dividing by the frame count makes recordings of different lengths comparable: a steady sine
    // of amplitude A measures about A / 2, so the 0.25 tone gives about 0.125 at full strength.
    // The max keeps a rounding error below zero out of the square root.
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / double(n);
}

// A sound server with two players on it. Members are destroyed in reverse order, so the players go
// before the folder with their files and before the server they play to.
struct TwoTones {
    std::unique_ptr<SoundServer> sound = SoundServer::start();
    quorvane::testing::TempFolder folder;
    std::unique_ptr<ChildProcess> low, high;

    // Thirty seconds of a tone at a quarter scale.
    std::string toneFile(double hz) {
        const auto path = folder / (std::to_string(int(hz)) + ".raw");
        std::ofstream out(path, std::ios::binary);
        // Writes 1,440,000 frames with the same value in both channels, in the raw layout that
        // play() describes to paplay. The stream closes on return, so the file is complete before
        // a player opens it.
        for (int i = 0; i < 48000 * 30; ++i) {
            const float v = 0.25f * static_cast<float>(std::sin(2 * M_PI * hz * i / 48000.0));
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
        return path.string();
    }
    std::unique_ptr<ChildProcess> play(double hz) {
        // The client name, such as tone440, is what the capture's log line is later expected to
        // contain.
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                     "--client-name=tone" + std::to_string(int(hz)), toneFile(hz)},
            sound->environment());
    }
    void useServer() {
        // Points this process at the test's server, so the connections made later go there. The
        // variables stay set for the whole process, so each test calls this for its own server
        // before connecting. Splitting at the first equals sign keeps any later ones in the value.
        for (const auto& e : sound->environment()) {
            const auto eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
    }
    // Waits until both players' streams play.
    std::vector<platform::SoundRoutes::Stream> bothPlaying(platform::SoundRoutes& routes) {
        // A thousand tries 10 ms apart, so about ten seconds at least; an empty list means that
        // the time ran out.
        for (int i = 0; i < 1000; ++i) {
            const auto streams = routes.streams();
            const auto plays = [&](pid_t pid) {
                return std::any_of(streams.begin(), streams.end(),
                                   [&](const auto& s) { return s.pid == pid; });
            };
            if (plays(low->pid()) && plays(high->pid())) return streams;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
    std::string outputOf(platform::SoundRoutes& routes, pid_t pid) {
        // Asks for a fresh list on each call, so it reflects moves made since. Empty means that
        // the process has no stream.
        for (const auto& s : routes.streams())
            if (s.pid == pid) return s.output;
        return {};
    }
    std::string modules() {
        const auto list = folder / "modules.txt";
        // Removes the last listing first, so a pactl that fails cannot pass off old modules as the
        // current ones.
        std::filesystem::remove(list);
        ChildProcess pactl({"pactl", "list", "short", "modules"}, sound->environment(), std::nullopt,
                           list.string());
        pactl.waitForExit(std::chrono::seconds(10));
        std::ifstream in(list);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Collects what a recorder gets.
struct Heard {
    // Guards samples, since buffers may arrive on another thread than the one that waits.
    std::mutex lock;
    std::condition_variable more;
    std::vector<float> samples;
    platform::SoundCapture::Handlers handlers() {
        // The handlers hold a bare pointer to this object, so it must outlive the recording.
        return {[this](platform::SoundBuffer b) {
                    std::lock_guard guard(lock);
                    if (!b.planes.empty())
                        samples.insert(samples.end(), b.planes[0].begin(), b.planes[0].end());
                    more.notify_all();
                },
                {}};
    }
    std::vector<float> waitFor(std::size_t frames) {
        std::unique_lock guard(lock);
        // A frame is two values, hence the doubling. After fifteen seconds it returns whatever
        // came, possibly less than asked for, so callers must not count on the length.
        more.wait_for(guard, std::chrono::seconds(15), [&] { return samples.size() >= frames * 2; });
        return samples;
    }
};

TEST(AppSoundCaptureDisplay, OnlyTheChosenTonesAreCapturedBothStayHeardAndAllIsPutBack) {
    TwoTones t;
    if (!t.sound) GTEST_SKIP() << "PulseAudio (package pulseaudio) is not installed here";
    t.useServer();
    t.low = t.play(440);
    t.high = t.play(1000);
    const auto events = platform::SerialQueue::make("quorvane.audio");
    const auto routes = platform::connectSoundRoutes(events);
    ASSERT_TRUE(routes);
    ASSERT_FALSE(t.bothPlaying(*routes).empty()) << "the two players never played";

    // Guards packets and logs, which the capture's callbacks write. All three are declared before
    // the capture and so outlive it.
    std::mutex lock;
    std::vector<AudioPacket> packets;
    std::vector<std::string> logs;
    auto record = std::make_shared<platform::Defaults>(t.folder / "host.json");
    // The real sound capture, as the host's sessions make it.
    AudioCapture::Setup setup;
    setup.queue = events;
    setup.log = [&](const std::string& line) {
        std::lock_guard guard(lock);
        logs.push_back(line);
    };
    setup.record = record;
    auto capture = AudioCapture::make(std::move(setup));
    // The callback and the chosen process are both set before start, so the first packets are not
    // lost and the move covers the right player.
    capture->onPacket = [&](const AudioPacket& p, std::uint64_t) {
        std::lock_guard guard(lock);
        packets.push_back(p);
    };
    capture->follow({t.low->pid()});
    const auto failed = capture->start();
    ASSERT_FALSE(failed) << failed->description;
    const auto moved = t.outputOf(*routes, t.low->pid());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the name begins with the prefix.
    EXPECT_EQ(moved.rfind(AppSoundCapture::outputPrefix, 0), 0u) << moved;
    EXPECT_EQ(t.outputOf(*routes, t.high->pid()), SoundServer::sinkName());
    EXPECT_TRUE(AppSoundCapture::hasLeftovers(*record)) << "the move is on record while it lasts";

    // What the person at the computer hears: the output's own monitor.
    Heard output;
    const auto listener = platform::makePulseSoundRecorder();
    ASSERT_FALSE(listener->start(std::string(SoundServer::sinkName()) + ".monitor", output.handlers()));
    // The loop back settles within its first second.
    auto heard = output.waitFor(48000 * 3);
    listener->stop();
    // 96,000 interleaved values are one second; of the three seconds asked for, two are left to
    // measure. The min covers a wait that ended short.
    heard.erase(heard.begin(), heard.begin() + std::min<std::size_t>(heard.size(), 48000 * 2));
    quorvane::testing::eventually([&] {
        std::lock_guard guard(lock);
        return packets.size() >= 100;
    });
    // Stopping comes before the checks at the end, which look at what it has put back.
    capture->stop();

    std::vector<float> captured;
    {
        std::lock_guard guard(lock);
        ASSERT_GE(packets.size(), 100u);
        int error = 0;
        auto* decoder = opus_decoder_create(48000, 2, &error);
        ASSERT_EQ(error, OPUS_OK);
        // Room for 960 stereo frames, 20 ms at 48 kHz.
        std::vector<float> frame(960 * 2);
        // One decoder takes the packets in order, because Opus carries state from one packet to
        // the next.
        for (const auto& p : packets) {
            const int n =
                opus_decode_float(decoder, p.data.data(), opus_int32(p.data.size()), frame.data(), 960, 0);
            // The count is per channel, so 960 means that the whole buffer was filled and can be
            // appended as it is.
            ASSERT_EQ(n, 960);
            captured.insert(captured.end(), frame.begin(), frame.end());
        }
        opus_decoder_destroy(decoder);
        EXPECT_NE(std::find(logs.begin(), logs.end(), "audio: only tone440's sound"), logs.end())
            << (logs.empty() ? "" : logs.front());
    }
    // Past the codec's start-up.
    captured.erase(captured.begin(), captured.begin() + 9600);
    const double chosen = toneStrength(captured, 440), other = toneStrength(captured, 1000);
    EXPECT_GT(chosen, 0.05) << "the chosen tone is captured";
    // Relative to the chosen tone: if that measures 0.125, the other must stay below 0.0025.
    EXPECT_LT(other, chosen / 50) << "the other tone is not";
    // Present at all (a missing tone measures below 0.0001); a loaded machine drops many of the loop's
    // buffers (0.017 for the chosen tone was seen on two busy cores), so only presence is asked.
    EXPECT_GT(toneStrength(heard, 440), 0.002) << "the chosen tone is still heard on the output";
    EXPECT_GT(toneStrength(heard, 1000), 0.002) << "the other tone is still heard on the output";
    std::cerr << "tone strengths: captured " << chosen << " / " << other << ", heard "
              << toneStrength(heard, 440) << " / " << toneStrength(heard, 1000) << "\n";

    // Put back: both streams on the output, no output or loop of ours, no record.
    EXPECT_EQ(t.outputOf(*routes, t.low->pid()), SoundServer::sinkName());
    EXPECT_EQ(t.outputOf(*routes, t.high->pid()), SoundServer::sinkName());
    for (const auto& o : routes->outputs())
        EXPECT_NE(o.rfind(AppSoundCapture::outputPrefix, 0), 0u) << o;
    const auto modules = t.modules();
    EXPECT_EQ(modules.find("module-loopback"), std::string::npos) << modules;
    // Opens the file anew, so the record must be gone from disk and not just from the object in
    // memory.
    EXPECT_FALSE(AppSoundCapture::hasLeftovers(platform::Defaults(record->file())));
}

TEST(AppSoundCaptureDisplay, TheNextStartPutsBackWhatACrashedRunLeft) {
    TwoTones t;
    if (!t.sound) GTEST_SKIP() << "PulseAudio (package pulseaudio) is not installed here";
    t.useServer();
    t.low = t.play(440);
    t.high = t.play(1000);
    const auto recordFile = t.folder / "host.json";

    // A run that moves the low tone away and dies without putting anything back.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child stands in for the crashed run. It leaves through _exit, which runs no destructors,
    // so neither its capture nor its copies of the players and the server are cleaned up.
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        const auto events = platform::SerialQueue::make("quorvane.audio");
        const auto childRoutes = platform::connectSoundRoutes(events);
        // Waits for the low tone's stream to appear, as there is nothing to move before that.
        // Without a connection the loop ends at once.
        for (int i = 0; childRoutes && i < 1000 && t.outputOf(*childRoutes, t.low->pid()).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto capture = AppSoundCapture::make({platform::makePulseSoundRecorder(),
                                              [&] { return childRoutes; },
                                              std::make_shared<platform::Defaults>(recordFile),
                                              {}});
        const auto outcome = capture->start({std::int32_t(t.low->pid())}, {});
        const auto* failed = std::get_if<platform::SoundCapture::Error>(&outcome);
        // The pipe carries the outcome to the parent: "y" alone, or "n " and the reason, which the
        // parent's assertion then prints.
        const std::string said = failed ? "n " + failed->text : "y";
        (void)!::write(ready[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(ready[1]);
    std::string said(200, '\0');
    // Blocks until the child reports. The parent has closed its own write end, so a child that
    // dies silently makes this return 0 instead of hanging.
    const auto got = ::read(ready[0], said.data(), said.size());
    // A failed read gives -1, which is taken as 0; the empty text then fails the check for "y".
    said.resize(std::size_t(std::max<ssize_t>(got, 0)));
    ::close(ready[0]);
    // Waits until the child has really gone, so that the recovery below meets only what a dead
    // process leaves.
    int status = 0;
    ::waitpid(run, &status, 0);
    ASSERT_EQ(said, "y") << "the run that crashes could not move the tone";

    const auto routes = platform::connectSoundRoutes(platform::SerialQueue::make("quorvane.audio"));
    ASSERT_TRUE(routes);
    ASSERT_FALSE(t.bothPlaying(*routes).empty());
    // This and the loopback check below prove that there is something to put back; otherwise the
    // later checks could pass without any recovery.
    ASSERT_EQ(t.outputOf(*routes, t.low->pid()).rfind(AppSoundCapture::outputPrefix, 0), 0u)
        << "the crashed run left the tone moved";
    ASSERT_NE(t.modules().find("module-loopback"), std::string::npos);

    // Built from the file alone, as a new process would have it; the file and the server's own
    // state are all that link this start to the dead run.
    platform::Defaults nextStart(recordFile);
    ASSERT_TRUE(AppSoundCapture::hasLeftovers(nextStart));
    EXPECT_TRUE(AppSoundCapture::putBackLeftovers(*routes, nextStart));
    EXPECT_EQ(t.outputOf(*routes, t.low->pid()), SoundServer::sinkName());
    EXPECT_EQ(t.outputOf(*routes, t.high->pid()), SoundServer::sinkName());
    for (const auto& o : routes->outputs())
        EXPECT_NE(o.rfind(AppSoundCapture::outputPrefix, 0), 0u) << o;
    const auto modules = t.modules();
    EXPECT_EQ(modules.find("module-loopback"), std::string::npos) << modules;
    EXPECT_EQ(modules.find("module-null-sink sink_name=quorvane_apps"), std::string::npos) << modules;
    EXPECT_FALSE(AppSoundCapture::hasLeftovers(platform::Defaults(recordFile)));
}

} // namespace
} // namespace quorvane::host
