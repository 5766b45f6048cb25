// Both programs with the host on GNOME's Wayland desktop of the test's own (the compositor headless with one
// monitor, PipeWire and WirePlumber on a private bus): the viewer pairs by the host's code and connects, the
// Wayland window of known colour shows in the viewer's window, and a click and a key pressed on the viewer's
// X server reach that Wayland window at the place clicked (its own record).

#include "BothPrograms.hpp"

#include "Support/GnomeWayland.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cmath>
#include <regex>

#ifndef QUORVANE_INPUT_RECORDER
#define QUORVANE_INPUT_RECORDER ""
#endif

namespace quorvane::client::road {
namespace {

using quorvane::testing::GnomeWayland;
using quorvane::testing::ScreenPicture;
using quorvane::testing::XServer;

bool green(const quorvane::testing::Rgb& c) {
    return c.r < 60 && c.g > 200 && c.b < 60;
}

// The box of the screen's green pixels (every second one looked at), if there are enough of them.
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};
std::optional<Box> greenBox(const ScreenPicture& screen) {
    Box box{screen.width, screen.height, -1, -1};
    long n = 0;
    for (int y = 0; y < screen.height; y += 2)
        for (int x = 0; x < screen.width; x += 2)
            if (green(screen.at(x, y))) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x);
                box.bottom = std::max(box.bottom, y);
                ++n;
            }
    if (n < 10000) return std::nullopt;
    return box;
}

// Through XTest on the viewer's X server: the pointer to (x, y) and a click, or a key by its code.
void clickAt(const std::string& display, int x, int y) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, std::int16_t(x),
                        std::int16_t(y), 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}
void pressKey(const std::string& display, std::uint8_t code) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

TEST(WaylandViewerRoadDisplay, TheViewerShowsTheWaylandDesktopAndItsAppGetsTheViewersClickAndKey) {
    if (!programsBuilt()) FAIL() << "the programs are not built";
    ASSERT_TRUE(std::filesystem::exists(QUORVANE_INPUT_RECORDER)) << "the input recorder is not built";
    quorvane::testing::TempFolder folder;
    auto desktop = GnomeWayland::start(1024, 768);
    if (!desktop) GTEST_SKIP() << "the compositor, PipeWire or WirePlumber is not installed here";
    auto viewerX = XServer::start(XServer::Kind::xvfb, 1400, 1000);
    ASSERT_TRUE(viewerX) << "Xvfb did not start";

    // The Wayland window, full screen on the compositor's monitor.
    auto windowEnvironment = desktop->environment();
    windowEnvironment.push_back("QT_QPA_PLATFORM=wayland");
    const auto record = folder / "recorder.out";
    ChildProcess window({QUORVANE_INPUT_RECORDER}, windowEnvironment, std::nullopt, record.string());
    const auto recorded = [&](const std::string& text, std::chrono::milliseconds limit) {
        return eventually([&] { return readAll(record).find(text) != std::string::npos; }, limit);
    };
    ASSERT_TRUE(recorded("shown 1024 768", 30s)) << readAll(record);

    // The host shares this computer's own monitor, as it is.
    std::filesystem::create_directories(folder / "host-run");
    ::chmod((folder / "host-run").c_str(), 0700);
    auto hostEnvironment = desktop->environment();
    hostEnvironment.insert(hostEnvironment.end(), {"QUORVANE_HOME=" + (folder / "host-home").string(),
                                                   "XDG_RUNTIME_DIR=" + (folder / "host-run").string(),
                                                   "QT_QPA_PLATFORM=offscreen", "DISPLAY="});
    const auto code = folder / "code", hostLog = folder / "host.log";
    ChildProcess host({QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test", "--write-pairing-code",
                       code.string(), "--devices-may", "everything", "--shared-display", "--log",
                       hostLog.string()},
                      hostEnvironment, std::nullopt, (folder / "host.out").string());
    const auto hostSaid = [&] { return readAll(folder / "host.out") + readAll(hostLog); };
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(code); }, 60s)) << hostSaid();
    std::string codeText = readAll(code);
    while (!codeText.empty() && std::isspace(static_cast<unsigned char>(codeText.back())))
        codeText.pop_back();
    const auto pairing = PairingCode::read(codeText);
    ASSERT_TRUE(pairing) << codeText;

    Viewer viewer(viewerX->display(), nullptr, folder / "viewer",
                  {"--pair", codeText, "--connect", pairing->hostName, "--no-overlay"});
    ASSERT_TRUE(viewer.saw("phase: connected", 60s)) << viewer.said() << hostSaid();
    EXPECT_NE(viewer.said().find("paired with " + pairing->hostName), std::string::npos);
    EXPECT_NE(hostSaid().find("Wayland desktop: shared through the compositor's"), std::string::npos);

    // The green window fills the viewer's picture, in the monitor's proportions, once the viewer's
    // "Connecting" cover over it has faded.
    std::optional<Box> box;
    std::optional<ScreenPicture> screen;
    const bool whole = eventually(
        [&] {
            screen = ScreenPicture::grab(viewerX->display());
            box = screen ? greenBox(*screen) : std::nullopt;
            if (!box || std::abs(double(box->width()) / box->height() - 1024.0 / 768.0) >= 0.03) return false;
            // The cover gone: the picture's middle and its top are the window's own green.
            const auto middle = screen->at(box->left + box->width() / 2, box->top + box->height() / 2);
            const auto top = screen->at(box->left + box->width() / 2, box->top + box->height() / 10);
            return middle.g > 240 && top.g > 240;
        },
        30s);
    if (screen) keepPicture(asImage(*screen), "wayland-viewer.png");
    ASSERT_TRUE(whole) << (box ? std::to_string(box->width()) + "x" + std::to_string(box->height())
                               : std::string("no green"))
                       << viewer.said() << hostSaid();

    // A click a quarter of the way into the picture lands there in the window's own pixels; the window
    // binds to the compositor's pointer a moment after the session starts, so the click is made again
    // until the window has one.
    const int x = box->left + box->width() / 4, y = box->top + box->height() / 4;
    ASSERT_TRUE(eventually(
        [&] {
            clickAt(viewerX->display(), x, y);
            return recorded("press 1 ", 1s);
        },
        30s))
        << viewer.said();
    std::smatch where;
    const auto said = readAll(record);
    ASSERT_TRUE(std::regex_search(said, where, std::regex(R"(press 1 (\d+) (\d+))"))) << said;
    EXPECT_NEAR(std::stoi(where[1]), 256, 8) << said;
    EXPECT_NEAR(std::stoi(where[2]), 192, 8) << said;
    // The key that types "a" on the viewer's keyboard (its X key code 38) types "a" there.
    EXPECT_TRUE(eventually(
        [&] {
            pressKey(viewerX->display(), 38);
            return recorded("key a\n", 1s);
        },
        20s))
        << readAll(record) << viewer.said();
}

} // namespace
} // namespace quorvane::client::road
