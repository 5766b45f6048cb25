// The front app's menus over the real quorvane-host: on an X display with a window manager and an
// accessibility bus, a Qt program (the viewer itself, run on the host's desktop) is the app in front; a
// device made of the module's client session reads its menu bar and a menu with its shortcuts through the
// host, then presses "Quit Quorvane" there, and the program quits. The accessibility bus the host found at
// start has ended by then (as when the desktop's accessibility is switched off and on) and a new one, at
// another address, is up with the app on it: the host's menu reader finds it again on its own.

#include "ClientTests/EndToEnd/AppRoad.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/ReplyHooks.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif
#ifndef QUORVANE_VIEWER_PROGRAM
#define QUORVANE_VIEWER_PROGRAM ""
#endif

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::readAll;

const MenuItem* titled(const MenuItems& items, const std::string& title) {
    for (const auto& item : items.items)
        if (item.title == title) return &item;
    return nullptr;
}

} // namespace

TEST(AppMenusRoadDisplay, TheMenusOfAQtAppInFrontAreReadAndPressedThroughTheHost) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    auto x = quorvane::testing::XServer::startAny(1280, 800);
    if (!x) GTEST_SKIP() << "no X server is installed here";
    const auto wm = quorvane::testing::WindowManager::start(x->display());
    if (!wm) GTEST_SKIP() << "openbox is not installed here";
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
        GTEST_SKIP() << "at-spi2-core is not installed here";
    const auto logFile = folder / "host.log";
    const auto said = [&] {
        return readAll(logFile) + readAll(folder / "host.out") + readAll(folder / "app.out");
    };

    std::filesystem::create_directories(folder / "run");
    ::chmod((folder / "run").c_str(), 0700);
    const auto code = folder / "code";
    ChildProcess host({QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test", "--write-pairing-code",
                       code.string(), "--devices-may", "everything", "--log", logFile.string()},
                      {"DISPLAY=" + x->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                       "QUORVANE_HOME=" + (folder / "home").string(),
                       "XDG_RUNTIME_DIR=" + (folder / "run").string(), "QT_QPA_PLATFORM=xcb",
                       "PULSE_SERVER=unix:/nonexistent"},
                      std::nullopt, (folder / "host.out").string());
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(quorvane::testing::eventually([&] { return std::filesystem::exists(code); }, 60s)) << said();
    EXPECT_EQ(said().find("app menus: not offered"), std::string::npos) << said();
    // The accessibility bus the host found at start ends; the app below starts the next one.
    ASSERT_GT(bus->endStartedServices(), 0) << "the host started no accessibility bus";
    // The app in front (started after the host, whose own window would otherwise take the focus): a Qt
    // program with a menu bar, telling the accessibility bus about itself.
    std::filesystem::create_directories(folder / "app-run");
    ::chmod((folder / "app-run").c_str(), 0700);
    ChildProcess app({QUORVANE_VIEWER_PROGRAM, "--scratch", "--log", (folder / "app.log").string()},
                     {"DISPLAY=" + x->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                      "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb",
                      "HOME=" + (folder / "app-home").string(),
                      "QUORVANE_HOME=" + (folder / "app-home").string(),
                      "XDG_RUNTIME_DIR=" + (folder / "app-run").string(), "PULSE_SERVER=unix:/nonexistent"},
                     std::nullopt, (folder / "app.out").string());
    ASSERT_TRUE(app.started());

    const auto pairing = PairingCode::read(readAll(code));
    ASSERT_TRUE(pairing);
    DeviceKey deviceKey;
    ASSERT_EQ(quorvane::testing::pairOverLoopback(*pairing, deviceKey, "Laptop",
                                                  platform::SerialQueue::make("test.device")),
              "paired");

    auto phases = std::make_shared<quorvane::testing::Inbox<ClientSession::Phase>>();
    auto answers = std::make_shared<quorvane::testing::Inbox<MenuItems>>();
    auto hooks = std::make_shared<quorvane::testing::ReplyHooks>();
    hooks->onMenuItems = [answers](const MenuItems& m) { answers->put(m); };
    auto client = quorvane::testing::startDeviceSession(
        *pairing, quorvane::testing::loopbackStart(*pairing, deviceKey, 640, 360),
        {.onPhase = [phases](const ClientSession::Phase& p) { phases->put(p); }, .replies = hooks});
    ASSERT_TRUE(quorvane::testing::connectedWithin(*phases, 20s)) << said();
    ASSERT_TRUE(client->hostCapabilities().contains(Capabilities::appMenus)) << said();

    // The menu bar, asked until the program has come up and registered on the bus.
    MenuItems bar;
    std::uint32_t seq = 0;
    ASSERT_TRUE(quorvane::testing::eventually(
        [&] {
            client->send(MenuAsk{++seq, std::nullopt, {}});
            if (!answers->waitForAny([&](const MenuItems& m) { return m.seq == seq; }, 5s)) return false;
            for (const auto& m : answers->items())
                if (m.seq == seq) bar = m;
            return bar.found && titled(bar, "File");
        },
        40s))
        << said();
    EXPECT_FALSE(bar.app.empty());
    EXPECT_GT(bar.pid, 0);
    ASSERT_NE(titled(bar, "Help"), nullptr);
    EXPECT_TRUE(titled(bar, "File")->submenu);
    std::int64_t fileAt = 0;
    while (bar.items[std::size_t(fileAt)].title != "File")
        ++fileAt;

    client->send(MenuAsk{++seq, bar.pid, {fileAt}});
    ASSERT_TRUE(answers->waitForAny([&](const MenuItems& m) { return m.seq == seq; }, 10s)) << said();
    MenuItems file;
    for (const auto& m : answers->items())
        if (m.seq == seq) file = m;
    ASSERT_TRUE(file.found) << said();
    std::string listed;
    for (const auto& item : file.items)
        listed += "[" + item.title + "|" + item.shortcut.value_or("") + (item.separator ? "|-" : "") + "]";
    const MenuItem* quit = titled(file, "Quit Quorvane");
    ASSERT_NE(quit, nullptr) << listed;
    EXPECT_EQ(quit->shortcut, "\u2303Q") << listed;
    EXPECT_TRUE(titled(file, "Connect to") && titled(file, "Connect to")->submenu) << listed;
    EXPECT_TRUE(std::any_of(file.items.begin(), file.items.end(), [](const MenuItem& i) {
        return i.separator;
    })) << listed;
    std::int64_t quitAt = 0;
    while (file.items[std::size_t(quitAt)].title != "Quit Quorvane")
        ++quitAt;

    // A press under a title the item no longer bears does nothing; the right one quits the program.
    client->send(MenuPress{bar.pid, {fileAt, quitAt}, "Quit quorvane"});
    ASSERT_TRUE(quorvane::testing::eventually(
        [&] {
            return said().find("the item there has another title now; nothing done") != std::string::npos;
        },
        10s))
        << said();
    client->send(MenuPress{bar.pid, {fileAt, quitAt}, "Quit Quorvane"});
    EXPECT_EQ(app.waitForExit(20s), 0) << said();
    EXPECT_NE(said().find("menus: item pressed in app " + std::to_string(bar.pid) + " at depth 2 (done)"),
              std::string::npos)
        << said();
    client->stop("client-quit");
    host.signal(SIGTERM);
    host.waitForExit(10s);
}

// The same through the real viewer, the way a person gets there: in a session with a Qt app in front on the
// host, the window bar's Menus button shows once the host's acknowledgement has offered the menus, the
// program's File menu is read through it and its "Quit Quorvane" chosen, and the program quits. The first ask
// comes long after the host started, on the accessibility bus it connected to at start: a connection whose
// greeting was left unfinished is dropped by the bus library (sd-bus) 90 s after it was started (a fixed
// time of the library's own), and a reader that held one answered "not found" from then on.
TEST(AppMenusRoadDisplay, TheViewersMenusButtonChoosesAnItemAskedFirstLongAfterTheHostStarted) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    if (!quorvane::testing::XServer::installed(quorvane::testing::XServer::Kind::xvfb))
        GTEST_SKIP() << "no Xvfb is installed here";
    if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
        GTEST_SKIP() << "at-spi2-core is not installed here";
    testing::AppRoad road;
    ASSERT_TRUE(road.hostX && road.viewerX) << "an X server did not start";
    road.wm = quorvane::testing::WindowManager::start(road.hostX->display());
    if (!road.wm) GTEST_SKIP() << "openbox is not installed here";
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    ASSERT_TRUE(road.startHost("org.example.Left.desktop",
                               "[Desktop Entry]\nType=Application\nName=Left\nExec=true\n",
                               {"DBUS_SESSION_BUS_ADDRESS=" + bus->address()}))
        << road.hostSaid();
    const auto pairing = PairingCode::read(road.code);
    ASSERT_TRUE(pairing);
    const auto hostStarted = std::chrono::steady_clock::now();
    EXPECT_EQ(road.hostSaid().find("app menus: not offered"), std::string::npos) << road.hostSaid();

    // The app in front on the host's desktop.
    std::filesystem::create_directories(road.path("app-run"));
    ::chmod(road.path("app-run").c_str(), 0700);
    ChildProcess app({QUORVANE_VIEWER_PROGRAM, "--scratch", "--log", road.path("app.log").string()},
                     {"DISPLAY=" + road.hostX->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                      "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb",
                      "HOME=" + road.path("app-home").string(),
                      "QUORVANE_HOME=" + road.path("app-home").string(),
                      "XDG_RUNTIME_DIR=" + road.path("app-run").string(), "PULSE_SERVER=unix:/nonexistent"},
                     std::nullopt, road.path("app.out").string());
    ASSERT_TRUE(app.started());

    auto pair = road.viewer({"--pair", road.code});
    ASSERT_EQ(pair->waitForExit(40s), 0) << road.viewerSaid();
    // What this test is about: the host has run past the library's 90 s, with a margin, before anything asks
    // its menu reader (its connection was made before the pairing code was written, so before hostStarted).
    std::this_thread::sleep_until(hostStarted + 100s);
    auto viewer = road.viewer({"--connect", pairing->hostName, "--menus-test", "File/Quit Quorvane"});
    ASSERT_TRUE(quorvane::testing::eventually(
        [&] { return road.viewerSaw("menus-test: the Menus button shows"); }, 40s))
        << road.viewerSaid() << road.hostSaid();
    // The window bar with the Menus button named after the app in front, once its menu bar is read.
    ASSERT_TRUE(
        quorvane::testing::eventually([&] { return road.viewerSaw("menus-test: the menu bar of "); }, 60s))
        << road.viewerSaid() << road.hostSaid();
    road.keepViewerPicture("menus-button-bar.png");
    ASSERT_TRUE(quorvane::testing::eventually(
        [&] { return road.viewerSaw("menus-test: choosing Quit Quorvane"); }, 60s))
        << road.viewerSaid() << road.hostSaid();
    road.keepViewerPicture("menus-button-road.png");
    EXPECT_EQ(app.waitForExit(20s), 0) << road.hostSaid() << readAll(road.path("app.out"));
    EXPECT_NE(road.hostSaid().find("menus: item pressed in app "), std::string::npos) << road.hostSaid();

    viewer->signal(SIGTERM);
    viewer->waitForExit(10s);
    road.host->signal(SIGTERM);
    road.host->waitForExit(10s);
}

} // namespace quorvane::client
