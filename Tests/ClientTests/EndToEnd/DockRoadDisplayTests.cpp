// The host's Dock with the real programs: quorvane-host on an X display of its own with a real window
// manager and a running app of its desktop, and the viewer `quorvane` paired with it. The viewer's Dock test
// shows the Dock bar, finds the app running there, opens it and quits it, and the app's window goes. The
// viewer's screen with the Dock bar is kept as a picture in the build folder.

#include "ClientTests/EndToEnd/AppRoad.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <csignal>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;
using quorvane::client::testing::AppRoad;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::readAll;
using quorvane::testing::XServer;

} // namespace

TEST(DockRoadDisplay, TheHostsRunningAppShowsInTheViewersDockBarAndQuitsFromIt) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    if (!quorvane::testing::installed("xlogo")) GTEST_SKIP() << "xlogo is not installed here";
    AppRoad road;
    ASSERT_TRUE(road.hostX && road.viewerX) << "an X server did not start";
    road.wm = quorvane::testing::WindowManager::start(road.hostX->display());
    if (!road.wm) GTEST_SKIP() << "openbox is not installed here";
    ASSERT_TRUE(road.startHost("org.example.Logo.desktop", "[Desktop Entry]\nType=Application\nName=Red Logo\nExec=xlogo -geometry 300x200+80+60 -bg red\n")) << road.hostSaid();
    const auto pairing = PairingCode::read(road.code);
    ChildProcess logo({"xlogo", "-geometry", "300x200+80+60", "-bg", "red"},
                      {"DISPLAY=" + road.hostX->display()}, std::nullopt, road.path("logo.out").string());
    ASSERT_TRUE(logo.started());

    auto pair = road.viewer({"--pair", road.code});
    ASSERT_EQ(pair->waitForExit(40s), 0) << road.viewerSaid();
    auto viewer = road.viewer({"--connect", pairing->hostName, "--dock-test", "org.example.Logo"});

    const std::regex first(
        "dock-test at first: host has a Dock true; (\\d+) apps, (\\d+) running[^\\n]*first: "
        "([^;]*); org.example.Logo is running");
    std::smatch match;
    ASSERT_TRUE(eventually(
        [&] {
            const auto said = road.viewerSaid();
            return std::regex_search(said, match, first);
        },
        40s))
        << road.viewerSaid() << road.hostSaid();
    EXPECT_EQ(match[1], "1");
    EXPECT_EQ(match[2], "1");
    EXPECT_NE(std::string(match[3]).find("Red Logo"), std::string::npos);
    // The bar as the viewer draws it, before the app is quit.
    std::this_thread::sleep_for(1000ms);
    road.keepViewerPicture("dock-road.png");

    ASSERT_TRUE(eventually([&] { return road.viewerSaw("dock-test after quit: host has a Dock true"); }, 30s))
        << road.viewerSaid() << road.hostSaid();
    EXPECT_TRUE(road.viewerSaw("org.example.Logo is not listed")) << road.viewerSaid();
    EXPECT_NE(road.hostSaid().find("dock: opening org.example.Logo"), std::string::npos) << road.hostSaid();
    EXPECT_NE(road.hostSaid().find("dock: asked org.example.Logo to quit (1 of 1)"), std::string::npos)
        << road.hostSaid();
    EXPECT_TRUE(eventually([&] { return !logo.running(); }, 10s)) << "the logo's window was closed";

    viewer->signal(SIGTERM);
    viewer->waitForExit(10s);
    road.host->signal(SIGTERM);
    road.host->waitForExit(10s);
}

} // namespace quorvane::client
