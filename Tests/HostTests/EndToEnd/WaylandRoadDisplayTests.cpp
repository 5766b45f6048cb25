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
#include "QuorvaneKit/Protocol/SystemActions.hpp"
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

#include <QImage>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <list>
#include <regex>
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

// A decoded picture's copy, its planes its own.
class CopiedFrame final : public platform::VideoFrame {
public:
    explicit CopiedFrame(const platform::VideoFrame& from) {
        width = from.width;
        height = from.height;
        layout = from.layout;
        fullRange = from.fullRange;
        bt709 = from.bt709;
        for (const auto& p : from.planes) {
            bytes_.emplace_back(p.data, p.data + std::size_t(p.stride) * std::size_t(p.height));
            planes.push_back({bytes_.back().data(), p.stride, p.width, p.height});
        }
    }

private:
    std::list<std::vector<std::uint8_t>> bytes_;
};

// The last decoded picture's size, its colour at the middle, and a copy of it.
struct LastPicture {
    std::mutex lock;
    int width = 0, height = 0;
    quorvane::testing::Rgb middle{};
    std::shared_ptr<CopiedFrame> copy;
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
    void startDesktop(int width, int height, std::string settings = {}) {
        desktop = quorvane::testing::GnomeWayland::start(width, height, std::move(settings));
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

    // Connects with a view of `width` x `height` (at `scale` pixels a point and that percentage, as a second
    // display when asked) and waits for the first picture.
    void connect(int width, int height, double scale = 1, std::int64_t percent = 100, bool second = false) {
        decoder->onDecoded = [last = last](const platform::VideoFrame& picture) {
            std::lock_guard guard(last->lock);
            last->width = picture.width;
            last->height = picture.height;
            last->middle = quorvane::testing::pixelAt(picture, picture.width / 2, picture.height / 2);
            last->copy = std::make_shared<CopiedFrame>(picture);
        };
        auto hooks = std::make_shared<quorvane::testing::ReplyHooks>();
        hooks->onCursorPosition = [positions = positions](const CursorPosition& p) { positions->put(p); };
        hooks->onCursorShape = [shapes = shapes](const CursorShape& s) { shapes->put(s.id); };
        hooks->onClipboard = [got = clipboards](const ClipboardContent& c) { got->put(c); };
        auto start = quorvane::testing::loopbackStart(*pairing, deviceKey, width, height);
        start.scale = scale;
        start.scalePercent = percent;
        start.secondDisplay = second;
        start.sessionChoices = choices;
        start.audio = sound != nullptr;
        // The cursor comes apart from the picture, from the stream's cursor metadata.
        start.cursorInVideo = false;
        client = quorvane::testing::startDeviceSession(
            *pairing, start,
            {.decoder = decoder,
             .sink = shown,
             .makeSound = [kept = kept]() -> std::shared_ptr<SoundSink> { return kept; },
             .onPhase = [phases = phases](const ClientSession::Phase& p) { phases->put(p); },
             .replies = hooks});
        ASSERT_TRUE(quorvane::testing::connectedWithin(*phases, 30s)) << readAll(log);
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

    bool middleIsGreen(std::chrono::milliseconds limit = 20s) { return middleIs({0, 255, 0}, limit); }

    bool middleIs(quorvane::testing::Rgb colour, std::chrono::milliseconds limit = 20s) {
        return middleIsNot({}, colour, limit);
    }
    // Neither of the windows' colours: the desktop's background shows.
    bool middleIsBackground(std::chrono::milliseconds limit = 20s) {
        return middleIsNot({{0, 255, 0}, {0, 0, 255}}, std::nullopt, limit);
    }
    bool middleIsNot(std::vector<quorvane::testing::Rgb> others, std::optional<quorvane::testing::Rgb> colour,
                     std::chrono::milliseconds limit) {
        const auto near = [](quorvane::testing::Rgb a, quorvane::testing::Rgb b) {
            return std::abs(a.r - b.r) < 60 && std::abs(a.g - b.g) < 60 && std::abs(a.b - b.b) < 60;
        };
        return eventually(
            [&] {
                std::lock_guard guard(last->lock);
                const auto c = last->middle;
                return (!colour || near(c, *colour)) &&
                       std::none_of(others.begin(), others.end(), [&](auto o) { return near(c, o); });
            },
            limit);
    }

    // The picture the device shows now, kept as a PNG in the build folder's "screens/wayland-host" to be
    // looked at.
    void keepPicture(const std::string& name) {
        std::shared_ptr<CopiedFrame> copy;
        {
            std::lock_guard guard(last->lock);
            copy = last->copy;
        }
        if (!copy) return;
        QImage image(copy->width, copy->height, QImage::Format_RGB32);
        for (int y = 0; y < copy->height; ++y)
            for (int x = 0; x < copy->width; ++x) {
                const auto c = quorvane::testing::pixelAt(*copy, x, y);
                image.setPixel(x, y, qRgb(c.r, c.g, c.b));
            }
        const auto where = std::filesystem::current_path() / "screens" / "wayland-host";
        std::filesystem::create_directories(where);
        image.save(QString::fromStdString((where / name).string()), "PNG");
    }

    // What the host logged, in its log file and, from before that opened, on its standard output.
    std::string logged() const { return readAll(folder / "host.out") + readAll(log); }

    bool logSays(const std::string& line, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return logged().find(line) != std::string::npos; }, limit);
    }

    // The Wayland window of one colour that records its input, full screen on the desktop; `name` tells a
    // second one from the first ("recorder").
    void showRecorder(const std::string& name = "recorder") {
        const std::string program = QUORVANE_INPUT_RECORDER;
        ASSERT_TRUE(std::filesystem::exists(program)) << "the input recorder is not built: " << program;
        auto environment = desktop->environment();
        environment.push_back("QT_QPA_PLATFORM=wayland");
        const auto fifo = folder / (name + ".commands");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        auto window =
            std::make_unique<ChildProcess>(std::vector<std::string>{program, "--commands", fifo.string()},
                                           environment, std::nullopt, (folder / (name + ".out")).string());
        ASSERT_TRUE(window->started());
        if (name == "recorder") {
            commands = fifo;
            recorder = std::move(window);
        } else {
            others.push_back(std::move(window));
        }
        ASSERT_TRUE(recorderSaid("shown ", 20s, name)) << "the Wayland window did not show";
    }
    std::vector<std::unique_ptr<ChildProcess>> others;

    // Tells the Wayland window one command ("copy TEXT").
    void tellRecorder(const std::string& line, const std::string& name = "recorder") {
        std::ofstream(folder / (name + ".commands")) << line << "\n";
    }

    // Clicks the window until it says it was clicked: the app binds to the compositor's virtual pointer
    // and keyboard a moment after they appear, so the first input is sent again until the app has seen one.
    bool clickedAt(float x, float y, const std::string& said, const std::string& name = "recorder") {
        return eventually(
            [&] {
                client->send(InputEvent::pointerAbsolute(x, y));
                client->send(InputEvent::button(0, true, 1));
                client->send(InputEvent::button(0, false, 1));
                return recorderSaid(said, 1s, name);
            },
            30s);
    }

    std::filesystem::path commands;
    // What the device's hello asks of the session.
    std::optional<SessionChoices> choices;

    bool recorderSaid(const std::string& text, std::chrono::milliseconds limit = 20s,
                      const std::string& name = "recorder") {
        return eventually([&] { return readAll(folder / (name + ".out")).find(text) != std::string::npos; },
                          limit);
    }
};

// With "--shared-display", on this computer's own screen (the display as it is): the host chooses the
// compositor's interfaces, the picture is the monitor's with the green window on it, and a click, typing and
// scrolling reach the Wayland window at the place the device pointed at.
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
    ASSERT_NO_FATAL_FAILURE(launchAndPair(desktop->environment(), {}));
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
    // A dark screen asked of a desktop whose screens the host cannot darken is answered as not applied, so
    // that the device can say so.
    choices = SessionChoices{};
    choices->blackout = true;
    ASSERT_NO_FATAL_FAILURE(connect(1280, 720));
    EXPECT_TRUE(client->notAppliedChoices().count(SessionChoices::Field::blackout));
    EXPECT_TRUE(pictureIs(1280, 720)) << readAll(log);
    client->send(ControlMessage(Viewport{960, 600, 1, 100}));
    EXPECT_TRUE(pictureIs(960, 600)) << readAll(log);
}

// The device's own view (no "--shared-display"): the session's virtual monitor becomes the compositor's
// primary one and this computer's monitor shows it (at the same size: in the same logical monitor; at another
// size, which the compositor cannot mirror: switched off for the session), so a window opened before the
// session and one opened during it are both in the device's picture and take its clicks; after the session
// the monitors are as they were.
struct ViewCase {
    int width, height;
    const char* how;
};
// Named by what it shows, so that the test's name is the same in every build.
void PrintTo(const ViewCase& c, std::ostream* out) {
    *out << c.how;
}
class WaylandViewHostRoadDisplay : public WaylandHostRoadDisplay,
                                   public ::testing::WithParamInterface<ViewCase> {};

TEST_P(WaylandViewHostRoadDisplay, TheDesktopMovesOntoTheDevicesViewAndComesBackAfter) {
    const auto c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startDesktop(1024, 768));
    if (IsSkipped()) return;
    const auto before = desktop->monitors();
    ASSERT_FALSE(before.empty()) << desktop->logs();
    ASSERT_NO_FATAL_FAILURE(showRecorder());
    ASSERT_NO_FATAL_FAILURE(launchAndPair(desktop->environment(), {}));
    ASSERT_NO_FATAL_FAILURE(connect(c.width, c.height));
    EXPECT_TRUE(pictureIs(c.width, c.height)) << logged();
    // The window opened before fills the device's picture, and a click a quarter in lands there. A window of
    // this computer's 1024x768 that the compositor moves onto a view of another size stands at the view's
    // origin or centred on it (which one depends on how far the compositor got when the monitors changed).
    EXPECT_TRUE(middleIsGreen()) << logged() << desktop->monitors();
    const auto atOrigin = fmt::format("press 1 {} {}", c.width / 4, c.height / 4);
    const auto centred =
        fmt::format("press 1 {} {}", c.width / 4 - (c.width - 1024) / 2, c.height / 4 - (c.height - 768) / 2);
    EXPECT_TRUE(clickedAt(0.25f, 0.25f, "press 1 ") &&
                eventually(
                    [&] {
                        const auto said = readAll(folder / "recorder.out");
                        return said.find(atOrigin) != std::string::npos ||
                               said.find(centred) != std::string::npos;
                    },
                    1s))
        << atOrigin << " or " << centred << "\n"
        << readAll(folder / "recorder.out") << logged();
    EXPECT_NE(desktop->monitors(), before);

    // A window opened during the session opens there too.
    ASSERT_NO_FATAL_FAILURE(showRecorder("later"));
    tellRecorder("colour 0000FF", "later");
    EXPECT_TRUE(middleIs({0, 0, 255})) << logged() << "the window opened in the session said:\n"
                                        << readAll(folder / "later.out");
    EXPECT_TRUE(clickedAt(0.75f, 0.75f, "press 1 ", "later")) << logged();
    keepPicture(std::string("view-") + c.how + ".png");

    client->stop("client-quit");
    EXPECT_TRUE(eventually([&] { return desktop->monitors() == before; }, 20s))
        << before << "\n"
        << desktop->monitors() << logged();
}

INSTANTIATE_TEST_SUITE_P(Sizes, WaylandViewHostRoadDisplay,
                         ::testing::Values(ViewCase{1024, 768, "mirrored"},
                                           ViewCase{1280, 720, "switchedOff"}),
                         [](const auto& info) { return std::string(info.param.how); });

// A host killed in the middle of a session: the compositor ends the host's session with it and puts this
// computer's monitor back on, and the next start reads the record the session left and finds them as they
// were.
TEST_F(WaylandHostRoadDisplay, AHostKilledMidSessionLeavesTheMonitorsAsTheyWere) {
    ASSERT_NO_FATAL_FAILURE(startDesktop(1024, 768));
    if (IsSkipped()) return;
    const auto before = desktop->monitors();
    ASSERT_NO_FATAL_FAILURE(launchAndPair(desktop->environment(), {}));
    ASSERT_NO_FATAL_FAILURE(connect(1280, 720));
    ASSERT_TRUE(logSays("virtual display: this computer's monitor Meta-0 has no mode of 1280x720"))
        << logged();
    ASSERT_TRUE(eventually([&] { return desktop->monitors() != before; }, 20s)) << logged();
    hostProgram.process->signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return !hostProgram.process->running(); }, 20s));
    EXPECT_TRUE(eventually([&] { return desktop->monitors() == before; }, 20s)) << desktop->monitors();
    client->stop("client-quit");
    client.reset();

    auto environment = desktop->environment();
    environment.push_back("DISPLAY=");
    ASSERT_TRUE(hostProgram.start({.environment = environment, .settings = "{}", .qtPlatform = "offscreen"}));
    EXPECT_TRUE(logSays("recovery: the last run ended before it had checked the displays after a session"))
        << logged();
    EXPECT_EQ(desktop->monitors(), before);
}

// Every kind of view gets its virtual monitor at once: one pixel a point, two pixels a point at the view's
// own size and larger, and a second display. The display manager takes the monitor as sized when it lists
// it so (its points the plan's), never after waiting out its limits for a size it would never see.
struct ScaleCase {
    double scale;
    std::int64_t percent;
    bool second;
    int pixelsWide, pixelsHigh;
    const char* name;
};
void PrintTo(const ScaleCase& c, std::ostream* out) {
    *out << c.name;
}
class WaylandScaleHostRoadDisplay : public WaylandHostRoadDisplay,
                                    public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(WaylandScaleHostRoadDisplay, TheVirtualMonitorComesUpAtOnceAtTheViewsSize) {
    const auto c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startDesktop(1024, 768));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(launchAndPair(desktop->environment(), {}));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(connect(1690, 1056, c.scale, c.percent, c.second));
    EXPECT_TRUE(pictureIs(c.pixelsWide, c.pixelsHigh)) << logged();
    std::cout << fmt::format(
        "{}: the first picture {} ms after the hello\n", c.name,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
            .count());
    std::smatch ready;
    const auto said = logged();
    ASSERT_TRUE(std::regex_search(
        said, ready,
        std::regex(fmt::format(R"(virtual display \d+: \d+x\d+ pt, {}x{} px.*, ready in (\d+) ms)",
                               c.pixelsWide, c.pixelsHigh))))
        << said;
    EXPECT_LT(std::stoi(ready[1]), 1000) << said;
    EXPECT_EQ(said.find("came up as"), std::string::npos) << said;
    EXPECT_EQ(said.find("instead"), std::string::npos) << said;
    if (c.second) {
        EXPECT_TRUE(logSays("second display 256 is at (1024,0)")) << said;
    }
    // Two pixels a point: the compositor's apps draw at twice the size on the session's monitor.
    if (c.scale > 1 && !c.second) {
        EXPECT_TRUE(
            eventually([&] { return desktop->monitors().find("double 2") != std::string::npos; }, 20s))
            << desktop->monitors();
    }
}

INSTANTIATE_TEST_SUITE_P(Views, WaylandScaleHostRoadDisplay,
                         ::testing::Values(ScaleCase{1, 100, false, 1690, 1056, "onePixelAPoint"},
                                           ScaleCase{2, 100, false, 1690, 1056, "twoPixelsAPoint"},
                                           ScaleCase{2, 75, false, 2254, 1408, "twoPixelsAPointLarger"},
                                           ScaleCase{2, 100, true, 1690, 1056, "secondDisplay"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Text beyond the keyboard: the host types each character by its symbol, which the compositor types on its
// own layout whatever key it has there (the euro with AltGr, a newline, a tab), so text arrives whole, in
// order, in a Wayland app. What the compositor's layout has no key for it does not type: the host says so.
TEST_F(WaylandHostRoadDisplay, TextIsTypedByItsSymbolsOnTheCompositorsLayout) {
    ASSERT_NO_FATAL_FAILURE(startDesktop(1024, 768));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(showRecorder());
    ASSERT_NO_FATAL_FAILURE(launchAndPair(desktop->environment(), {}));
    ASSERT_NO_FATAL_FAILURE(connect(1024, 768));
    ASSERT_TRUE(clickedAt(0.5f, 0.5f, "press 1 ")) << logged();
    // The app binds to the compositor's keyboard a moment after it appears: the first text is sent again
    // until it has arrived.
    ASSERT_TRUE(eventually(
        [&] {
            client->send(InputEvent::text("x"));
            return recorderSaid("key x\n", 1s);
        },
        30s))
        << readAll(folder / "recorder.out") << logged();
    struct Case {
        const char* text;
        const char* arrives;
        const char* said;
    };
    for (const auto& c : {Case{"Hi €5", "key H\nkey i\nkey  \nkey €\nkey 5\n", nullptr},
                          Case{"a\nb\tc", "key a\nkey \\n\nkey b\nkey \\t\nkey c\n", nullptr},
                          // This desktop's layout (the compositor's own, U.S.) has no key for these.
                          Case{"Hé中😀", "key H\n", "typing: 3 of 4 characters of a text have no key"}}) {
        SCOPED_TRACE(c.text);
        const auto before = readAll(folder / "recorder.out").size();
        client->send(InputEvent::text(c.text));
        client->send(InputEvent::text("."));
        const std::string whole = std::string(c.arrives) + "key .\n";
        EXPECT_TRUE(eventually([&] { return readAll(folder / "recorder.out").substr(before) == whole; }, 20s))
            << readAll(folder / "recorder.out").substr(before) << logged();
        if (c.said) {
            EXPECT_TRUE(logSays(c.said)) << logged();
        }
    }
    // Only the last text had characters the layout lacks.
    EXPECT_EQ(logged().find("typing: 1 of"), std::string::npos) << logged();
}

// A device that changes its view as fast as the channel takes them, 100 times, then 30 times each as soon as
// the last one shows (so that each replaces the session's monitor, and this computer's is switched on and off
// again by the compositor and the host), while the host's own windows are on the compositor, as on a user's
// desktop: the host holds (its toolkit keeps no output the compositor took away), and serves a picture of the
// last size after.
TEST_F(WaylandHostRoadDisplay, ViewChangesAsFastAsTheChannelTakesThemLeaveTheHostServingTheLastSize) {
    ASSERT_NO_FATAL_FAILURE(startDesktop(1024, 768));
    if (IsSkipped()) return;
    auto environment = desktop->environment();
    environment.push_back("QT_QPA_PLATFORM=wayland");
    ASSERT_NO_FATAL_FAILURE(launchAndPair(environment, {"--show-guide", "--test-window"}));
    ASSERT_NO_FATAL_FAILURE(connect(1280, 720));
    ASSERT_TRUE(logSays("test: a window of this app's own is on the screen")) << logged();
    const auto size = [](int i) { return std::pair{800 + 8 * (i % 40), 600 + 4 * (i % 30)}; };
    for (int i = 0; i < 100; ++i)
        client->send(ControlMessage(Viewport{size(i).first, size(i).second, 1, 100}));
    client->send(ControlMessage(Viewport{1000, 640, 1, 100}));
    ASSERT_TRUE(pictureIs(1000, 640, 60s)) << logged();
    for (int i = 1; i <= 30 && hostProgram.process->running(); ++i) {
        client->send(ControlMessage(Viewport{size(i).first, size(i).second, 1, 100}));
        EXPECT_TRUE(pictureIs(size(i).first, size(i).second, 30s)) << i << logged();
    }
    client->send(ControlMessage(Viewport{1000, 640, 1, 100}));
    EXPECT_TRUE(pictureIs(1000, 640, 60s)) << logged();
    EXPECT_TRUE(hostProgram.process->running())
        << "the host ended with " << hostProgram.process->exitStatus().value_or(-1) << logged();
}

// The compositor killed under a session, the host's own windows on it as on a user's desktop: the host goes
// through its shut-down order in the moment its toolkit says the connection broke, and the device hears the
// goodbye once, before the host ends through its own exit.
TEST_F(WaylandHostRoadDisplay, AKilledCompositorEndsTheHostWithAGoodbye) {
    ASSERT_NO_FATAL_FAILURE(startDesktop(1024, 768));
    if (IsSkipped()) return;
    auto environment = desktop->environment();
    environment.push_back("QT_QPA_PLATFORM=wayland");
    ASSERT_NO_FATAL_FAILURE(launchAndPair(environment, {"--test-window"}));
    ASSERT_NO_FATAL_FAILURE(connect(1280, 720));
    ASSERT_TRUE(logSays("test: a window of this app's own is on the screen")) << logged();

    desktop->killCompositor();
    EXPECT_TRUE(phases->waitForAny(
        [](const ClientSession::Phase& p) { return p.kind == ClientSession::Phase::Case::ended; }, 30s));
    const auto ends = phases->items();
    EXPECT_EQ(std::count_if(ends.begin(), ends.end(),
                            [](const auto& p) { return p.kind == ClientSession::Phase::Case::ended; }),
              1);
    EXPECT_TRUE(std::any_of(
        ends.begin(), ends.end(),
        [](const auto& p) { return p == ClientSession::Phase::ended("Quorvane Host was quit."); }))
        << "the goodbye says why: " << [&] {
               std::string said;
               for (const auto& p : ends)
                   said += "[" + p.reason + "] ";
               return said;
           }();
    const auto ended = hostProgram.process->waitForExit(30s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_LT(*ended, 128) << "the host ended by signal " << *ended - 128;
    EXPECT_TRUE(logSays("quitting: the Wayland compositor ended")) << logged();
}

// System actions done with the desktop's own means: GNOME's shortcuts for them (read from its settings, here
// with "show the desktop" given one) pressed through the session's keyboard. A workspace to the right leaves
// the windows behind and one to the left brings them back; the next window comes to the front, and then the
// app's next window; showing the desktop hides them (the compositor's background shows where they were). Each
// is checked in the device's picture, which shows what the compositor drew.
TEST_F(WaylandHostRoadDisplay, SystemActionsPressTheDesktopsOwnShortcuts) {
    ASSERT_NO_FATAL_FAILURE(
        startDesktop(1024, 768, "[org/gnome/desktop/wm/keybindings]\nshow-desktop=['<Super>d']"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(showRecorder());
    ASSERT_NO_FATAL_FAILURE(launchAndPair(desktop->environment(), {}));
    ASSERT_NO_FATAL_FAILURE(connect(1024, 768));
    EXPECT_TRUE(client->hostCapabilities().contains(Capabilities::systemActions));
    // The compositor's keyboard is made with the session's first key: a click first, then the actions.
    ASSERT_TRUE(clickedAt(0.5f, 0.5f, "press 1 ")) << logged();
    const auto act = [&](SystemAction action) { client->send(ControlMessage(SystemActionRequest(action))); };

    act(SystemAction::spaceRight);
    EXPECT_TRUE(logSays("desktop: pressing Super+Page_Down, GNOME's shortcut for switch-to-workspace-right"))
        << logged();
    EXPECT_TRUE(middleIsBackground()) << logged();
    keepPicture("workspace-right.png");
    act(SystemAction::spaceLeft);
    EXPECT_TRUE(middleIsGreen()) << logged();

    // A second window, blue, opened with no input since its start: the compositor puts it in front and gives
    // it the keyboard once it takes the window in, which the device's picture shows (the app's word that it
    // painted comes before that). A click in the middle reaches it then, as a person's would.
    ASSERT_NO_FATAL_FAILURE(showRecorder("later"));
    tellRecorder("colour 0000FF", "later");
    ASSERT_TRUE(middleIs({0, 0, 255})) << logged();
    ASSERT_TRUE(clickedAt(0.5f, 0.5f, "press 1 ", "later")) << logged();
    // Without the shell's overview, the app switcher's step: the compositor alone brings the next window to
    // the front (the shell shows its switcher), the green one, which had the keyboard before the blue.
    act(SystemAction::missionControl);
    EXPECT_TRUE(logSays("desktop: pressing Super+Tab, GNOME's shortcut for switch-applications")) << logged();
    EXPECT_TRUE(middleIsGreen()) << logged();
    // The next window of the app in front: both are the same program's, so the blue one again.
    act(SystemAction::appWindows);
    EXPECT_TRUE(logSays("desktop: pressing Super+Above_Tab, GNOME's shortcut for switch-group")) << logged();
    EXPECT_TRUE(middleIs({0, 0, 255})) << logged();
    act(SystemAction::showDesktop);
    EXPECT_TRUE(logSays("desktop: pressing Super+d, GNOME's shortcut for show-desktop")) << logged();
    EXPECT_TRUE(middleIsBackground()) << logged();
}

// A hot corner on GNOME's Wayland desktop does its action with the compositor's means: the pointer's dwell at
// the bottom left, set to put the displays to sleep, puts the compositor's monitors in power-save mode.
TEST_F(WaylandHostRoadDisplay, AHotCornerActsThroughTheCompositor) {
    ASSERT_NO_FATAL_FAILURE(startDesktop(1024, 768));
    if (IsSkipped()) return;
    std::filesystem::create_directories(folder / "home/.config/quorvane");
    std::ofstream(folder / "home/.config/quorvane/dock-scratch.json") << R"({"wvous-bl-corner": 10})";
    ASSERT_NO_FATAL_FAILURE(launchAndPair(desktop->environment(), {}));
    ASSERT_NO_FATAL_FAILURE(connect(1024, 768));
    ClientOptions options;
    options.hotCorners = true;
    client->send(ControlMessage(options));
    ASSERT_TRUE(logSays("hot corners: on, as the client asks")) << logged();
    const auto powerSave = [&] {
        const auto out = folder / "power.out";
        ChildProcess ask({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Mutter.DisplayConfig",
                          "/org/gnome/Mutter/DisplayConfig", "org.freedesktop.DBus.Properties.Get",
                          "string:org.gnome.Mutter.DisplayConfig", "string:PowerSaveMode"},
                         {"DBUS_SESSION_BUS_ADDRESS=" + desktop->bus().address()}, std::nullopt,
                         out.string());
        eventually([&] { return !ask.running(); }, 10s);
        return readAll(out);
    };
    EXPECT_NE(powerSave().find("int32 0"), std::string::npos) << powerSave();
    EXPECT_TRUE(eventually(
        [&] {
            client->send(InputEvent::pointerAbsolute(0.5f, 0.5f));
            client->send(InputEvent::pointerAbsolute(0.0f, 1.0f));
            return logSays("hot corner bl: display sleep", 3s);
        },
        30s))
        << logged();
    EXPECT_TRUE(eventually([&] { return powerSave().find("int32 3") != std::string::npos; }, 20s))
        << powerSave();
}

// A Wayland desktop whose compositor offers neither interface: one line says what is missing and that the
// host cannot share it, and the device is told the screen cannot be captured.
TEST_F(WaylandHostRoadDisplay, AWaylandDesktopWithoutTheInterfacesIsRefusedInOneLine) {
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    ASSERT_NO_FATAL_FAILURE(
        launchAndPair({"XDG_SESSION_TYPE=wayland", "DBUS_SESSION_BUS_ADDRESS=" + bus->address()}, {}));
    EXPECT_TRUE(
        logSays("Wayland desktop: the compositor offers no org.gnome.Mutter.RemoteDesktop and "
                "org.gnome.Mutter.ScreenCast on the session bus, so the host cannot share this desktop"));
    EXPECT_EQ(logged().find("Wayland desktop: shared"), std::string::npos);
}

} // namespace wayland_road
} // namespace quorvane::host
