// The real quorvane-host on a GNOME Wayland desktop of the test's own (the compositor headless, PipeWire and
// WirePlumber on a private session bus, a sound server with a null sink): it chooses the compositor's
// interfaces, a device's picture arrives at the size it asks for and follows its view, what the device types
// and clicks reaches a Wayland app, the desktop's sound reaches the device, and formatted text crosses the
// clipboard both ways. On a Wayland desktop whose compositor lacks the interfaces the host says so in one
// line.

#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Media/AudioPacket.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Protocol/RichClipboard.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "Support/GnomeWayland.hpp"
#include "Support/HostProgram.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/KeptSound.hpp"
#include "Support/ReplyHooks.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"
#include "Support/Tones.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

#ifndef QUORVANE_INPUT_RECORDER
#define QUORVANE_INPUT_RECORDER ""
#endif

namespace quorvane::host {
namespace wayland_road {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::Inbox;
using quorvane::testing::readAll;

// The last decoded picture's size and its colour at the middle.
struct LastPicture {
    std::mutex lock;
    int width = 0, height = 0;
    quorvane::testing::Rgb middle{};
};

class WaylandHostRoadDisplay : public ::testing::Test {
protected:
    std::unique_ptr<quorvane::testing::GnomeWayland> desktop;
    quorvane::testing::TempFolder folder;
    quorvane::testing::HostProgram hostProgram{folder.path()};
    std::filesystem::path log;
    std::unique_ptr<ChildProcess> recorder;
    std::optional<PairingCode> pairing;
    DeviceKey deviceKey;
    std::shared_ptr<quorvane::testing::SoftwarePictureDecoder> decoder =
        std::make_shared<quorvane::testing::SoftwarePictureDecoder>();
    std::shared_ptr<quorvane::testing::Shown> shown = std::make_shared<quorvane::testing::Shown>();
    std::shared_ptr<LastPicture> last = std::make_shared<LastPicture>();
    std::shared_ptr<Inbox<ClientSession::Phase>> phases = std::make_shared<Inbox<ClientSession::Phase>>();
    // Where the host said its pointer is, and the cursor shapes it sent.
    std::shared_ptr<Inbox<CursorPosition>> positions = std::make_shared<Inbox<CursorPosition>>();
    std::shared_ptr<Inbox<std::uint32_t>> shapes = std::make_shared<Inbox<std::uint32_t>>();
    std::shared_ptr<Inbox<ClipboardContent>> clipboards = std::make_shared<Inbox<ClipboardContent>>();
    std::unique_ptr<quorvane::testing::SoundServer> sound;
    std::shared_ptr<quorvane::testing::KeptSound> kept = std::make_shared<quorvane::testing::KeptSound>();
    std::shared_ptr<ClientSession> client;

    void TearDown() override {
        if (client) client->stop("client-quit");
        if (HasFailure()) {
            if (!log.empty()) std::cout << logged();
            if (desktop) std::cout << desktop->logs();
            std::cout << readAll(folder / "recorder.out");
        }
    }

    // The desktop (its one monitor `width` x `height`); skips where its servers are not installed.
    void startDesktop(int width, int height) {
        desktop = quorvane::testing::GnomeWayland::start(width, height);
        if (!desktop) GTEST_SKIP() << "the compositor, PipeWire or WirePlumber is not installed here";
    }

    // What the host is started with on the desktop: its sound server too, where one is installed.
    std::vector<std::string> hostEnvironment() {
        auto environment = desktop->environment();
        sound = quorvane::testing::SoundServer::start();
        if (sound) environment.push_back("PULSE_SERVER=" + sound->server());
        return environment;
    }

    // The host on the desktop with `more` switches and `environment`, then pairing with the code it wrote.
    void launchAndPair(std::vector<std::string> environment, const std::vector<std::string>& more) {
        log = hostProgram.log();
        // On Wayland alone: no X display, and the program's own windows off screen.
        environment.push_back("DISPLAY=");
        ASSERT_TRUE(hostProgram.start(
            {.environment = environment, .switches = more, .settings = "{}", .qtPlatform = "offscreen"}));
        pairing = hostProgram.code();
        ASSERT_EQ(quorvane::testing::pairOverLoopback(*pairing, deviceKey, "Laptop",
                                                      platform::SerialQueue::make("test.device")),
                  "paired");
    }

    // Connects with a view of `width` x `height` and waits for the first picture.
    void connect(int width, int height) {
        decoder->onDecoded = [last = last](const platform::VideoFrame& picture) {
            std::lock_guard guard(last->lock);
            last->width = picture.width;
            last->height = picture.height;
            last->middle = quorvane::testing::pixelAt(picture, picture.width / 2, picture.height / 2);
        };
        ClientSession::Setup setup;
        setup.hostName = pairing->hostName;
        setup.connector = std::make_shared<NetworkConnector>();
        setup.datagrams = std::make_shared<NetworkDatagramConnector>();
        setup.decoder = decoder;
        setup.sink = shown;
        setup.makeSound = [kept = kept]() -> std::shared_ptr<SoundSink> { return kept; };
        setup.links = LinkJudge::system();
        setup.tailscaleUp = [] { return false; };
        setup.callbackQueue = platform::SerialQueue::make("test.client");
        setup.sessionQueue = platform::SerialQueue::make("quorvane.client");
        client = ClientSession::make(std::move(setup));
        auto hooks = std::make_shared<quorvane::testing::ReplyHooks>();
        ClientSession::Callbacks callbacks;
        callbacks.onPhase = [phases = phases](const ClientSession::Phase& p) { phases->put(p); };
        hooks->onCursorPosition = [positions = positions](const CursorPosition& p) { positions->put(p); };
        hooks->onCursorShape = [shapes = shapes](const CursorShape& s) { shapes->put(s.id); };
        hooks->onClipboard = [got = clipboards](const ClipboardContent& c) { got->put(c); };
        client->setCallbacks(callbacks);
        client->setReplies(hooks);
        auto start = quorvane::testing::loopbackStart(*pairing, deviceKey, width, height);
        start.audio = sound != nullptr;
        // The cursor comes apart from the picture, from the stream's cursor metadata.
        start.cursorInVideo = false;
        client->start(start);
        ASSERT_TRUE(phases->waitForAny(
            [](const ClientSession::Phase& p) { return p == ClientSession::Phase::connected(); }, 30s))
            << readAll(log);
        ASSERT_TRUE(eventually([&] { return shown->count.load() > 0; }, 30s)) << readAll(log);
    }

    bool pictureIs(int width, int height, std::chrono::milliseconds limit = 20s) {
        return eventually(
            [&] {
                std::lock_guard guard(last->lock);
                return last->width == width && last->height == height;
            },
            limit);
    }

    bool middleIsGreen(std::chrono::milliseconds limit = 20s) {
        return eventually(
            [&] {
                std::lock_guard guard(last->lock);
                const auto c = last->middle;
                return c.r < 60 && c.g > 200 && c.b < 60;
            },
            limit);
    }

    // What the host logged, in its log file and, from before that opened, on its standard output.
    std::string logged() const { return readAll(folder / "host.out") + readAll(log); }

    bool logSays(const std::string& line, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return logged().find(line) != std::string::npos; }, limit);
    }

    // The Wayland window of one colour that records its input, full screen on the desktop.
    void showRecorder() {
        const std::string program = QUORVANE_INPUT_RECORDER;
        ASSERT_TRUE(std::filesystem::exists(program)) << "the input recorder is not built: " << program;
        auto environment = desktop->environment();
        environment.push_back("QT_QPA_PLATFORM=wayland");
        commands = folder / "recorder.commands";
        ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
        recorder =
            std::make_unique<ChildProcess>(std::vector<std::string>{program, "--commands", commands.string()},
                                           environment, std::nullopt, (folder / "recorder.out").string());
        ASSERT_TRUE(recorder->started());
        ASSERT_TRUE(recorderSaid("shown ")) << "the Wayland window did not show";
    }

    // Tells the Wayland window one command ("copy TEXT").
    void tellRecorder(const std::string& line) { std::ofstream(commands) << line << "\n"; }

    // Clicks the window until it says it was clicked: the app binds to the compositor's virtual pointer
    // and keyboard a moment after they appear, so the first input is sent again until the app has seen one.
    bool clickedAt(float x, float y, const std::string& said) {
        return eventually(
            [&] {
                client->send(InputEvent::pointerAbsolute(x, y));
                client->send(InputEvent::button(0, true, 1));
                client->send(InputEvent::button(0, false, 1));
                return recorderSaid(said, 1s);
            },
            30s);
    }

    std::filesystem::path commands;

    bool recorderSaid(const std::string& text, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return readAll(folder / "recorder.out").find(text) != std::string::npos; },
                          limit);
    }
};

// On this computer's own screen (the device shares the display as it is): the host chooses the compositor's
// interfaces, the picture is the monitor's with the green window on it, and a click, typing and scrolling
// reach the Wayland window at the place the device pointed at.
TEST_F(WaylandHostRoadDisplay, TheComputersOwnScreenIsSharedAndItsWaylandAppGetsTheDevicesInput) {
    ASSERT_NO_FATAL_FAILURE(startDesktop(1024, 768));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(showRecorder());
    ASSERT_NO_FATAL_FAILURE(launchAndPair(hostEnvironment(), {"--shared-display"}));
    EXPECT_TRUE(logSays("Wayland desktop: shared through the compositor's remote-desktop and screen-cast"));
    // A view of the monitor's size: the picture is the monitor's, pixel for pixel.
    ASSERT_NO_FATAL_FAILURE(connect(1024, 768));
    EXPECT_TRUE(pictureIs(1024, 768)) << readAll(log);
    EXPECT_TRUE(middleIsGreen()) << readAll(log);

    // What the device is told this desktop offers: the clipboard, sound, input and displays of its own, but
    // nothing that needs the desktop's windows or darkening its screens.
    const auto offered = client->hostCapabilities();
    const auto more = client->hostMoreCapabilities();
    std::cout << fmt::format("announced on this Wayland desktop: capabilities 0x{:08x}, more 0x{:x}\n",
                             offered.rawValue, more.rawValue);
    for (const auto bit : {Capabilities::input, Capabilities::clipboard, Capabilities::richClipboard,
                           Capabilities::audio, Capabilities::secondDisplay, Capabilities::liveResize})
        EXPECT_TRUE(offered.contains(bit)) << bit.rawValue;
    for (const auto bit : {Capabilities::windowBar, Capabilities::appMenus, Capabilities::windowFrames,
                           Capabilities::windowFill, Capabilities::windowFillPointer})
        EXPECT_FALSE(offered.contains(bit)) << bit.rawValue;
    EXPECT_FALSE(more.contains(MoreCapabilities::privacyMode));

    // A click at a quarter across and down lands there in the window's own pixels.
    EXPECT_TRUE(clickedAt(0.25f, 0.25f, "press 1 256 192"));
    // The pointer the device put there is told back, with the compositor's cursor picture.
    EXPECT_TRUE(positions->waitForAny(
        [](const CursorPosition& p) {
            return p.visible && std::abs(p.x - 0.25f) < 0.01f && std::abs(p.y - 0.25f) < 0.01f;
        },
        20s))
        << logged();
    EXPECT_TRUE(shapes->waitCount(1, 20s)) << logged();
    // Mac key codes: 0 is A, 1 is S.
    const auto type = [&](std::uint16_t key) {
        client->send(InputEvent::key(key, true));
        client->send(InputEvent::key(key, false));
    };
    EXPECT_TRUE(eventually(
        [&] {
            type(0);
            return recorderSaid("key a\n", 1s);
        },
        30s));
    type(1);
    EXPECT_TRUE(recorderSaid("key a\nkey s\n"));
    client->send(InputEvent::scroll(0, -30, InputEvent::ScrollPhase::changed));
    client->send(InputEvent::scroll(0, 0, InputEvent::ScrollPhase::ended));
    EXPECT_TRUE(recorderSaid("wheel "));

    // The desktop's sound: a tone played into its output arrives as Opus packets that decode to it.
    if (!sound) return;
    ASSERT_TRUE(logSays("audio: audio capture format:")) << logged();
    const auto tone = folder / "tone.raw";
    {
        std::ofstream out(tone, std::ios::binary);
        for (int i = 0; i < 96000; ++i) {
            const float v = 0.5f * float(std::sin(2 * M_PI * 440.0 * i / 48000.0));
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    const auto before = kept->count();
    ChildProcess player({"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                         "--device=" + std::string(quorvane::testing::SoundServer::sinkName()),
                         tone.string()},
                        sound->environment());
    EXPECT_TRUE(eventually([&] { return !player.running(); }, 20s));
    EXPECT_TRUE(eventually([&] { return kept->count() >= before + 80; }, 10s)) << "packets " << kept->count();
    EXPECT_NEAR(quorvane::testing::frequencyOf(kept->decoded()), 440.0, 3.0);
}

// Formatted text crosses the clipboard both ways through the compositor: what the device copied is on the
// Wayland app's clipboard as plain text and HTML, and what the app copies reaches the device with its
// formatting.
TEST_F(WaylandHostRoadDisplay, FormattedTextCrossesTheClipboardBothWays) {
    ASSERT_NO_FATAL_FAILURE(startDesktop(1024, 768));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(showRecorder());
    ASSERT_NO_FATAL_FAILURE(launchAndPair(desktop->environment(), {"--shared-display"}));
    ASSERT_NO_FATAL_FAILURE(connect(1024, 768));
    // The app takes the keyboard's focus with a click: a Wayland app sees the clipboard while it has it.
    ASSERT_TRUE(clickedAt(0.5f, 0.5f, "press 1 512 384"));

    const std::string sent = "<b>Hello</b>";
    client->send(ClipboardContent(RichClipboard{"Hello", std::nullopt, Bytes(sent.begin(), sent.end())}));
    EXPECT_TRUE(logSays("clipboard: received from the client (formatted text, 5 characters)")) << logged();
    EXPECT_TRUE(recorderSaid("clipboard Hello | <b>Hello</b>\n")) << readAll(folder / "recorder.out");

    tellRecorder("copy There");
    EXPECT_TRUE(recorderSaid("copied There"));
    EXPECT_TRUE(clipboards->waitForAny(
        [](const ClipboardContent& c) {
            const auto rich = c.rich();
            return rich && rich->plain == "There" && rich->html &&
                   std::string(rich->html->begin(), rich->html->end()) == "<b>There</b>";
        },
        20s))
        << logged();
    // What came from the device is not sent back to it.
    const auto got = clipboards->items();
    EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](const ClipboardContent& c) {
        const auto rich = c.rich();
        return rich && rich->plain == "Hello";
    }));
}

// A device's own view: the compositor makes a virtual monitor of its size, and a new size of the view makes
// the picture follow.
TEST_F(WaylandHostRoadDisplay, AVirtualMonitorOfTheDevicesViewFollowsTheView) {
    ASSERT_NO_FATAL_FAILURE(startDesktop(1024, 768));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(launchAndPair(desktop->environment(), {}));
    ASSERT_NO_FATAL_FAILURE(connect(1280, 720));
    EXPECT_TRUE(pictureIs(1280, 720)) << readAll(log);
    client->send(ControlMessage(Viewport{960, 600, 1, 100}));
    EXPECT_TRUE(pictureIs(960, 600)) << readAll(log);
}

// A Wayland desktop whose compositor offers neither interface: one line says what is missing and that the
// host cannot share it, and the device is told the screen cannot be captured.
TEST_F(WaylandHostRoadDisplay, AWaylandDesktopWithoutTheInterfacesIsRefusedInOneLine) {
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    ASSERT_NO_FATAL_FAILURE(launchAndPair(
        {"XDG_SESSION_TYPE=wayland", "DBUS_SESSION_BUS_ADDRESS=" + bus->address()}, {"--shared-display"}));
    EXPECT_TRUE(
        logSays("Wayland desktop: the compositor offers no org.gnome.Mutter.RemoteDesktop and "
                "org.gnome.Mutter.ScreenCast on the session bus, so the host cannot share this desktop"));
    EXPECT_EQ(logged().find("Wayland desktop: shared"), std::string::npos);
}

} // namespace wayland_road
} // namespace quorvane::host
