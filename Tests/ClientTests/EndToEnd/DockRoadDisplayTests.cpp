// The host's Dock with the real programs: quorvane-host on an X display of its own with a real window
// manager and a running app of its desktop, and the viewer `quorvane` paired with it. The viewer's Dock test
// shows the Dock bar, finds the app running there, opens it and quits it, and the app's window goes. The
// viewer's screen with the Dock bar is kept as a picture in the build folder.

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
using quorvane::testing::eventually;
using quorvane::testing::readAll;
using quorvane::testing::XServer;

struct DockRoad {
    quorvane::testing::TempFolder folder;
    std::unique_ptr<XServer> hostX = XServer::start(XServer::Kind::xvfb, 1280, 800);
    std::unique_ptr<XServer> viewerX = XServer::start(XServer::Kind::xvfb, 1280, 800);
    std::unique_ptr<quorvane::testing::WindowManager> wm;
    std::unique_ptr<ChildProcess> host;
    std::string code;

    std::filesystem::path path(const std::string& name) const { return folder.path() / name; }
    std::string hostSaid() const { return readAll(path("host.log")) + readAll(path("host.out")); }
    std::string viewerSaid() const { return readAll(path("viewer.log")) + readAll(path("viewer.out")); }
    bool viewerSaw(const std::string& text) const { return viewerSaid().find(text) != std::string::npos; }

    // The host's desktop lists one app of its own: a red logo.
    bool startHost() {
        const auto data = path("data");
        std::filesystem::create_directories(data / "applications");
        std::filesystem::create_directories(path("system"));
        std::ofstream(data / "applications/org.example.Logo.desktop")
            << "[Desktop Entry]\nType=Application\nName=Red Logo\nExec=xlogo -geometry 300x200+80+60 -bg "
               "red\n";
        std::filesystem::create_directories(path("host-run"));
        ::chmod(path("host-run").c_str(), 0700);
        const auto codeFile = path("code");
        host = std::make_unique<ChildProcess>(
            std::vector<std::string>{QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test",
                                     "--write-pairing-code", codeFile.string(), "--devices-may", "everything",
                                     "--log", path("host.log").string()},
            std::vector<std::string>{"DISPLAY=" + hostX->display(),
                                     "QUORVANE_HOME=" + path("host-home").string(),
                                     "XDG_RUNTIME_DIR=" + path("host-run").string(), "QT_QPA_PLATFORM=xcb",
                                     "PULSE_SERVER=unix:/nonexistent", "XDG_DATA_HOME=" + data.string(),
                                     "XDG_DATA_DIRS=" + path("system").string()},
            std::nullopt, path("host.out").string());
        if (!host->started() || !eventually([&] { return std::filesystem::exists(codeFile); }, 20s))
            return false;
        code = readAll(codeFile);
        while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back())))
            code.pop_back();
        return PairingCode::read(code).has_value();
    }

    std::unique_ptr<ChildProcess> viewer(std::vector<std::string> arguments) {
        std::filesystem::create_directories(path("viewer-run"));
        ::chmod(path("viewer-run").c_str(), 0700);
        std::vector<std::string> argv{
            QUORVANE_VIEWER_PROGRAM,     "--scratch",     "--address", "127.0.0.1", "--log",
            path("viewer.log").string(), "--audio-silent"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(
            argv,
            std::vector<std::string>{"DISPLAY=" + viewerX->display(), "HOME=" + path("viewer-home").string(),
                                     "QUORVANE_HOME=" + path("viewer-home").string(),
                                     "XDG_CACHE_HOME=" + path("viewer-cache").string(),
                                     "XDG_RUNTIME_DIR=" + path("viewer-run").string(), "QT_QPA_PLATFORM=xcb",
                                     "PULSE_SERVER=unix:/nonexistent"},
            std::nullopt, path("viewer.out").string());
    }

    void keepViewerPicture(const std::string& name) const {
        const auto shot = quorvane::testing::ScreenPicture::grab(viewerX->display());
        if (!shot) return;
        QImage image(shot->width, shot->height, QImage::Format_RGB32);
        for (int y = 0; y < shot->height; ++y)
            std::memcpy(image.scanLine(y), shot->pixels.data() + std::size_t(y) * std::size_t(shot->width),
                        std::size_t(shot->width) * 4);
        const auto screens = std::filesystem::current_path() / "screens";
        std::filesystem::create_directories(screens);
        image.save(QString::fromStdString((screens / name).string()), "PNG");
    }
};

} // namespace

TEST(DockRoadDisplay, TheHostsRunningAppShowsInTheViewersDockBarAndQuitsFromIt) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    if (!quorvane::testing::installed("xlogo")) GTEST_SKIP() << "xlogo is not installed here";
    DockRoad road;
    ASSERT_TRUE(road.hostX && road.viewerX) << "an X server did not start";
    road.wm = quorvane::testing::WindowManager::start(road.hostX->display());
    if (!road.wm) GTEST_SKIP() << "openbox is not installed here";
    ASSERT_TRUE(road.startHost()) << road.hostSaid();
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
