// The whole host road: the real quorvane-host on a desktop of its own, and a device made of the module's
// client session with a libavcodec decoder. The device pairs with the written code, connects, and checks
// what reaches it and what it makes happen on the desktop; then how the road holds up under loss, and what a
// connection cut from the device's side leaves behind.

#include "Host/Displays/DisplayState.hpp"
#include "Platform/Displays/DisplayServer.hpp"
#include "Platform/Video/VideoDecoder.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Media/AudioPacket.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"
#include "Support/BusRestart.hpp"
#include "Support/FakeNotifications.hpp"
#include "Support/HostProgram.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/KeptSound.hpp"
#include "Support/KeyboardWindow.hpp"
#include "Support/ReplyHooks.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"
#include "Support/TrayWindows.hpp"
#include "Support/XrandrText.hpp"

#include <QImage>
#include <QString>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <opus.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif
#ifndef QUORVANE_PROMPT_STANDIN
#define QUORVANE_PROMPT_STANDIN ""
#endif

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::Inbox;

using quorvane::testing::readAll;

using quorvane::testing::eventually;
using quorvane::testing::frequencyOf;
using quorvane::testing::KeyboardWindow;
using quorvane::testing::Sampler;
using quorvane::testing::Shown;
using quorvane::testing::virtualDisplays;

// The outputs apart from this system's virtual ones, as a text to compare: where each sits and what it shows.
std::string arrangement(platform::DisplayServer& server) {
    std::string text;
    for (const auto& d : server.online())
        if (d.vendor != 0x5156)
            text += fmt::format("{} {} at {},{} {}x{}{} mirrors {}\n", d.id, d.uuid, d.x, d.y, d.width,
                                d.height, d.isMain ? " main" : "", d.mirrorOf);
    return text;
}

// The gamma ramps of the outputs apart from the virtual ones.
std::vector<platform::GammaRamp> ramps(platform::DisplayServer& server) {
    std::vector<platform::GammaRamp> found;
    for (const auto& d : server.online())
        if (d.vendor != 0x5156)
            if (auto ramp = server.gamma(d.id)) found.push_back(std::move(*ramp));
    return found;
}

// Runs a short tool to its end and gives what it printed; none when it did not end in time.
std::optional<std::string> runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                   const std::filesystem::path& out) {
    std::filesystem::remove(out);
    ChildProcess tool(argv, env, std::nullopt, out.string());
    if (!eventually([&] { return !tool.running(); }, 10s)) return std::nullopt;
    return readAll(out);
}

// Cuts every connection a device made at once, as a vanished device would: the host finds the sockets
// closed without a goodbye, and the device hears nothing more.
class Cutter {
public:
    void keep(std::function<void()> cancel) {
        std::lock_guard guard(lock_);
        cancels_.push_back(std::move(cancel));
    }
    void cut() {
        std::vector<std::function<void()>> cancels;
        {
            std::lock_guard guard(lock_);
            cut_ = true;
            cancels.swap(cancels_);
        }
        for (auto& cancel : cancels)
            cancel();
    }
    bool isCut() const { return cut_.load(); }

private:
    std::mutex lock_;
    std::vector<std::function<void()>> cancels_;
    std::atomic<bool> cut_{false};
};

class CutChannel final : public ChannelTransport {
public:
    CutChannel(std::shared_ptr<ChannelTransport> inner, std::shared_ptr<Cutter> cutter)
        : inner_(std::move(inner)), cutter_(std::move(cutter)) {}
    void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState) override {
        inner_->start(std::move(queue), [cutter = cutter_, onState](const ChannelTransportState& state) {
            if (onState && !cutter->isCut()) onState(state);
        });
    }
    void send(Bytes bytes, std::function<void()> done) override {
        if (!cutter_->isCut()) inner_->send(std::move(bytes), std::move(done));
    }
    void receive(std::size_t maximum, ReceiveHandler handler) override {
        inner_->receive(maximum, [cutter = cutter_, handler](std::optional<Bytes> bytes, bool complete,
                                                             std::optional<ChannelTransportError> error) {
            if (!cutter->isCut()) handler(std::move(bytes), complete, std::move(error));
        });
    }
    void cancel() override { inner_->cancel(); }
    std::optional<std::string> remoteIP() const override { return inner_->remoteIP(); }
    std::optional<std::string> remoteAddress() const override { return inner_->remoteAddress(); }
    std::optional<LinkInterface> interface() const override { return inner_->interface(); }

private:
    std::shared_ptr<ChannelTransport> inner_;
    std::shared_ptr<Cutter> cutter_;
};

class CutDatagrams final : public DatagramTransport {
public:
    CutDatagrams(std::shared_ptr<DatagramTransport> inner, std::shared_ptr<Cutter> cutter)
        : inner_(std::move(inner)), cutter_(std::move(cutter)) {}
    void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState,
               DatagramHandler onDatagram) override {
        inner_->start(
            std::move(queue),
            [cutter = cutter_, onState](const DatagramTransportState& state) {
                if (onState && !cutter->isCut()) onState(state);
            },
            [cutter = cutter_, onDatagram](Bytes datagram, std::uint64_t arrival) {
                if (onDatagram && !cutter->isCut()) onDatagram(std::move(datagram), arrival);
            });
    }
    void send(Bytes datagram) override {
        if (!cutter_->isCut()) inner_->send(std::move(datagram));
    }
    void sendBatch(std::vector<Bytes> datagrams) override {
        if (!cutter_->isCut()) inner_->sendBatch(std::move(datagrams));
    }
    void cancel() override { inner_->cancel(); }
    std::optional<LinkInterface> interface() const override { return inner_->interface(); }

private:
    std::shared_ptr<DatagramTransport> inner_;
    std::shared_ptr<Cutter> cutter_;
};

class CutConnector final : public ChannelConnector {
public:
    explicit CutConnector(std::shared_ptr<Cutter> cutter) : cutter_(std::move(cutter)) {}
    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes& wishes) const override {
        auto inner = NetworkConnector().transport(endpoint, wishes);
        cutter_->keep([inner] { inner->cancel(); });
        return std::make_shared<CutChannel>(inner, cutter_);
    }

private:
    std::shared_ptr<Cutter> cutter_;
};

class CutDatagramConnector final : public DatagramConnector {
public:
    explicit CutDatagramConnector(std::shared_ptr<Cutter> cutter) : cutter_(std::move(cutter)) {}
    std::shared_ptr<DatagramTransport> transport(const HostEndpoint& endpoint,
                                                 const ConnectionWishes& wishes) const override {
        auto inner = NetworkDatagramConnector().transport(endpoint, wishes);
        cutter_->keep([inner] { inner->cancel(); });
        return std::make_shared<CutDatagrams>(inner, cutter_);
    }

private:
    std::shared_ptr<Cutter> cutter_;
};

// What the device hears, gathered from the session's callbacks; shared so that a late report finds it alive.
struct Heard {
    Inbox<ClientSession::Phase> phases;
    Inbox<StreamInfo> streams;
    Inbox<CursorPosition> positions;
    Inbox<std::uint32_t> shapes;
    Inbox<HostState> states;
    Inbox<MenuItems> menus;
};

bool ended(const ClientSession::Phase& p) {
    return p.kind == ClientSession::Phase::Case::ended;
}

// One desktop (as `make run` starts it: with a panel and its tray), one real host on it and one device. Each
// test starts the host with its own switches.
class HostRoadDisplay : public ::testing::Test {
protected:
    std::unique_ptr<quorvane::testing::Desktop> x;
    std::unique_ptr<quorvane::testing::SoundServer> sound;
    quorvane::testing::TempFolder folder;
    quorvane::testing::HostProgram hostProgram{folder.path()};
    std::filesystem::path log;
    std::unique_ptr<ChildProcess>& host = hostProgram.process;
    std::optional<PairingCode> pairing;
    DeviceKey deviceKey;
    std::shared_ptr<platform::DisplayServer> displays;
    std::shared_ptr<quorvane::testing::SoftwarePictureDecoder> decoder =
        std::make_shared<quorvane::testing::SoftwarePictureDecoder>();
    std::shared_ptr<Sampler> sampler = std::make_shared<Sampler>();
    std::shared_ptr<quorvane::testing::KeptSound> kept = std::make_shared<quorvane::testing::KeptSound>();
    std::shared_ptr<Shown> shown = std::make_shared<Shown>();
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    std::shared_ptr<ClientSession> client;
    std::optional<StreamInfo> stream;
    // Where the picture comes from: the virtual display when one was made, else the whole screen.
    std::optional<platform::DisplayInfo> made;
    int areaX = 0, areaY = 0, areaW = 1280, areaH = 720;

    void TearDown() override {
        if (client) client->stop("client-quit");
        if (HasFailure() && !log.empty()) std::cout << readAll(log);
    }

    // What the host runs on: the desktop and its sound server.
    std::vector<std::string> desktopEnvironment() const {
        std::vector<std::string> env = x->environment();
        env.push_back("DISPLAY=" + x->display());
        if (sound) env.push_back("PULSE_SERVER=" + sound->server());
        return env;
    }

    // The desktop and the host with `more` switches, then pairing with the code it wrote. Skips where no X
    // server is installed; a host program missing from the build fails.
    void startHostAndPair(const std::vector<std::string>& more) {
        const std::string program = QUORVANE_HOST_PROGRAM;
        if (program.empty() || !std::filesystem::exists(program))
            FAIL() << "the host program is not built: " << program;
        x = quorvane::testing::Desktop::start({.xorg = true, .width = 1280, .height = 720, .bare = false});
        if (!x) GTEST_SKIP() << "no X server or no panel (tint2) is installed here";
        sound = quorvane::testing::SoundServer::start();
        displays = platform::openXDisplayServer(x->display());
        log = hostProgram.log();
        ASSERT_TRUE(hostProgram.start({.environment = desktopEnvironment(), .switches = more}));
        pairing = hostProgram.code();

        ASSERT_EQ(quorvane::testing::pairOverLoopback(*pairing, deviceKey, "Laptop",
                                                      platform::SerialQueue::make("test.device")),
                  "paired");
    }

    // Connects with a viewport of 960x540, which asks for a virtual display of that size where the server
    // can make one, and waits for the stream and that display.
    void connect(std::shared_ptr<const ChannelConnector> connector,
                 std::shared_ptr<const DatagramConnector> datagrams,
                 std::optional<SessionChoices> choices = {}) {
        decoder->onDecoded = [sampler = sampler](const platform::VideoFrame& picture) {
            sampler->take(picture);
        };
        auto hooks = std::make_shared<quorvane::testing::ReplyHooks>();
        hooks->onStreamInfo = [heard = heard](const StreamInfo& s) { heard->streams.put(s); };
        hooks->onCursorPosition = [heard = heard](const CursorPosition& p) { heard->positions.put(p); };
        hooks->onCursorShape = [heard = heard](const CursorShape& s) { heard->shapes.put(s.id); };
        hooks->onHostState = [heard = heard](const HostState& s) { heard->states.put(s); };
        hooks->onMenuItems = [heard = heard](const MenuItems& m) { heard->menus.put(m); };
        auto start = quorvane::testing::loopbackStart(*pairing, deviceKey, 960, 540);
        start.audio = sound != nullptr;
        start.cursorInVideo = false;
        start.sessionChoices = choices;
        client = quorvane::testing::startDeviceSession(
            *pairing, start,
            {.decoder = decoder,
             .sink = shown,
             .makeSound = [kept = kept]() -> std::shared_ptr<SoundSink> { return kept; },
             .connector = std::move(connector),
             .datagrams = std::move(datagrams),
             .onPhase = [heard = heard](const ClientSession::Phase& p) { heard->phases.put(p); },
             .onDecoderBehind = [shown = shown] { shown->skippedToNewest(); },
             .replies = hooks});

        ASSERT_TRUE(quorvane::testing::connectedWithin(heard->phases, 20s)) << readAll(log);
        ASSERT_TRUE(heard->streams.waitCount(1, 20s)) << readAll(log);
        stream = heard->streams.items()[0];
        EXPECT_EQ(stream->codec, "h264");
        if (displays) {
            ASSERT_TRUE(eventually([&] { return !virtualDisplays(*displays).empty(); }, 10s) ||
                        x->kind() != quorvane::testing::XServer::Kind::xorgDummy)
                << readAll(log);
            const auto found = virtualDisplays(*displays);
            if (!found.empty()) made = found.front();
        }
        if (made) {
            areaX = made->x;
            areaY = made->y;
            areaW = made->width;
            areaH = made->height;
            // The display is planned for the viewport's size and the picture is that display's.
            EXPECT_NEAR(areaW, stream->width, 16);
            EXPECT_NEAR(areaH, stream->height, 16);
        }
    }

    // The record of the displays as they were before the session, wherever the host keeps it in its home;
    // none while there is none.
    std::optional<std::filesystem::path> displayRecord() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "home", ignored))
            if (const auto name = entry.path().filename();
                name == "displays-before-session.json" || name == "displays-before-session-scratch.json")
                return entry.path();
        return std::nullopt;
    }

    // Starts the host again with the same home on `desktop` until it has written its code, quits it, and
    // gives what it logged.
    std::string startAgain(const std::string& display, const std::string& tag) {
        const auto code = folder / ("code-" + tag);
        const auto again = folder / ("host-" + tag + ".log");
        auto env = hostProgram.environment({.environment = desktopEnvironment()});
        env.push_back("DISPLAY=" + display);
        ChildProcess run({QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test", "--write-pairing-code",
                          code.string(), "--log", again.string()},
                         env, std::nullopt, (folder / ("host-" + tag + ".out")).string());
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(code); }, 60s))
            << readAll(folder / ("host-" + tag + ".out"));
        run.signal(SIGTERM);
        EXPECT_EQ(run.waitForExit(20s), 0);
        return readAll(again);
    }

    // Whether the sound server's sink is muted; none when it cannot be read.
    std::optional<bool> sinkMuted() {
        if (!sound) return std::nullopt;
        const auto said = runTool({"pactl", "get-sink-mute", quorvane::testing::SoundServer::sinkName()},
                                  sound->environment(), folder / "pactl.out");
        if (!said || said->find("Mute: ") == std::string::npos) return std::nullopt;
        return said->find("Mute: yes") != std::string::npos;
    }

    // Types by key position (the key of "z" on a U.S. keyboard) and then `text` by character into `window`,
    // until it reads `expected` or ten tries have passed (a new layout reaches the host a moment after it is
    // set). Characters the layout has of its own: a borrowed key is given back before the window reads it.
    std::string typeInto(KeyboardWindow& window, const std::string& text, const std::string& expected) {
        std::string got;
        for (int i = 0; i < 10 && got != expected; ++i) {
            client->send(InputEvent::key(6, true));
            client->send(InputEvent::key(6, false));
            client->send(InputEvent::text(text));
            got = window.typed();
        }
        return got;
    }
};

TEST_F(HostRoadDisplay, PicturesInputCursorAndTheEndOverTheRealHost) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair({}));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(
        connect(std::make_shared<NetworkConnector>(), std::make_shared<NetworkDatagramConnector>()));
    // While the session has a display of its own, the displays as they were are on record; a copy stands
    // for what a crash would leave.
    std::optional<std::filesystem::path> keptRecord, recordWhere;
    if (made) {
        recordWhere = displayRecord();
        ASSERT_TRUE(recordWhere) << "no record of the displays during the session";
        keptRecord = folder / "record-during-the-session.json";
        std::filesystem::copy_file(*recordWhere, *keptRecord);
    }

    // Sound: two seconds of 440 Hz played into the desktop's null sink, once the host's recording hears its
    // first buffer (a busy sound server can take seconds to start a record stream after it was asked for).
    std::unique_ptr<ChildProcess> player;
    if (sound) {
        EXPECT_TRUE(eventually(
            [&] { return readAll(log).find("audio: audio capture format:") != std::string::npos; }, 10s))
            << readAll(log);
        const auto tone = folder / "tone.raw";
        std::ofstream out(tone, std::ios::binary);
        for (int i = 0; i < 96000; ++i) {
            const float v = 0.5f * float(std::sin(2 * M_PI * 440.0 * i / 48000.0));
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
        out.close();
        player = std::make_unique<ChildProcess>(
            std::vector<std::string>{"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                     "--device=" + std::string(quorvane::testing::SoundServer::sinkName()),
                                     tone.string()},
            sound->environment());
    }

    // Pictures: a red window a quarter of the way in shows in the decoded picture at the same place.
    KeyboardWindow window(x->display(), areaX + areaW / 4, areaY + areaH / 4, areaW / 4, areaH / 4, 0xD02020);
    sampler->sampleAt(0.375, 0.375);
    EXPECT_TRUE(eventually(
        [&] {
            const auto s = sampler->sample();
            return s && s->r > 170 && s->g < 80 && s->b < 80;
        },
        15s))
        << "decoded " << decoder->decoded.load() << ", sample "
        << (sampler->sample()
                ? std::to_string(sampler->sample()->r) + "," + std::to_string(sampler->sample()->g) + "," +
                      std::to_string(sampler->sample()->b)
                : std::string("none"));
    sampler->sampleAt(0.9, 0.9);
    EXPECT_TRUE(eventually(
        [&] {
            const auto s = sampler->sample();
            return s && !(s->r > 170 && s->g < 80 && s->b < 80);
        },
        5s));

    // Input: the pointer goes to the window's middle, clicks there, and a key press reaches it.
    client->send(InputEvent::pointerAbsolute(0.375f, 0.375f));
    client->send(InputEvent::button(0, true, 1));
    client->send(InputEvent::button(0, false, 1));
    auto* press = reinterpret_cast<xcb_button_press_event_t*>(window.next(XCB_BUTTON_PRESS, 5s));
    ASSERT_TRUE(press) << readAll(log);
    EXPECT_EQ(press->detail, 1);
    EXPECT_NEAR(press->root_x, areaX + areaW * 3 / 8, 2);
    EXPECT_NEAR(press->root_y, areaY + areaH * 3 / 8, 2);
    free(press);
    client->send(InputEvent::key(0, true));
    client->send(InputEvent::key(0, false));
    auto* key = window.next(XCB_KEY_PRESS, 5s);
    EXPECT_TRUE(key);
    free(key);

    // Typing arrives as the characters meant, on a U.S. layout and on a German one set while the session
    // runs (where "z" and "y" swap places and "@" takes a third level): a key by its U.S. legend, then text.
    const std::vector<std::string> byEnv{"DISPLAY=" + x->display()};
    EXPECT_TRUE(runTool({"setxkbmap", "us"}, byEnv, folder / "setxkbmap.out"));
    EXPECT_EQ(typeInto(window, "zy@", "zzy@"), "zzy@");
    EXPECT_TRUE(runTool({"setxkbmap", "de"}, byEnv, folder / "setxkbmap.out"));
    EXPECT_EQ(typeInto(window, "zy@\u00e4", "zzy@\u00e4"), "zzy@\u00e4");

    // The cursor travels apart from the picture: its shape and its place arrive.
    EXPECT_TRUE(heard->shapes.waitCount(1, 10s));
    EXPECT_TRUE(heard->positions.waitForAny(
        [](const CursorPosition& p) { return p.visible && std::abs(p.x - 0.375f) < 0.01f; }, 10s));

    // At least 100 pictures decoded and shown, while the window keeps changing its shade of red.
    int shade = 0;
    EXPECT_TRUE(eventually(
        [&] {
            window.paint(0xC00000u + std::uint32_t((++shade % 32) << 16) + 0x2020u);
            return shown->count.load() >= 100;
        },
        30s))
        << "shown " << shown->count.load() << ", decoded " << decoder->decoded.load();

    // The tone arrives as Opus packets that decode to it.
    if (sound) {
        EXPECT_TRUE(eventually([&] { return kept->count() >= 80; }, 10s)) << "packets " << kept->count();
        int error = 0;
        auto* opus = opus_decoder_create(48000, 2, &error);
        ASSERT_EQ(error, OPUS_OK);
        std::vector<float> pcm, frame(960 * 2);
        for (const auto& [seq, packet] : kept->packets()) {
            const int n = opus_decode_float(opus, packet.data.data(), opus_int32(packet.data.size()),
                                            frame.data(), 960, 0);
            if (n > 0) pcm.insert(pcm.end(), frame.begin(), frame.begin() + 2 * n);
        }
        opus_decoder_destroy(opus);
        EXPECT_NEAR(frequencyOf(pcm), 440.0, 3.0);
    }
    // Every five seconds the host says what its sound sent.
    if (sound) {
        EXPECT_TRUE(eventually([&] { return readAll(log).find(" packets/s, ") != std::string::npos; }, 6s));
    }

    // The host ends: the device hears why, and the virtual display is gone with the host.
    host->stop();
    EXPECT_TRUE(heard->phases.waitForAny(
        [](const ClientSession::Phase& p) {
            return p.kind == ClientSession::Phase::Case::ended && !p.reason.empty();
        },
        10s));
    const auto said = readAll(log);
    EXPECT_NE(said.find("accepted Laptop"), std::string::npos) << said;
    if (sound) {
        EXPECT_NE(said.find("audio: capturing after"), std::string::npos);
    }
    EXPECT_NE(said.find("quitting: SIGTERM"), std::string::npos);
    if (made && displays) {
        EXPECT_TRUE(eventually([&] { return virtualDisplays(*displays).empty(); }, 5s));
    }

    // The quit put the displays back and took their record away: the next start finds nothing to recover.
    const std::string next = startAgain(x->display(), "next");
    EXPECT_EQ(next.find("recovery: the last run ended before it had checked the displays"), std::string::npos)
        << next;
    EXPECT_EQ(next.find("recovery: displays differ from before the last session"), std::string::npos) << next;
    // A run that ended without putting them back (a crash) left this desktop's record; a start on another
    // X server does not force it onto that server's displays.
    if (keptRecord) {
        std::filesystem::create_directories(recordWhere->parent_path());
        std::filesystem::copy_file(*keptRecord, *recordWhere,
                                   std::filesystem::copy_options::overwrite_existing);
        auto other = quorvane::testing::XServer::start(x->kind(), 1024, 768);
        ASSERT_TRUE(other);
        const std::string elsewhere = startAgain(other->display(), "elsewhere");
        EXPECT_EQ(elsewhere.find("recovery: displays differ from before the last session; restoring"),
                  std::string::npos)
            << elsewhere;
        EXPECT_FALSE(displayRecord()) << "the record of another server's displays is not kept";
    }
}

TEST_F(HostRoadDisplay, LossIsRepairedAndACutConnectionLeavesNothingBehind) {
    // One datagram in twenty lost on the way; a short grace so that the end's undoing can be watched.
    ASSERT_NO_FATAL_FAILURE(startHostAndPair({"--drop", "5", "--grace", "1"}));
    if (IsSkipped()) return;
    const auto arrangedBefore = displays ? arrangement(*displays) : std::string();
    const auto rampsBefore = displays ? ramps(*displays) : std::vector<platform::GammaRamp>{};
    const auto mutedBefore = sinkMuted();
    auto cutter = std::make_shared<Cutter>();
    SessionChoices choices;
    choices.blackout = true;
    ASSERT_NO_FATAL_FAILURE(connect(std::make_shared<CutConnector>(cutter),
                                    std::make_shared<CutDatagramConnector>(cutter), choices));

    // Recovery: a window that changes all the time, and once the host sends repair data at least 99 in 100
    // pictures are shown, the lost datagrams made good by parity repair and resends. The pictures a decoder
    // that fell behind skipped on purpose (a busy machine) are not the network's loss and are not counted.
    KeyboardWindow window(x->display(), areaX + areaW / 4, areaY + areaH / 4, areaW / 2, areaH / 2, 0x2060C0);
    int shade = 0;
    const auto paintUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                window.paint(0x2000C0u + std::uint32_t((++shade % 64) << 8));
                return done();
            },
            limit);
    };
    ASSERT_TRUE(paintUntil([&] { return shown->count.load() >= 20; }, 20s)) << readAll(log);
    // Repair data starts once the host has seen loss in the device's reports: pictures lost before that
    // are the loss itself, not a failure to repair it.
    ASSERT_TRUE(
        paintUntil([&] { return std::regex_search(readAll(log), std::regex("repair data [1-9]")); }, 20s))
        << readAll(log);
    // A picture lost just before that is made good by a recovery picture a moment later: a second's grace.
    const auto settled = *shown->frames().rbegin() + 30;
    ASSERT_TRUE(paintUntil([&] { return *shown->frames().rbegin() >= settled; }, 20s));
    const auto from = *shown->frames().rbegin();
    ASSERT_TRUE(paintUntil([&] { return *shown->frames().rbegin() >= from + 200; }, 40s))
        << "shown " << shown->count.load();
    const auto frames = shown->frames();
    const auto upTo = *frames.rbegin();
    const auto showed = std::count_if(frames.begin(), frames.end(), [&](auto id) { return id > from; });
    const auto skipped = shown->skippedBetween(from, upTo);
    EXPECT_GE(double(showed) / double(std::int64_t(upTo - from) - skipped), 0.99)
        << showed << " of " << (upTo - from) << " shown, " << skipped << " skipped by a decoder behind";
    // The loss was real: the host's statistics count datagrams the device never got.
    EXPECT_TRUE(eventually(
        [&] {
            const auto said = readAll(log);
            const auto at = said.rfind("client lost ");
            return at != std::string::npos && std::atol(said.c_str() + at + 12) > 0;
        },
        10s));

    // During the session the other outputs are dark.
    if (displays && !rampsBefore.empty()) {
        EXPECT_TRUE(eventually([&] { return ramps(*displays) != rampsBefore; }, 5s));
    }

    // The device vanishes without a goodbye. The host ends the session with the connection's end, and the
    // device, hearing nothing more, says the connection was lost.
    cutter->cut();
    EXPECT_TRUE(eventually(
        [&] { return readAll(log).find("session with Laptop ended: ") != std::string::npos; }, 15s));
    EXPECT_TRUE(heard->phases.waitForAny(ended, 15s));
    const auto phases = heard->phases.items();
    const auto end = std::find_if(phases.begin(), phases.end(), ended);
    ASSERT_NE(end, phases.end());
    EXPECT_EQ(end->reason, "Lost the connection to " + pairing->hostName + ".");
    const auto afterEnd = readAll(log);
    EXPECT_NE(afterEnd.find("session with Laptop ended: peer closed the connection"), std::string::npos)
        << afterEnd;

    // Nothing is left behind once the grace has passed: the virtual display is gone, the outputs are where
    // they were and lit as before, and the sink is not muted.
    if (displays) {
        EXPECT_TRUE(eventually([&] { return virtualDisplays(*displays).empty(); }, 10s));
        EXPECT_TRUE(eventually([&] { return arrangement(*displays) == arrangedBefore; }, 5s))
            << arrangement(*displays) << "before:\n"
            << arrangedBefore;
        EXPECT_TRUE(eventually([&] { return ramps(*displays) == rampsBefore; }, 5s));
    }
    if (mutedBefore) {
        EXPECT_FALSE(*mutedBefore);
        EXPECT_TRUE(eventually([&] { return sinkMuted() == false; }, 5s));
    }
}

// A host that stays up meets one device after another: sessions in a row through the real program, each with
// a virtual display of its viewport, and the host killed in the middle of one, then started again. Every
// let-go display leaves the outputs as they were, and the start after the kill gives back what it left on.
TEST_F(HostRoadDisplay, SessionsInARowAndAKilledHostLeaveTheOutputsAsTheyWere) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair({"--grace", "0"}));
    if (IsSkipped()) return;
    if (x->kind() != quorvane::testing::XServer::Kind::xorgDummy) {
        // The desktop falls back to Xvfb where Xorg cannot start: a fault where Xorg is installed.
        if (quorvane::testing::XServer::installed(quorvane::testing::XServer::Kind::xorgDummy))
            FAIL() << "Xorg is installed but the desktop did not start on it:\n" << x->said();
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    }
    const auto before = quorvane::testing::xrandrText(x->display());
    const auto session = [&] {
        heard = std::make_shared<Heard>();
        connect(std::make_shared<NetworkConnector>(), std::make_shared<NetworkDatagramConnector>());
    };
    for (int round = 0; round < 3; ++round) {
        ASSERT_NO_FATAL_FAILURE(session());
        client->stop("client-quit");
        client.reset();
        ASSERT_TRUE(eventually([&] { return virtualDisplays(*displays).empty(); }, 15s)) << readAll(log);
        EXPECT_TRUE(eventually(
            [&] {
                return quorvane::testing::nothingButMarkedConnected(quorvane::testing::xrandrDifferences(
                    before, quorvane::testing::xrandrText(x->display())));
            },
            10s))
            << "after session " << round << ":\n"
            << quorvane::testing::xrandrDifferences(before, quorvane::testing::xrandrText(x->display()));
    }
    const auto afterSessions = quorvane::testing::xrandrText(x->display());

    ASSERT_NO_FATAL_FAILURE(session());
    host->signal(SIGKILL);
    host->waitForExit(10s);
    client->stop("client-quit");
    client.reset();
    ASSERT_FALSE(virtualDisplays(*displays).empty()) << "the X server keeps a killed host's display";
    const auto again = startAgain(x->display(), "after-kill");
    EXPECT_NE(again.find("recovery: "), std::string::npos) << again;
    EXPECT_TRUE(virtualDisplays(*displays).empty()) << again;
    const auto now = quorvane::testing::xrandrText(x->display());
    EXPECT_EQ(now, afterSessions) << quorvane::testing::xrandrDifferences(afterSessions, now) << again;
    EXPECT_EQ(quorvane::testing::xrandrText(x->display(), "--verbose").find("QUORVANE"), std::string::npos);
}

// One decoded picture kept as an image, when asked for.
struct KeptPicture {
    std::mutex lock;
    bool wanted = false;
    QImage image;
    void take(const platform::VideoFrame& frame) {
        std::lock_guard guard(lock);
        if (!wanted) return;
        QImage kept(frame.width, frame.height, QImage::Format_RGB32);
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) {
                const auto c = quorvane::testing::pixelAt(frame, x, y);
                kept.setPixel(x, y, qRgb(c.r, c.g, c.b));
            }
        image = std::move(kept);
        wanted = false;
    }
};

// The share of pixels of two pictures of one size whose colours are within `tolerance` of each other.
double alike(const QImage& a, const QImage& b, int tolerance) {
    if (a.size() != b.size() || a.isNull()) return 0;
    std::size_t same = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            same += std::abs(qRed(p) - qRed(q)) <= tolerance &&
                    std::abs(qGreen(p) - qGreen(q)) <= tolerance &&
                    std::abs(qBlue(p) - qBlue(q)) <= tolerance;
        }
    return double(same) / double(std::size_t(a.width()) * std::size_t(a.height()));
}

void keepScreen(const QImage& image, const std::string& name) {
    const auto folder = std::filesystem::current_path() / "screens";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / name).string()), "PNG");
}

// During a session on its virtual display, the person at this computer sees what the device sees: this
// computer's own output shows the session's display (the same windows, the panel along its bottom), not the
// bare background beside it. After the session its outputs are where, in which mode and under which transform
// the record kept them.
TEST_F(HostRoadDisplay, ThisComputersOwnOutputShowsWhatTheDeviceSees) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair({"--grace", "0"}));
    if (IsSkipped()) return;
    if (x->kind() != quorvane::testing::XServer::Kind::xorgDummy) {
        // The desktop falls back to Xvfb where Xorg cannot start: a fault where Xorg is installed.
        if (quorvane::testing::XServer::installed(quorvane::testing::XServer::Kind::xorgDummy))
            FAIL() << "Xorg is installed but the desktop did not start on it:\n" << x->said();
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    }
    ASSERT_NO_FATAL_FAILURE(
        connect(std::make_shared<NetworkConnector>(), std::make_shared<NetworkDatagramConnector>()));
    ASSERT_TRUE(made);
    const auto record = displayRecord();
    ASSERT_TRUE(record) << "no record of the displays before the session";
    const auto recorded = host::decodeDisplayRecord(readAll(*record));
    ASSERT_TRUE(recorded && !recorded->empty());

    std::optional<platform::DisplayInfo> own;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& d : displays->online())
                if (d.vendor != 0x5156) own = d;
            return own && own->mirrorOf == made->id;
        },
        10s))
        << arrangement(*displays);
    EXPECT_EQ(own->x, made->x);
    EXPECT_EQ(own->y, made->y);
    EXPECT_EQ(own->width, made->width);
    EXPECT_EQ(own->height, made->height);

    // A window of its own colour on the session's display, and the device's picture once it shows it.
    quorvane::testing::ColourWindow window(x->display(), areaX + areaW / 5, areaY + areaH / 5, areaW / 3,
                                           areaH / 3, 0xD04020);
    sampler->sampleAt(0.2 + 1.0 / 6, 0.2 + 1.0 / 6);
    ASSERT_TRUE(eventually(
        [&] {
            const auto c = sampler->sample();
            return c && c->r > 170 && c->g < 110 && c->b < 80;
        },
        20s))
        << readAll(log);
    auto kept = std::make_shared<KeptPicture>();
    decoder->onDecoded = [sampler = sampler, kept](const platform::VideoFrame& picture) {
        sampler->take(picture);
        kept->take(picture);
    };
    // The picture of a moment, and this computer's own output at that moment.
    QImage device, screen;
    for (int attempt = 0; attempt < 10; ++attempt) {
        {
            std::lock_guard guard(kept->lock);
            kept->wanted = true;
        }
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard guard(kept->lock);
                return !kept->wanted;
            },
            10s));
        const auto shot = quorvane::testing::ScreenPicture::grab(x->display());
        ASSERT_TRUE(shot);
        QImage whole(shot->width, shot->height, QImage::Format_RGB32);
        for (int y = 0; y < shot->height; ++y)
            std::memcpy(whole.scanLine(y), shot->pixels.data() + std::size_t(y) * std::size_t(shot->width),
                        std::size_t(shot->width) * 4);
        screen = whole.copy(own->x, own->y, own->width, own->height);
        {
            std::lock_guard guard(kept->lock);
            device = kept->image.scaled(screen.size());
        }
        if (alike(device, screen, 40) >= 0.97) break;
    }
    keepScreen(device, "mirror-device-picture.png");
    keepScreen(screen, "mirror-own-output.png");
    EXPECT_GE(alike(device, screen, 40), 0.97)
        << "this computer's own output does not show the device's picture";

    client->stop("client-quit");
    client.reset();
    ASSERT_TRUE(eventually([&] { return virtualDisplays(*displays).empty(); }, 15s)) << readAll(log);
    EXPECT_TRUE(eventually([&] { return host::Displays::ownSnapshot(*displays) == *recorded; }, 10s))
        << host::linesOf(host::Displays::ownSnapshot(*displays))
        << "\nrecorded: " << host::linesOf(*recorded);
}

// The item titled `title` of a menu level the host sent; null when it has none.
const MenuItem* titled(const MenuItems& level, const std::string& title) {
    for (const auto& item : level.items)
        if (item.title == title) return &item;
    return nullptr;
}

// The desktop's session bus ends mid-session and a new one starts at the same address, as when the desktop
// restarts its bus: what the host asks of that bus comes back there, each with one line in its log. The next
// session's notice is posted on the new bus (before, every later notice failed with "Not connected to D-Bus
// server"). The accessibility bus, which ends with the session bus, is found again, so a program started on
// the new bus is heard: its password field in focus reaches the device as text focus, and its menus are read
// and pressed through the host (before, neither was seen again until the host was restarted).
TEST_F(HostRoadDisplay, WhatTheHostAsksOfTheSessionBusComesBackWhenTheBusIsStartedAgain) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair({}));
    if (IsSkipped()) return;
    const std::string standIn = QUORVANE_PROMPT_STANDIN;
    ASSERT_TRUE(std::filesystem::exists(standIn)) << "the stand-in prompt is not built: " << standIn;
    std::string address;
    for (const auto& line : x->environment())
        if (line.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) address = line.substr(25);
    if (address.empty()) {
        // Where dbus-daemon is installed the desktop's bus did not start: that is a failure, with its log.
        if (quorvane::testing::installed("dbus-daemon"))
            FAIL() << "the desktop has no session bus\n" << x->said();
        GTEST_SKIP() << "dbus-daemon is not installed here";
    }
    auto notices = std::make_unique<quorvane::testing::FakeNotifications>(address);
    ASSERT_TRUE(notices->ready());
    ASSERT_NO_FATAL_FAILURE(
        connect(std::make_shared<NetworkConnector>(), std::make_shared<NetworkDatagramConnector>()));
    ASSERT_TRUE(eventually([&] { return !notices->notices().empty(); }, 10s)) << readAll(log);
    EXPECT_EQ(notices->notices().front(), "Quorvane Host: Laptop connected to this computer");
    // The host found the desktop's accessibility bus at its start.
    ASSERT_TRUE(client->hostCapabilities().contains(Capabilities::appMenus)) << readAll(log);

    // Mid-session the bus daemon ends, and a new one comes up at the same address. The host asks it for the
    // accessibility bus, which starts it.
    notices.reset();
    auto bus = quorvane::testing::restartBus(address, folder / "bus-run");
    ASSERT_TRUE(bus.daemon) << bus.failed;
    notices = std::make_unique<quorvane::testing::FakeNotifications>(bus.address);
    ASSERT_TRUE(notices->ready());
    const std::string backLine = "accessibility: the accessibility bus is back";
    EXPECT_TRUE(eventually([&] { return readAll(log).find(backLine) != std::string::npos; }, 30s))
        << readAll(log);

    // The session ends, and a later one begins: both are told on the new bus.
    client->stop("client-quit");
    client.reset();
    ASSERT_TRUE(eventually(
        [&] { return readAll(log).find("session with Laptop ended: ") != std::string::npos; }, 15s));
    heard = std::make_shared<Heard>();
    ASSERT_NO_FATAL_FAILURE(
        connect(std::make_shared<NetworkConnector>(), std::make_shared<NetworkDatagramConnector>()));
    EXPECT_TRUE(eventually(
        [&] {
            const auto all = notices->notices();
            return std::count(all.begin(), all.end(), "Quorvane Host: Laptop connected to this computer") ==
                   1;
        },
        10s))
        << readAll(log);

    // A program on the new bus, in front: the device's Tab takes the focus from its button to its password
    // field.
    const auto out = folder / "prompt.out";
    ChildProcess prompt({standIn, "--menus"},
                        {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb",
                         "DBUS_SESSION_BUS_ADDRESS=" + bus.address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"},
                        std::nullopt, out.string());
    ASSERT_TRUE(eventually([&] { return readAll(out).find("shown\n") != std::string::npos; }, 60s))
        << readAll(out);
    ASSERT_TRUE(eventually(
        [&] {
            return readAll(log).find("password prompt: pinentry-qt is in front, but its password field does "
                                     "not have focus") != std::string::npos;
        },
        30s))
        << readAll(log);
    constexpr std::uint16_t tab = 48;
    client->send(InputEvent::key(tab, true));
    client->send(InputEvent::key(tab, false));
    EXPECT_TRUE(heard->states.waitForAny(
        [](const HostState& state) { return state.textFocused && state.secureText == true; }, 20s))
        << readAll(log);

    // Its menus, read and pressed through the host: File's Close ends it.
    MenuItems bar;
    std::uint32_t seq = 0;
    const auto ask = [&](MenuAsk question) {
        question.seq = ++seq;
        client->send(question);
        MenuItems answer;
        if (heard->menus.waitForAny([&](const MenuItems& m) { return m.seq == seq; }, 10s))
            for (const auto& m : heard->menus.items())
                if (m.seq == seq) answer = m;
        return answer;
    };
    ASSERT_TRUE(eventually(
        [&] {
            bar = ask(MenuAsk{0, std::nullopt, {}});
            return bar.found && titled(bar, "File");
        },
        30s))
        << readAll(log);
    std::int64_t fileAt = 0;
    while (bar.items[std::size_t(fileAt)].title != "File")
        ++fileAt;
    const auto file = ask(MenuAsk{0, bar.pid, {fileAt}});
    ASSERT_TRUE(file.found && titled(file, "Close")) << readAll(log);
    const auto closeAt = std::int64_t(titled(file, "Close") - file.items.data());
    client->send(MenuPress{bar.pid, {fileAt, closeAt}, "Close"});
    EXPECT_EQ(prompt.waitForExit(20s), 0) << readAll(log);

    const auto said = readAll(log);
    EXPECT_EQ(quorvane::testing::occurrences(said, "session bus: connected again"), 1u) << said;
    EXPECT_EQ(quorvane::testing::occurrences(said, backLine), 1u) << said;
    EXPECT_EQ(said.find("notifications: not posted"), std::string::npos) << said;
}

// The host's panel is open on its desktop (a click on the tray icon) while a device is connected, and the
// device types Ctrl+Q and Escape, as a user of the viewer does in the host's picture: neither ends the host.
// Ctrl+Q reaches the panel's Quit, which asks first; Escape keeps it running. Typed again with the panel
// closed, the keys reach whatever has the focus, never the host's windows.
TEST_F(HostRoadDisplay, ADevicesCtrlQAndEscapeLeaveTheHostRunning) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair({}));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(
        connect(std::make_shared<NetworkConnector>(), std::make_shared<NetworkDatagramConnector>()));
    auto desk = quorvane::testing::XDesk::open(x->display());
    ASSERT_TRUE(desk);
    // The session's new display makes the panel lay itself out again, and its tray embeds the icon anew: a
    // click on the icon's old place while that happens is lost, so the icon is looked for again.
    bool opened = false;
    for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
        std::optional<xcb_window_t> icon;
        ASSERT_TRUE(eventually([&] { return (icon = desk->trayIcon()).has_value(); }, 10s)) << readAll(log);
        // The icon found may be gone again already, embedded anew: it is looked for once more.
        const auto spot = desk->rect(*icon);
        if (!spot) continue;
        desk->click(spot->centreX(), spot->centreY());
        opened = eventually([&] { return desk->shownWindow("Quorvane Host").has_value(); }, 3s);
    }
    ASSERT_TRUE(opened) << readAll(log);

    using M = InputEvent::KeyModifiers;
    const auto type = [&](std::uint16_t key, M modifiers) {
        if (modifiers.contains(M::control)) client->send(InputEvent::key(59, true));
        client->send(InputEvent::key(key, true, modifiers));
        client->send(InputEvent::key(key, false, modifiers));
        if (modifiers.contains(M::control)) client->send(InputEvent::key(59, false));
    };
    constexpr std::uint16_t q = 12, escape = 53;
    type(q, M::control);
    ASSERT_TRUE(eventually([&] { return readAll(log).find("quit: asked first") != std::string::npos; }, 10s))
        << readAll(log);
    ASSERT_TRUE(eventually([&] { return desk->shownWindow("Quit Quorvane Host?").has_value(); }, 10s));
    type(escape, {});
    EXPECT_TRUE(eventually([&] { return !desk->shownWindow("Quit Quorvane Host?"); }, 10s));
    EXPECT_TRUE(
        eventually([&] { return readAll(log).find("quit: kept running") != std::string::npos; }, 10s));
    // With nothing of the host's open, the same keys go elsewhere.
    type(q, M::control);
    type(escape, {});
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(host->running()) << readAll(log);
    EXPECT_EQ(quorvane::testing::occurrences(readAll(log), "quit: asked first"), 1u) << readAll(log);
    EXPECT_EQ(readAll(log).find("quitting:"), std::string::npos) << readAll(log);
    const auto phases = heard->phases.items();
    EXPECT_FALSE(std::any_of(phases.begin(), phases.end(), ended)) << "the session runs on";
}

} // namespace
} // namespace quorvane::host
