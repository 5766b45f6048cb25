// The host's apps and windows with the real programs: quorvane-host on an X display of its own with a real
// window manager, and the viewer `quorvane` paired with it. The viewer opens the host's app list, opens an
// app from it, shows the window bar, sees the app's window listed there with its picture, and when another
// window has come in front brings the app's window forward again. The viewer's screen with the window bar is
// kept as a picture in the build folder.

#include "Client/Model/Entry.hpp"
#include "ClientTests/EndToEnd/AppRoad.hpp"
#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Desktop/AppPins.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QUrl>
#include <QString>

#include <csignal>
#include <fstream>
#include <regex>
#include <sys/stat.h>

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;
using quorvane::client::testing::AppRoad;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::readAll;
using quorvane::testing::XServer;

// The host's one app: a terminal titled "Left".
const char* const leftEntry =
    "[Desktop Entry]\nType=Application\nName=Left\nExec=xterm -T Left -geometry 60x14+80+60\n";

} // namespace

TEST(WindowBarRoadDisplay, AnAppOpenedFromTheListShowsInTheWindowBarAndComesForwardWhenChosen) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    if (!quorvane::testing::installed("xterm")) GTEST_SKIP() << "xterm is not installed here";
    AppRoad road;
    ASSERT_TRUE(road.hostX && road.viewerX) << "an X server did not start";
    road.wm = quorvane::testing::WindowManager::start(road.hostX->display());
    if (!road.wm) GTEST_SKIP() << "openbox is not installed here";
    ASSERT_TRUE(road.startHost("org.example.Left.desktop", leftEntry)) << road.hostSaid();
    const auto pairing = PairingCode::read(road.code);

    auto pair = road.viewer({"--pair", road.code});
    ASSERT_EQ(pair->waitForExit(40s), 0) << road.viewerSaid();
    auto viewer = road.viewer({"--connect", pairing->hostName, "--window-bar-test", "Left"});

    ASSERT_TRUE(eventually([&] { return road.viewerSaw("window-bar-test: opening Left"); }, 40s))
        << road.viewerSaid() << road.hostSaid();
    const std::regex pictured("window-bar-test: Left listed with a picture (\\d+)x(\\d+)");
    std::smatch match;
    ASSERT_TRUE(eventually(
        [&] {
            const auto said = road.viewerSaid();
            return std::regex_search(said, match, pictured);
        },
        30s))
        << road.viewerSaid() << road.hostSaid();
    EXPECT_EQ(std::stoi(match[1]), 200) << "as wide as the viewer asked";
    EXPECT_GT(std::stoi(match[2]), 40);
    EXPECT_NE(road.hostSaid().find("apps: opening Left (org.example.Left)"), std::string::npos);

    // Another window comes in front of it on the host.
    ChildProcess other({"xterm", "-T", "Other", "-geometry", "60x14+120+100"},
                       {"DISPLAY=" + road.hostX->display()}, std::nullopt, road.path("other.out").string());
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(eventually(
        [&] { return road.viewerSaw("window-bar-test: Left is behind another window; bringing it forward"); },
        30s))
        << road.viewerSaid() << road.hostSaid();
    ASSERT_TRUE(eventually([&] { return road.viewerSaw("window-bar-test: Left is in front"); }, 30s))
        << road.viewerSaid() << road.hostSaid();
    const std::regex asked("window bar: window (\\d+) to the front \\(asked\\)");
    const auto hostLines = road.hostSaid();
    EXPECT_TRUE(std::regex_search(hostLines, match, asked)) << hostLines;
    // Let the bar draw its newest pictures before the screen is kept.
    std::this_thread::sleep_for(1500ms);
    road.keepViewerPicture("window-bar-road.png");

    other.signal(SIGTERM);
    viewer->signal(SIGTERM);
    viewer->waitForExit(10s);
    road.host->signal(SIGTERM);
    road.host->waitForExit(10s);
}

// A link that names a pinned app of the host ("quorvane://open?host=…&app=<pin id>", as a desktop entry hands
// it over): the viewer connects, asks the host for its apps once it knows the host is not locked, finds the
// pin there and opens the app on the host.
TEST(WindowBarRoadDisplay, AnOpenLinkForAPinnedAppConnectsAndOpensItOnTheHost) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    if (!quorvane::testing::installed("xterm")) GTEST_SKIP() << "xterm is not installed here";
    AppRoad road;
    ASSERT_TRUE(road.hostX && road.viewerX) << "an X server did not start";
    ASSERT_TRUE(road.startHost("org.example.Left.desktop", leftEntry)) << road.hostSaid();
    const auto pairing = PairingCode::read(road.code);
    auto pair = road.viewer({"--pair", road.code});
    ASSERT_EQ(pair->waitForExit(40s), 0) << road.viewerSaid();

    // The pin as the app list keeps it when "Left" is pinned there, in the viewer's store.
    std::optional<std::filesystem::path> store;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(road.path("viewer-home")))
        if (entry.path().filename() == "app.quorvane.client.scratch.json") store = entry.path();
    ASSERT_TRUE(store) << "the pairing left no store";
    const PinnedApp left{"Left", "org.example.Left",
                         (road.path("data") / "applications/org.example.Left.desktop").string(), ""};
    AppPins pins;
    pins.macs[KeyID::of(pairing->hostKey)].pins.push_back(left);
    ASSERT_TRUE(platform::Defaults(*store).set("appPins", pins.toJson()));

    const auto link = "quorvane://open?host=" + QUrl::toPercentEncoding(QString::fromStdString(pairing->hostName))
                                                    .toStdString() +
                      "&app=" + Entry::pinID(left.bundleID, left.path);
    auto viewer = road.viewer({link});
    ASSERT_TRUE(eventually([&] { return road.viewerSaw("apps: Left tapped on " + pairing->hostName + "'s card"); },
                           20s))
        << road.viewerSaid();
    ASSERT_TRUE(eventually(
        [&] { return road.hostSaid().find("apps: opening Left (org.example.Left)") != std::string::npos; }, 40s))
        << road.viewerSaid() << road.hostSaid();
    EXPECT_TRUE(road.viewerSaw("apps: asking " + pairing->hostName + " for its list, to open Left"));

    viewer->signal(SIGTERM);
    viewer->waitForExit(10s);
    road.host->signal(SIGTERM);
    road.host->waitForExit(10s);
}

} // namespace quorvane::client
