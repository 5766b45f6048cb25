// The real quorvane-host while its neighbours restart: its sound server killed and started again between and
// during sessions, its X server killed under a session, and the display's key repeat after sessions that
// typed. A device made of the module's client session pairs with it and connects.

#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Media/AudioPacket.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "Support/AutoRepeat.hpp"
#include "Support/HostProgram.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"
#include "Support/Tones.hpp"

#include <gtest/gtest.h>

#include <opus.h>
#include <xcb/xcb.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <mutex>

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::Inbox;
using quorvane::testing::readAll;

// The device's player: what the host's sound decodes to, the newest ten seconds of it.
class DeviceSound final : public SoundSink {
public:
    DeviceSound() {
        int error = 0;
        opus_ = opus_decoder_create(48000, 2, &error);
    }
    ~DeviceSound() override {
        if (opus_) opus_decoder_destroy(opus_);
    }
    double volume() const override { return 1; }
    void setVolume(double) override {}
    void start() override {}
    void stop() override {}
    void packet(std::uint32_t, ByteView payload, std::optional<double>) override {
        std::lock_guard guard(lock_);
        if (!opus_) return;
        AudioPacket packet;
        try {
            packet = AudioPacket::decode(payload);
        } catch (const std::exception&) {
            return;
        }
        std::vector<float> frame(5760 * 2);
        const int frames = opus_decode_float(opus_, packet.data.data(), opus_int32(packet.data.size()),
                                             frame.data(), 5760, 0);
        if (frames > 0) samples_.insert(samples_.end(), frame.begin(), frame.begin() + 2 * frames);
        constexpr std::size_t most = 48000 * 2 * 10;
        if (samples_.size() > most) samples_.erase(samples_.begin(), samples_.end() - std::ptrdiff_t(most));
    }
    AudioStats takeStats() override { return {}; }

    void clear() {
        std::lock_guard guard(lock_);
        samples_.clear();
    }
    std::vector<float> samples() const {
        std::lock_guard guard(lock_);
        return samples_;
    }

private:
    mutable std::mutex lock_;
    ::OpusDecoder* opus_ = nullptr;
    std::vector<float> samples_;
};

class NeighbourRoadDisplay : public ::testing::Test {
protected:
    std::unique_ptr<quorvane::testing::XServer> x;
    std::unique_ptr<quorvane::testing::SoundServer> sound;
    quorvane::testing::TempFolder folder;
    quorvane::testing::HostProgram hostProgram{folder.path()};
    std::filesystem::path log = hostProgram.log();
    std::unique_ptr<ChildProcess>& host = hostProgram.process;
    std::optional<PairingCode> pairing;
    DeviceKey deviceKey;
    std::shared_ptr<quorvane::testing::SoftwarePictureDecoder> decoder =
        std::make_shared<quorvane::testing::SoftwarePictureDecoder>();
    std::shared_ptr<quorvane::testing::Shown> shown = std::make_shared<quorvane::testing::Shown>();
    std::shared_ptr<DeviceSound> heard = std::make_shared<DeviceSound>();
    std::shared_ptr<Inbox<ClientSession::Phase>> phases;
    std::shared_ptr<ClientSession> client;

    void TearDown() override {
        if (client) client->stop("client-quit");
        if (!HasFailure()) return;
        // A test that starts the host again keeps the first run's log beside the new one.
        if (std::filesystem::exists(folder / "first-run.log"))
            std::cout << "the first run's log:\n"
                      << readAll(folder / "first-run.log") << "\nthe last run's:\n";
        std::cout << hostProgram.said();
    }

    void SetUp() override {
        x = quorvane::testing::XServer::startAny(1280, 720);
        if (!x) GTEST_SKIP() << "no X server is installed here";
        sound = quorvane::testing::SoundServer::start();
        if (!sound) GTEST_SKIP() << "PulseAudio is not installed here";
    }

    // The host on the test's display and sound server; paired with once, on its first start.
    void startHost() {
        ASSERT_TRUE(
            hostProgram.start({.environment = {"DISPLAY=" + x->display(), "PULSE_SERVER=" + sound->server()},
                               .sharedDisplay = true,
                               .sessionBus = false}));
        if (pairing) return;
        pairing = hostProgram.code();
        ASSERT_EQ(quorvane::testing::pairOverLoopback(*pairing, deviceKey, "Laptop",
                                                      platform::SerialQueue::make("test.device")),
                  "paired");
    }

    void connect() {
        phases = std::make_shared<Inbox<ClientSession::Phase>>();
        shown->count = 0;
        client = quorvane::testing::startDeviceSession(
            *pairing, quorvane::testing::loopbackStart(*pairing, deviceKey, 1280, 720),
            {.decoder = decoder,
             .sink = shown,
             .makeSound = [heard = heard]() -> std::shared_ptr<SoundSink> { return heard; },
             .onPhase = [phases = phases](const ClientSession::Phase& p) { phases->put(p); }});
        ASSERT_TRUE(quorvane::testing::connectedWithin(*phases, 30s));
        ASSERT_TRUE(eventually([&] { return shown->count.load() > 0; }, 30s));
    }

    void disconnect() {
        client->stop("client-quit");
        ASSERT_TRUE(phases->waitForAny(
            [](const ClientSession::Phase& p) { return p.kind == ClientSession::Phase::Case::ended; }, 20s));
        client.reset();
    }

    std::size_t count(const std::string& line) {
        const auto text = readAll(log);
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
            ++n;
        return n;
    }
    bool logSays(const std::string& line, std::size_t times = 1, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return count(line) >= times; }, limit);
    }

    // Where the pointer is on the test's display.
    std::pair<int, int> pointer() {
        auto* c = xcb_connect(x->display().c_str(), nullptr);
        std::pair<int, int> at{-1, -1};
        if (!xcb_connection_has_error(c)) {
            const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            if (auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr)) {
                at = {reply->root_x, reply->root_y};
                free(reply);
            }
        }
        xcb_disconnect(c);
        return at;
    }

    // The sound server's default output, as `pactl` says it.
    std::string defaultSink() {
        const auto out = folder / "pactl.out";
        std::filesystem::remove(out);
        ChildProcess pactl({"pactl", "get-default-sink"}, sound->environment(), std::nullopt, out.string());
        pactl.waitForExit(20s);
        auto text = readAll(out);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        return text;
    }
    bool silenced() {
        return eventually([&] { return defaultSink() == "quorvane_quiet"; }, 20s);
    }
    bool playing() {
        return eventually([&] { return defaultSink() == quorvane::testing::SoundServer::sinkName(); }, 20s);
    }

    // A tone played as an app plays it (to the default output) reaches the device: the frequency of the
    // newest two seconds it decoded once the tone is under way.
    double deviceHears(double hertz) {
        const auto tone = folder / "tone.raw";
        quorvane::testing::writeTone(tone, hertz, 20);
        ChildProcess player(
            {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", tone.string()},
            sound->environment());
        heard->clear();
        double frequency = 0;
        eventually(
            [&] {
                const auto samples = heard->samples();
                frequency = samples.size() >= 48000 * 2 * 3 ? quorvane::testing::frequencyOf(samples) : 0;
                return std::abs(frequency - hertz) < 3;
            },
            30s);
        player.stop();
        return frequency;
    }
};

// The host's sound server killed and started again, between sessions and during one: each session still
// silences the speakers (what plays goes to the quiet output) and gives them back at its end, and the
// device hears what plays on the host after each restart.
TEST_F(NeighbourRoadDisplay, TheHostsSoundServerKilledAndStartedAgainStillHasItsSpeakersSilenced) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(silenced());
    ASSERT_NO_FATAL_FAILURE(disconnect());
    EXPECT_TRUE(playing());

    sound->restart();
    EXPECT_TRUE(logSays("speakers: reconnected to the sound server"));
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(silenced()) << "a session after the restart silences the speakers";
    EXPECT_NEAR(deviceHears(440), 440, 3);

    // During the session: the new server is silenced again.
    sound->restart();
    EXPECT_TRUE(logSays("speakers: reconnected to the sound server", 2));
    EXPECT_TRUE(silenced()) << "silenced again on the new server while the session lasts";
    EXPECT_NEAR(deviceHears(660), 660, 3) << "the host's sound reaches the device again";
    ASSERT_NO_FATAL_FAILURE(disconnect());
    EXPECT_TRUE(playing());
}

// Sessions that type put the display's key repeat back: after them `xset q` says auto repeat is on, and the
// next session repeats held keys at the display's rate.
TEST_F(NeighbourRoadDisplay, KeyRepeatIsOnAgainAfterSessionsThatTyped) {
    ASSERT_EQ(quorvane::testing::autoRepeat(x->display()), true);
    ASSERT_NO_FATAL_FAILURE(startHost());
    for (int session = 1; session <= 2; ++session) {
        ASSERT_NO_FATAL_FAILURE(connect());
        EXPECT_TRUE(logSays("key repeat: as this display's keyboard", std::size_t(session))) << session;
        client->send(InputEvent::key(0, true));
        client->send(InputEvent::key(0, false));
        client->send(InputEvent::text("q"));
        ASSERT_NO_FATAL_FAILURE(disconnect());
        ASSERT_TRUE(logSays("session with Laptop ended", std::size_t(session)));
        EXPECT_TRUE(eventually([&] { return quorvane::testing::autoRepeat(x->display()) == true; }, 10s))
            << session;
    }
    EXPECT_EQ(count("key repeat: off on this display"), 0u);
}

// A host killed while a session typed gives nothing back: the display's core keyboard reads "off" (it copied
// the XTEST keyboard's repeat, switched off for the keys the host posts). The host started again puts back
// what the killed one had recorded it found, says so, and its session repeats held keys at the display's
// rate and gives the repeat back on at its end.
TEST_F(NeighbourRoadDisplay, AHostStartedAgainAfterACrashMidSessionFollowsTheUsersKeyRepeat) {
    ASSERT_EQ(quorvane::testing::autoRepeat(x->display()), true);
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_NO_FATAL_FAILURE(connect());
    client->send(InputEvent::key(0, true));
    client->send(InputEvent::key(0, false));
    ASSERT_TRUE(eventually([&] { return quorvane::testing::autoRepeat(x->display()) == false; }, 20s))
        << "the posted keys did not reach the display";
    host->signal(SIGKILL);
    ASSERT_TRUE(host->waitForExit(20s).has_value());
    EXPECT_TRUE(phases->waitForAny(
        [](const ClientSession::Phase& p) { return p.kind == ClientSession::Phase::Case::ended; }, 30s));
    client.reset();
    EXPECT_EQ(quorvane::testing::autoRepeat(x->display()), false);

    std::filesystem::rename(log, folder / "first-run.log");
    ASSERT_NO_FATAL_FAILURE(startHost());
    EXPECT_TRUE(logSays("key repeat: the last run left it switched off for the keys it posted; put back on"))
        << readAll(log);
    EXPECT_EQ(quorvane::testing::autoRepeat(x->display()), true) << "put back at the start";
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(logSays("key repeat: as this display's keyboard")) << readAll(log);
    EXPECT_EQ(count("key repeat: off on this display"), 0u) << readAll(log);
    client->send(InputEvent::key(0, true));
    client->send(InputEvent::key(0, false));
    ASSERT_NO_FATAL_FAILURE(disconnect());
    ASSERT_TRUE(logSays("session with Laptop ended"));
    EXPECT_TRUE(eventually([&] { return quorvane::testing::autoRepeat(x->display()) == true; }, 10s));
}

// The display's X server killed under a session: the host goes through its shut-down order before it ends.
// The device is told the host was quit, the speakers play again, and the next start on a new X server finds
// nothing to lift: its session silences the speakers again and the device's pointer moves on the new screen.
TEST_F(NeighbourRoadDisplay, AKilledXServerEndsTheHostThroughItsShutDownOrder) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(silenced());

    ::kill(x->pid(), SIGKILL);
    EXPECT_TRUE(phases->waitForAny(
        [](const ClientSession::Phase& p) { return p.kind == ClientSession::Phase::Case::ended; }, 30s));
    EXPECT_TRUE(phases->waitForAny(
        [](const ClientSession::Phase& p) {
            return p == ClientSession::Phase::ended("Quorvane Host was quit.");
        },
        1s))
        << "the goodbye says why: " << [&] {
               std::string said;
               for (const auto& p : phases->items())
                   said += "[" + p.reason + "] ";
               return said;
           }();
    const auto ended = host->waitForExit(30s);
    ASSERT_TRUE(ended.has_value());
    // Through its own exit, not ended by a signal.
    EXPECT_LT(*ended, 128) << "the host ended by signal " << *ended - 128;
    EXPECT_TRUE(logSays("quitting: the display's X server ended"));
    EXPECT_TRUE(logSays("quitting: speakers restored"));
    EXPECT_TRUE(playing());
    client.reset();

    // A new X server and the next start: nothing left silenced to restore, and a session works whole.
    x = quorvane::testing::XServer::startAny(1280, 720);
    ASSERT_TRUE(x);
    std::filesystem::rename(log, folder / "first-run.log");
    ASSERT_NO_FATAL_FAILURE(startHost());
    EXPECT_EQ(count("the last run left them silenced"), 0u) << readAll(log);
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(silenced());
    client->send(InputEvent::pointerAbsolute(0.25f, 0.5f));
    EXPECT_TRUE(eventually(
        [&] {
            return pointer() == std::pair{320, 360};
        },
        20s))
        << pointer().first << "," << pointer().second;
    ASSERT_NO_FATAL_FAILURE(disconnect());
    EXPECT_TRUE(playing());
}

} // namespace
} // namespace quorvane::host
