// Pairing by number approved at the host's own window: the real quorvane-host on a desktop of its own, the
// real viewer asking to pair from nearby, a click on Allow in the host's request panel made through the X
// server (XTEST), then the viewer connecting with the pairing it got.

#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Host/Windows/RequestPanel.hpp"
#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <QPushButton>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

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
using quorvane::testing::eventually;
using quorvane::testing::readAll;
using quorvane::testing::XServer;

struct Placed {
    int x = 0, y = 0, width = 0, height = 0;
};

// A mapped top-level window of that title and width on the X server, with its place on the screen.
std::optional<Placed> findWindow(xcb_connection_t* c, const std::string& title, int width) {
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (!tree) return std::nullopt;
    std::optional<Placed> found;
    const auto* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        const auto window = children[i];
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!mapped) continue;
        auto* name = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
        const std::string text = name ? std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                                    std::size_t(xcb_get_property_value_length(name)))
                                      : std::string();
        std::free(name);
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        auto* at = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, screen->root, 0, 0), nullptr);
        if (text == title && geometry && at && geometry->width == width)
            found = Placed{at->dst_x, at->dst_y, geometry->width, geometry->height};
        std::free(geometry);
        std::free(at);
    }
    std::free(tree);
    return found;
}

void clickAt(xcb_connection_t* c, int x, int y) {
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, std::int16_t(x),
                        std::int16_t(y), 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
}

// Where Allow sits in the panel, from the panel's own layout: its centre from the panel's horizontal middle
// and from its bottom edge (the panel's height follows its text, the button row stays at the bottom).
std::pair<int, int> allowOffset() {
    clienttest::app();
    host::windows::RequestPanel panel;
    panel.show(host::PairRequest{1, "Viewer", "123 456", false, std::nullopt, 1}, [](bool) {});
    auto* window = panel.window();
    // The panel takes its size on the next turns of the event loop.
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    auto* allow = window->findChild<QPushButton*>("allow");
    const auto centre = allow->mapTo(window, allow->rect().center());
    const std::pair<int, int> offset{centre.x() - window->width() / 2, window->height() - centre.y()};
    panel.close();
    return offset;
}

TEST(PairApprovalRoadDisplay, AllowInTheHostsPanelPairsTheViewerWhichThenConnects) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    auto hostX = XServer::start(XServer::Kind::xvfb, 1280, 720);
    auto viewerX = XServer::start(XServer::Kind::xvfb, 1024, 768);
    if (!hostX || !viewerX) GTEST_SKIP() << "no X server is installed here";
    for (const auto* run : {"host-run", "viewer-run"}) {
        std::filesystem::create_directories(folder / run);
        ::chmod((folder / run).c_str(), 0700);
    }
    const auto codeFile = folder / "code";
    const auto hostLog = folder / "host.log";
    // A code on offer opens the host to a nearby request; the test never reads the code itself.
    ChildProcess host({QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test", "--write-pairing-code",
                       codeFile.string(), "--devices-may", "everything", "--log", hostLog.string()},
                      {"DISPLAY=" + hostX->display(), "QUORVANE_HOME=" + (folder / "host-home").string(),
                       "XDG_RUNTIME_DIR=" + (folder / "host-run").string(), "QT_QPA_PLATFORM=xcb",
                       "PULSE_SERVER=unix:/nonexistent"},
                      std::nullopt, (folder / "host.out").string());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(codeFile); }, 20s)) << readAll(hostLog);
    const auto code = PairingCode::read(readAll(codeFile).substr(0, readAll(codeFile).find('\n')));
    ASSERT_TRUE(code);

    const std::vector<std::string> viewerEnv{"DISPLAY=" + viewerX->display(),
                                             "HOME=" + (folder / "viewer-home").string(),
                                             "QUORVANE_HOME=" + (folder / "viewer-home").string(),
                                             "XDG_RUNTIME_DIR=" + (folder / "viewer-run").string(),
                                             "QT_QPA_PLATFORM=xcb",
                                             "PULSE_SERVER=unix:/nonexistent"};
    const auto viewerLog = folder / "viewer.log";
    ChildProcess asking({QUORVANE_VIEWER_PROGRAM, "--scratch", "--address", "127.0.0.1", "--log",
                         viewerLog.string(), "--pair-nearby", "127.0.0.1"},
                        viewerEnv, std::nullopt, (folder / "viewer.out").string());

    // The host's request panel comes up on its desktop; Allow is clicked there through the X server.
    int screenNumber = 0;
    auto* c = xcb_connect(hostX->display().c_str(), &screenNumber);
    ASSERT_FALSE(xcb_connection_has_error(c));
    std::optional<Placed> panel;
    ASSERT_TRUE(eventually([&] { return (panel = findWindow(c, "Quorvane Host", 440)).has_value(); }, 20s))
        << readAll(hostLog) << readAll(viewerLog);
    if (const auto screen = quorvane::testing::ScreenPicture::grab(hostX->display())) {
        QImage image(screen->width, screen->height, QImage::Format_RGB32);
        for (int y = 0; y < screen->height; ++y)
            std::memcpy(image.scanLine(y),
                        screen->pixels.data() + std::size_t(y) * std::size_t(screen->width),
                        std::size_t(screen->width) * 4);
        std::filesystem::create_directories(std::filesystem::current_path() / "screens");
        image.save(QString::fromStdString(
            (std::filesystem::current_path() / "screens" / "pair-approval-host.png").string()));
    }
    const auto [dx, fromBottom] = allowOffset();
    const int clickX = panel->x + panel->width / 2 + dx, clickY = panel->y + panel->height - fromBottom;
    // A click that reaches the panel before it takes input is lost: click again while the viewer still waits.
    auto asked = decltype(asking.waitForExit(30s)){};
    for (int attempt = 0; attempt < 4 && !asked; ++attempt) {
        clickAt(c, clickX, clickY);
        asked = asking.waitForExit(8s);
    }
    xcb_disconnect(c);
    ASSERT_TRUE(asked) << "clicked at " << clickX << "," << clickY << " in the panel at " << panel->x << ","
                       << panel->y << " " << panel->width << "x" << panel->height << "\n"
                       << readAll(viewerLog) << readAll(hostLog);
    EXPECT_EQ(*asked, 0) << readAll(viewerLog) << readAll(hostLog);
    EXPECT_NE(readAll(viewerLog).find("pairing by number done; quitting"), std::string::npos)
        << readAll(viewerLog);
    // Saved with the host's own kind (the exchange by number does not carry it; the host's status does), so
    // the home screen names it rightly from the start.
    std::optional<std::filesystem::path> store;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "viewer-home"))
        if (entry.path().filename() == "app.quorvane.client.scratch.json") store = entry.path();
    ASSERT_TRUE(store) << "the pairing left no store";
    const auto saved = SavedHostList::load(platform::Defaults(*store)).hosts;
    ASSERT_EQ(saved.size(), 1u) << readAll(*store);
    EXPECT_EQ(saved[0].kind, std::optional<std::string>("pc")) << readAll(*store) << readAll(viewerLog);
    auto* again = xcb_connect(hostX->display().c_str(), nullptr);
    EXPECT_FALSE(findWindow(again, "Quorvane Host", 440));
    xcb_disconnect(again);

    // The pairing it got lets the viewer in.
    ChildProcess connecting({QUORVANE_VIEWER_PROGRAM, "--scratch", "--address", "127.0.0.1", "--log",
                             viewerLog.string(), "--connect", code->hostName, "--seconds", "3"},
                            viewerEnv, std::nullopt, (folder / "viewer.out").string());
    EXPECT_TRUE(
        eventually([&] { return readAll(viewerLog).find("phase: connected") != std::string::npos; }, 30s))
        << readAll(viewerLog) << readAll(hostLog);
    EXPECT_TRUE(connecting.waitForExit(30s));
}

} // namespace
} // namespace quorvane::client
