// Both programs with the host on GNOME's Wayland desktop of the test's own (the compositor headless with one
// monitor, PipeWire and WirePlumber on a private bus): the viewer pairs by the host's code and connects, the
// desktop moves onto a virtual monitor of the viewer's picture's size and the Wayland window of known colour
// shows in the viewer's window, and a click and a key pressed on the viewer's X server reach that Wayland
// window at the place clicked (its own record).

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

// Where a window of the given length may have its origin on one axis of the screen, when its green is seen
// from `low` to `high` in a picture from `edgeLow` to `edgeHigh` (every second pixel looked at, so each end
// may be a pixel or two short): none where the green is not what the window and the picture's edges allow (a
// picture scaled, stretched or of something else).
struct OriginSpan {
    int first = 0, last = 0;
};
std::optional<OriginSpan> windowOrigins(int low, int high, int edgeLow, int edgeHigh, int length) {
    constexpr int slack = 3;
    if (low < edgeLow - slack || high > edgeHigh + slack) return std::nullopt;
    const bool cutLow = low <= edgeLow + slack, cutHigh = high >= edgeHigh - slack;
    const int seen = high - low + 1;
    if (!cutLow && !cutHigh) {
        if (std::abs(seen - length) > slack) return std::nullopt;
        return OriginSpan{low, low};
    }
    if (seen > length + slack) return std::nullopt;
    if (cutLow && cutHigh) return OriginSpan{edgeHigh + 1 - length, edgeLow};
    if (cutLow) return OriginSpan{high + 1 - length, high + 1 - length};
    return OriginSpan{low, low};
}

// The viewer's picture on its X server: the viewer's window (the largest one shown there) holds the picture,
// at one to one, across its whole width and down to its bottom, under its menus and toolbar.
struct PictureCorner {
    int left = 0, top = 0;
};
std::optional<PictureCorner> viewerPicture(const std::string& display, int width, int height) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    std::optional<PictureCorner> corner;
    long largest = 0;
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
        const auto* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
            if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                geometry->width >= width && geometry->height >= height &&
                long(geometry->width) * geometry->height > largest) {
                largest = long(geometry->width) * geometry->height;
                corner = PictureCorner{geometry->x + (geometry->width - width) / 2,
                                       geometry->y + geometry->height - height};
            }
            std::free(attributes);
            std::free(geometry);
        }
        std::free(tree);
    }
    xcb_disconnect(c);
    return corner;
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

    // The host shows the device's own view: a virtual monitor of the viewer's picture's size, the desktop
    // moved onto it.
    std::filesystem::create_directories(folder / "host-run");
    ::chmod((folder / "host-run").c_str(), 0700);
    auto hostEnvironment = desktop->environment();
    hostEnvironment.insert(hostEnvironment.end(), {"QUORVANE_HOME=" + (folder / "host-home").string(),
                                                   "XDG_RUNTIME_DIR=" + (folder / "host-run").string(),
                                                   "QT_QPA_PLATFORM=offscreen", "DISPLAY="});
    const auto code = folder / "code", hostLog = folder / "host.log";
    ChildProcess host({QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test", "--write-pairing-code",
                       code.string(), "--devices-may", "everything", "--log", hostLog.string()},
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

    // The green window, gone along with the desktop onto the device's view, shows in the viewer's picture
    // unscaled. Where it stands there is the compositor's own choice: a window of this computer's 1024x768
    // moved onto a view of another size lands at the view's origin or centred on it (which one depends on how
    // far the compositor got when the monitors changed), and may then take the view's size where it stands,
    // reaching past the view's right and bottom edges. So on each axis the green seen is the window's own
    // length where it stands clear of the picture's edges, and no more than it where an edge cuts it off, and
    // that tells where the window's origin is.
    const auto windowSize = [&]() -> std::optional<std::pair<int, int>> {
        const auto said = readAll(record);
        std::optional<std::pair<int, int>> size;
        const std::regex sized(R"((shown|resized) (\d+) (\d+))");
        for (auto it = std::sregex_iterator(said.begin(), said.end(), sized); it != std::sregex_iterator();
             ++it)
            size = std::pair{std::stoi((*it)[2]), std::stoi((*it)[3])};
        return size;
    };
    std::smatch viewport;
    const auto viewerSaid = viewer.said();
    ASSERT_TRUE(std::regex_search(viewerSaid, viewport, std::regex(R"(viewport (\d+)x(\d+) px @1\.0x)")))
        << viewerSaid;
    const int viewWidth = std::stoi(viewport[1]), viewHeight = std::stoi(viewport[2]);
    const auto picture = viewerPicture(viewerX->display(), viewWidth, viewHeight);
    ASSERT_TRUE(picture) << "the viewer's window is not on its X server";
    std::optional<Box> box;
    std::optional<ScreenPicture> screen;
    std::optional<std::pair<int, int>> size;
    OriginSpan across, down; // where the window's origin may be, on the viewer's screen
    const bool whole = eventually(
        [&] {
            size = windowSize();
            screen = ScreenPicture::grab(viewerX->display());
            box = screen ? greenBox(*screen) : std::nullopt;
            if (!box || !size || windowSize() != size) return false;
            const auto a = windowOrigins(box->left, box->right, picture->left, picture->left + viewWidth - 1,
                                         size->first);
            const auto d = windowOrigins(box->top, box->bottom, picture->top, picture->top + viewHeight - 1,
                                         size->second);
            if (!a || !d) return false;
            // The window stands at the view's origin or centred on it (by the size it had before), so the
            // green seen is not the part of it below the viewer's fading "Connecting" cover.
            const auto standsAt = [&](int left, int top) {
                const auto holds = [](const OriginSpan& span, int at) {
                    return at >= span.first - 3 && at <= span.last + 3;
                };
                return holds(*a, picture->left + left) && holds(*d, picture->top + top);
            };
            if (!standsAt(0, 0) && !standsAt((viewWidth - 1024) / 2, (viewHeight - 768) / 2)) return false;
            across = *a;
            down = *d;
            // The cover gone: the picture's middle and its top are the window's own green.
            const auto middle = screen->at(box->left + box->width() / 2, box->top + box->height() / 2);
            const auto top = screen->at(box->left + box->width() / 2, box->top + box->height() / 10);
            return middle.g > 240 && top.g > 240;
        },
        30s);
    if (screen) keepPicture(asImage(*screen), "wayland-viewer.png");
    ASSERT_TRUE(whole) << (box ? std::to_string(box->width()) + "x" + std::to_string(box->height()) + " at " +
                                     std::to_string(box->left - picture->left) + "," +
                                     std::to_string(box->top - picture->top)
                               : std::string("no green"))
                       << " in the picture, the window "
                       << (size ? std::to_string(size->first) + "x" + std::to_string(size->second)
                                : std::string("of no size"))
                       << "\nthe window said:\n"
                       << readAll(record) << viewer.said() << hostSaid();

    // A click a quarter of the way into the green lands at that place of the window's own pixels, given where
    // the window stands; the window binds to the compositor's pointer a moment after the session starts, so
    // the click is made again until the window has one.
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
    const int clickedX = std::stoi(where[1]), clickedY = std::stoi(where[2]);
    EXPECT_TRUE(clickedX >= x - across.last - 8 && clickedX <= x - across.first + 8)
        << clickedX << " not within " << x - across.last << ".." << x - across.first << "\n"
        << said;
    EXPECT_TRUE(clickedY >= y - down.last - 8 && clickedY <= y - down.first + 8)
        << clickedY << " not within " << y - down.last << ".." << y - down.first << "\n"
        << said;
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
