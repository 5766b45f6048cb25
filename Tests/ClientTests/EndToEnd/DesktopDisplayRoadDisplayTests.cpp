// The session's display is the desktop, through both real programs: the viewer's window changes size and
// goes into full screen and back, and after every change a click at the picture's centre and corners puts
// the host's pointer at the same place of the host's display, and the panel follows; a window filled from
// the viewer's menu takes exactly that display, and its corners are the hot ones. The desktop (its panel and
// the host's tray icon included) lives on the display the viewer shows, the picture shows it with nothing
// left over it, and the host's own screens are put back after.

#include "ClientTests/EndToEnd/BothPrograms.hpp"
#include "Platform/Displays/DisplayServer.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/TrayWindows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::Desktop;
using quorvane::testing::eventually;
using quorvane::testing::XDesk;
using quorvane::testing::XServer;
using road::HostSide;
using road::Viewer;

struct Box {
    int left = 0, top = 0, right = -1, bottom = -1;
    bool empty() const { return right < left || bottom < top; }
    void add(int x, int y) {
        if (empty()) {
            left = right = x;
            top = bottom = y;
            return;
        }
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
};

bool isMagenta(const quorvane::testing::Rgb& c) {
    return c.r > 190 && c.g < 70 && c.b > 190;
}
bool isCyan(const quorvane::testing::Rgb& c) {
    return c.r < 70 && c.g > 190 && c.b > 190;
}

// Where the viewer shows the host's display: the box from the magenta mark at the display's top-left
// corner to the cyan mark at its bottom-right one, in the viewer's screen.
std::optional<Box> pictureOnViewer(const std::string& viewerDisplay) {
    const auto screen = quorvane::testing::ScreenPicture::grab(viewerDisplay);
    if (!screen) return std::nullopt;
    Box magenta, cyan;
    for (int y = 0; y < screen->height; ++y)
        for (int x = 0; x < screen->width; ++x) {
            const auto c = screen->at(x, y);
            if (isMagenta(c)) magenta.add(x, y);
            if (isCyan(c)) cyan.add(x, y);
        }
    if (magenta.empty() || cyan.empty()) return std::nullopt;
    return Box{magenta.left, magenta.top, cyan.right, cyan.bottom};
}

// Presses and lets go of a key on an X server, found by its keysym in the server's keyboard map.
void pressKey(const std::string& display, xcb_keysym_t keysym) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_keycode_t code = 0;
    if (auto* map = xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(count)), nullptr)) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        for (int k = 0; k < count && !code; ++k)
            for (int i = 0; i < map->keysyms_per_keycode && !code; ++i)
                if (syms[k * map->keysyms_per_keycode + i] == keysym)
                    code = xcb_keycode_t(setup->min_keycode + k);
        std::free(map);
    }
    if (code) {
        xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// Asks the window manager to bring a top-level window to the front, as clicking it would.
void bringToFront(const std::string& display, xcb_window_t window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::string name = "_NET_ACTIVE_WINDOW";
    auto* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr);
    if (atom) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom->atom;
        event.data.data32[0] = 2; // from a pager: the window manager does as asked
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
        std::free(atom);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// How far the viewer's picture is from the host's display, pixel by pixel: the mean over the picture of the
// largest difference of a colour channel: about 2.7 for the same desktop after encoding, more with anything
// drawn over the picture.
double meanDifference(const quorvane::testing::ScreenPicture& viewer, const Box& picture,
                      const quorvane::testing::ScreenPicture& host, const platform::DisplayInfo& shown) {
    const int w = std::min(picture.right - picture.left + 1, shown.width);
    const int h = std::min(picture.bottom - picture.top + 1, shown.height);
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto a = viewer.at(picture.left + x, picture.top + y);
            const auto b = host.at(shown.x + x, shown.y + y);
            sum += std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
        }
    return w > 0 && h > 0 ? sum / (double(w) * double(h)) : 255;
}

std::string describe(const platform::DisplayInfo& d) {
    std::ostringstream out;
    out << d.id << " at " << d.x << "," << d.y << " " << d.width << "x" << d.height
        << (d.isMain ? " main" : "");
    return out.str();
}

std::string describe(const std::vector<platform::DisplayInfo>& all) {
    std::string text;
    for (const auto& d : all)
        text += describe(d) + "\n";
    return text;
}

// Both programs: the host on the desktop `make run` starts (Xorg with the dummy driver, a panel with a
// tray), the viewer on a desktop of its own with a window manager, as a user's.
struct Road {
    quorvane::testing::TempFolder folder;
    std::unique_ptr<HostSide> host;
    std::unique_ptr<Desktop> viewerDesktop;
    std::shared_ptr<platform::DisplayServer> hostDisplays;
    std::unique_ptr<XDesk> hostDesk, viewerDesk;
    std::unique_ptr<Viewer> viewer;

    // False (with the reason in `why`) where the servers are not installed.
    bool start(int viewerWidth, int viewerHeight, std::string& why) {
        if (!road::programsBuilt()) {
            why = "the programs are not built";
            return false;
        }
        if (!XServer::installed(XServer::Kind::xorgDummy)) {
            why = "needs Xorg with the dummy driver";
            return false;
        }
        auto hostX = Desktop::start({.xorg = true, .width = 1920, .height = 1080, .bare = false});
        viewerDesktop =
            Desktop::start({.xorg = false, .width = viewerWidth, .height = viewerHeight, .bare = true});
        if (!hostX || !viewerDesktop) {
            why = "needs Xvfb and a panel (tint2)";
            return false;
        }
        host = std::make_unique<HostSide>(std::move(hostX), folder / "host");
        hostDisplays = platform::openXDisplayServer(host->x().display());
        hostDesk = XDesk::open(host->x().display());
        viewerDesk = XDesk::open(viewerDesktop->display());
        return true;
    }

    // The panel (tint2) of the host's desktop, where it stands.
    std::optional<quorvane::testing::ScreenRect> panel() const {
        const auto window = hostDesk->find(hostDesk->root(), [&](xcb_window_t w) {
            return hostDesk->text(w, XCB_ATOM_WM_NAME) == "tint2" && hostDesk->viewable(w);
        });
        return window ? hostDesk->rect(*window) : std::nullopt;
    }

    std::optional<platform::DisplayInfo> virtualDisplay() const {
        const auto made = quorvane::testing::virtualDisplays(*hostDisplays);
        if (made.empty()) return std::nullopt;
        return made.front();
    }
};

// Keeps both screens for a person to look at.
void keepBoth(const Road& road, const std::string& name) {
    if (const auto viewer = quorvane::testing::ScreenPicture::grab(road.viewerDesktop->display()))
        road::keepPicture(road::asImage(*viewer), name + "-viewer.png");
    if (const auto host = quorvane::testing::ScreenPicture::grab(road.host->x().display()))
        road::keepPicture(road::asImage(*host), name + "-host.png");
}

// The marks at the virtual display's two corners, made again whenever it moves or changes size (the host
// makes the display beside its own screen and then moves it to the origin).
class CornerMarks {
public:
    explicit CornerMarks(std::string display) : display_(std::move(display)) {}
    void place(const platform::DisplayInfo& d) {
        const std::array<int, 4> where{d.x, d.y, d.width, d.height};
        if (where_ == where) {
            // The panel keeps itself above other windows and is stacked again as it follows the display,
            // over the bottom mark: the marks go back on top.
            raise();
            return;
        }
        where_ = where;
        topLeft_.reset();
        bottomRight_.reset();
        topLeft_ =
            std::make_unique<quorvane::testing::ColourWindow>(display_, d.x, d.y, mark, mark, 0xFF00FF);
        bottomRight_ = std::make_unique<quorvane::testing::ColourWindow>(
            display_, d.x + d.width - mark, d.y + d.height - mark, mark, mark, 0x00FFFF);
    }

private:
    void raise() {
        xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        for (const auto* w : {topLeft_.get(), bottomRight_.get()})
            if (w) xcb_configure_window(c, w->id(), XCB_CONFIG_WINDOW_STACK_MODE, &above);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
    }

    static constexpr int mark = 24;
    std::string display_;
    std::array<int, 4> where_{};
    std::unique_ptr<quorvane::testing::ColourWindow> topLeft_, bottomRight_;
};

// Up presses that reach "Fill the Window Under the Pointer" from the end of the Session menu. The host here
// has no session manager, so the menu's last item, Lock, is off with its reason under it, and the keys pass
// over both: Put Filled Windows Back, then the fill.
constexpr int fillFromTheEnd = 2;

TEST(DesktopDisplayRoadDisplay, ClicksLandWhereThePictureShowsThemAfterEveryChangeOfTheViewersWindow) {
    Road road;
    std::string why;
    if (!road.start(2560, 1600, why)) {
        if (why == "the programs are not built") FAIL() << why;
        GTEST_SKIP() << why;
    }
    // The host's top-left corner shows the desktop; the viewer takes hot corners.
    std::filesystem::create_directories(road.folder / "host/host-home/.config/quorvane");
    std::ofstream(road.folder / "host/host-home/.config/quorvane/dock-scratch.json")
        << R"({"wvous-tl-corner": 4})";
    std::filesystem::create_directories(road.folder / "viewer/viewer-home/.config/quorvane");
    std::ofstream(road.folder / "viewer/viewer-home/.config/quorvane/app.quorvane.client.scratch.json")
        << R"({"hotCorners": true})";
    ASSERT_TRUE(road.host->start({"--grace", "0"})) << road.host->said();
    road.viewer = std::make_unique<Viewer>(road.viewerDesktop->display(), nullptr, road.folder / "viewer",
                                           std::vector<std::string>{"--pair", road.host->codeText(),
                                                                    "--connect", road.host->name(),
                                                                    "--audio-silent", "--seconds", "120"});
    ASSERT_TRUE(road.viewer->saw("phase: connected", 90s)) << road.viewer->said() << road.host->said();
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(
        eventually([&] { return (window = road.viewerDesk->topLevel("quorvane")).has_value(); }, 20s));
    // The viewer's desktop has windows of its own, and one opened without a user's click may open under them.
    bringToFront(road.viewerDesktop->display(), *window);

    CornerMarks marks(road.host->x().display());
    std::pair<int, int> lastSize{0, 0};
    // After a change: the host's display has taken a new size, the viewer shows it whole and 1:1, and then a
    // click at the centre and at each corner of the picture puts the host's pointer there.
    auto checkAfter = [&](const std::string& change) {
        SCOPED_TRACE(change);
        std::optional<platform::DisplayInfo> shown;
        std::optional<Box> picture;
        const bool settled = eventually(
            [&] {
                shown = road.virtualDisplay();
                if (!shown || std::make_pair(shown->width, shown->height) == lastSize) return false;
                marks.place(*shown);
                picture = pictureOnViewer(road.viewerDesktop->display());
                return picture && std::abs(picture->right - picture->left + 1 - shown->width) <= 1 &&
                       std::abs(picture->bottom - picture->top + 1 - shown->height) <= 1;
            },
            30s);
        if (!settled) keepBoth(road, "desktop-display-unsettled");
        ASSERT_TRUE(settled) << (shown ? describe(*shown) : std::string("no virtual display")) << "\n"
                             << (picture ? fmt::format("picture {},{} to {},{}", picture->left, picture->top,
                                                       picture->right, picture->bottom)
                                         : std::string("no picture found"))
                             << "\n"
                             << road.host->said();
        lastSize = {shown->width, shown->height};
        // The panel follows the display through each change: along its bottom edge, within it.
        std::optional<quorvane::testing::ScreenRect> panel;
        EXPECT_TRUE(eventually(
            [&] {
                panel = road.panel();
                return panel && panel->x >= shown->x && panel->x + panel->width <= shown->x + shown->width &&
                       panel->y + panel->height == shown->y + shown->height;
            },
            20s))
            << (panel ? fmt::format("panel at {},{} {}x{}", panel->x, panel->y, panel->width, panel->height)
                      : std::string("no panel"))
            << " on " << describe(*shown);
        const int w = shown->width, h = shown->height;
        // Spots of the picture, as fractions of it, and where they are on the host's display. The centre
        // comes last, so that the host's cursor rests away from the corner marks for the next look at the
        // picture.
        const std::vector<std::pair<double, double>> spots{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 0.5}};
        for (const auto& [fx, fy] : spots) {
            const int vx = picture->left + int(std::lround(fx * (w - 1)));
            const int vy = picture->top + int(std::lround(fy * (h - 1)));
            const int hx = shown->x + int(std::lround(fx * (w - 1)));
            const int hy = shown->y + int(std::lround(fy * (h - 1)));
            // From somewhere else first, so that the click's own move is the one that reaches the host.
            road.viewerDesk->moveTo(picture->left + w / 3, picture->top + h / 3);
            road.viewerDesk->click(vx, vy);
            std::optional<std::pair<int, int>> at;
            const bool landed = eventually(
                [&] {
                    at = road.hostDesk->pointer();
                    return at && std::abs(at->first - hx) <= 2 && std::abs(at->second - hy) <= 2;
                },
                10s);
            EXPECT_TRUE(landed) << "clicked the picture at " << fx << "," << fy << " (" << vx << "," << vy
                                << " on the viewer's screen): the host's pointer is at "
                                << (at ? std::to_string(at->first) + "," + std::to_string(at->second)
                                       : std::string("?"))
                                << ", not near " << hx << "," << hy << " on " << describe(*shown);
        }
    };

    checkAfter("connected");
    road.viewerDesk->resize(*window, 1600, 1000);
    checkAfter("the window resized to 1600x1000");
    road.viewerDesk->resize(*window, 1200, 900);
    checkAfter("the window resized to 1200x900");
    road.viewerDesk->resize(*window, 2200, 1300);
    checkAfter("the window resized to 2200x1300");
    road.viewerDesk->setFullScreen(*window, true);
    checkAfter("full screen");
    road.viewerDesk->setFullScreen(*window, false);
    checkAfter("out of full screen");

    // Fill: a window of the host's desktop under the device's pointer, filled from the viewer's Session menu,
    // goes into full screen on the session's display and takes exactly that display, not the host's own
    // screen beside it.
    {
        const auto shown = road.virtualDisplay();
        const auto picture = pictureOnViewer(road.viewerDesktop->display());
        ASSERT_TRUE(shown && picture);
        quorvane::testing::ColourWindow app(road.host->x().display(), shown->x + 300, shown->y + 200, 400,
                                            300, 0x2060C0, true);
        std::optional<quorvane::testing::ScreenRect> at;
        ASSERT_TRUE(
            eventually([&] { return (at = road.hostDesk->rect(app.id())) && at->width == 400; }, 10s));
        const int cx = at->x + at->width / 2 - shown->x, cy = at->y + at->height / 2 - shown->y;
        road.viewerDesk->moveTo(picture->left + cx, picture->top + cy);
        ASSERT_TRUE(eventually(
            [&] {
                const auto p = road.hostDesk->pointer();
                return p && std::abs(p->first - (shown->x + cx)) <= 2 &&
                       std::abs(p->second - (shown->y + cy)) <= 2;
            },
            10s));
        // The Session menu, opened from the menu bar; from its end, the item above "Put Filled Windows Back"
        // and "Lock Computer".
        const auto client = road.viewerDesk->rect(*window);
        ASSERT_TRUE(client);
        road.viewerDesk->click(client->x + 67, client->y + 10);
        // The keys go to the menu once it shows (before, they would go to the host).
        ASSERT_TRUE(eventually(
            [&] {
                return road.viewerDesk
                    ->find(road.viewerDesk->root(),
                           [&](xcb_window_t w) {
                               const auto r = road.viewerDesk->rect(w);
                               return w != *window && road.viewerDesk->viewable(w) && r && r->height > 300 &&
                                      road.viewerDesk->text(w, XCB_ATOM_WM_CLASS).find("quorvane") !=
                                          std::string::npos;
                           })
                    .has_value();
            },
            10s))
            << "the Session menu did not open";
        for (int i = 0; i < fillFromTheEnd; ++i)
            pressKey(road.viewerDesktop->display(), 0xff52 /* Up */);
        keepBoth(road, "desktop-display-session-menu");
        pressKey(road.viewerDesktop->display(), 0xff0d /* Return */);
        const bool filled = eventually(
            [&] {
                at = road.hostDesk->rect(app.id());
                return road.host->said().find("window fill at the pointer: fullScreen") !=
                           std::string::npos &&
                       at && at->x == shown->x && at->y == shown->y && at->width == shown->width &&
                       at->height == shown->height;
            },
            20s);
        keepBoth(road, "desktop-display-filled");
        EXPECT_TRUE(filled) << (at ? fmt::format("the window is at {},{} {}x{}", at->x, at->y, at->width,
                                                 at->height)
                                   : std::string("no window"))
                            << ", the display is " << describe(*shown) << "\n"
                            << describe(road.hostDisplays->online()) << road.host->said();
    }

    // The corners of the display the desktop lives on are the hot corners: resting in the picture's top-left
    // corner shows the desktop.
    const auto picture = pictureOnViewer(road.viewerDesktop->display());
    ASSERT_TRUE(picture);
    road.viewerDesk->moveTo(picture->left, picture->top);
    EXPECT_TRUE(eventually(
        [&] { return road.host->said().find("hot corner tl: showDesktop") != std::string::npos; }, 10s))
        << road.host->said();
    road.viewer->process().stop();
}

// A viewer's window of 1280x800: the desktop's panel and the host's tray icon are on the display the viewer
// shows, and in its picture; when the session ends the host's own screen is back as it was.
TEST(DesktopDisplayRoadDisplay, TheDesktopWithItsPanelAndTrayLivesOnTheViewersDisplayAndIsPutBackAfter) {
    Road road;
    std::string why;
    if (!road.start(1280, 800, why)) {
        if (why == "the programs are not built") FAIL() << why;
        GTEST_SKIP() << why;
    }
    const auto before = road.hostDisplays->online();
    ASSERT_TRUE(road.host->start({"--grace", "0"})) << road.host->said();
    std::optional<xcb_window_t> icon;
    ASSERT_TRUE(eventually([&] { return (icon = road.hostDesk->trayIcon()).has_value(); }, 20s))
        << road.host->said();

    road.viewer = std::make_unique<Viewer>(road.viewerDesktop->display(), nullptr, road.folder / "viewer",
                                           std::vector<std::string>{"--pair", road.host->codeText(),
                                                                    "--connect", road.host->name(),
                                                                    "--audio-silent", "--seconds", "120"});
    ASSERT_TRUE(road.viewer->saw("phase: connected", 90s)) << road.viewer->said() << road.host->said();

    // The panel and the tray's icon stand inside the display the viewer shows, and that display is the
    // primary one at the screen's origin; the host's own screen mirrors it.
    std::optional<platform::DisplayInfo> shown;
    std::optional<quorvane::testing::ScreenRect> panel, tray;
    auto inside = [&](const quorvane::testing::ScreenRect& r) {
        return r.x >= shown->x && r.y >= shown->y && r.x + r.width <= shown->x + shown->width &&
               r.y + r.height <= shown->y + shown->height;
    };
    const bool onIt = eventually(
        [&] {
            shown = road.virtualDisplay();
            if (!shown) return false;
            icon = road.hostDesk->trayIcon();
            panel = road.panel();
            tray = icon ? road.hostDesk->rect(*icon) : std::nullopt;
            return shown->isMain && shown->x == 0 && shown->y == 0 && panel && tray && inside(*panel) &&
                   inside(*tray) && panel->y + panel->height == shown->height;
        },
        30s);
    EXPECT_TRUE(onIt) << describe(road.hostDisplays->online())
                      << (panel ? fmt::format("panel at {},{} {}x{}\n", panel->x, panel->y, panel->width,
                                              panel->height)
                                : std::string("no panel\n"))
                      << (tray ? fmt::format("icon at {},{}\n", tray->x, tray->y) : std::string("no icon\n"))
                      << road.host->said();
    ASSERT_TRUE(shown);
    // The host's own screen mirrors that display, at its place and of its size.
    for (const auto& d : road.hostDisplays->online())
        if (d.id != shown->id) {
            EXPECT_TRUE(d.mirrorOf == shown->id && d.x == shown->x && d.y == shown->y &&
                        d.width == shown->width && d.height == shown->height)
                << "the host's own screen does not mirror the desktop's display: " << describe(d);
        }

    // And in the picture: the viewer's screen shows the panel's colour along the bottom of the picture, and
    // is kept for a person to look at.
    ASSERT_TRUE(panel && tray);
    CornerMarks marks(road.host->x().display());
    marks.place(*shown);
    // The viewer's picture is the host's display as it stands: no connecting cover is left over it once the
    // picture shows (it fades out in a third of a second). The viewer's desktop has windows of its own: its
    // window is brought in front of them first.
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(
        eventually([&] { return (window = road.viewerDesk->topLevel("quorvane")).has_value(); }, 20s));
    bringToFront(road.viewerDesktop->display(), *window);
    std::optional<Box> picture;
    std::optional<quorvane::testing::ScreenPicture> screen;
    double difference = 255;
    const bool same = eventually(
        [&] {
            picture = pictureOnViewer(road.viewerDesktop->display());
            const auto hostScreen = quorvane::testing::ScreenPicture::grab(road.host->x().display());
            screen = quorvane::testing::ScreenPicture::grab(road.viewerDesktop->display());
            if (!picture || !hostScreen || !screen) return false;
            difference = meanDifference(*screen, *picture, *hostScreen, *shown);
            return difference < 4;
        },
        20s);
    if (screen) road::keepPicture(road::asImage(*screen), "desktop-display-viewer-1280x800.png");
    ASSERT_TRUE(picture && screen);
    EXPECT_TRUE(same) << "the viewer's picture differs from the host's display by " << difference
                      << " on average";
    const auto panelShown =
        screen->at(picture->left + panel->x + panel->width / 2, picture->top + panel->y + panel->height / 2);
    // The panel's own background, #101820.
    EXPECT_TRUE(panelShown.r < 60 && panelShown.g < 60 && panelShown.b < 70)
        << panelShown.r << "," << panelShown.g << "," << panelShown.b;

    road.viewer->process().stop();
    EXPECT_TRUE(eventually([&] { return !road.virtualDisplay().has_value(); }, 20s)) << road.host->said();
    std::vector<platform::DisplayInfo> after;
    const auto putBack = [&] {
        after = road.hostDisplays->online();
        if (after.size() != before.size()) return false;
        for (std::size_t i = 0; i < after.size(); ++i)
            if (after[i].x != before[i].x || after[i].y != before[i].y || after[i].width != before[i].width ||
                after[i].height != before[i].height || after[i].isMain != before[i].isMain)
                return false;
        return true;
    };
    EXPECT_TRUE(eventually(putBack, 20s)) << "before:\n"
                                          << describe(before) << "after:\n"
                                          << describe(after) << road.host->said();

    // A host killed in the middle of a session puts nothing back itself; its next start does, from the
    // record it wrote before it moved the host's screen, and turns off the display the killed one left on.
    road.host->kill();
    ASSERT_TRUE(road.host->start({"--grace", "0"})) << road.host->said();
    road.viewer = std::make_unique<Viewer>(
        road.viewerDesktop->display(), nullptr, road.folder / "viewer-again",
        std::vector<std::string>{"--pair", road.host->codeText(), "--connect", road.host->name(),
                                 "--audio-silent", "--seconds", "120"});
    ASSERT_TRUE(road.viewer->saw("phase: connected", 90s)) << road.viewer->said() << road.host->said();
    ASSERT_TRUE(eventually(
        [&] {
            const auto made = road.virtualDisplay();
            return made && made->isMain && made->x == 0 && made->y == 0 && !putBack();
        },
        30s))
        << describe(road.hostDisplays->online()) << road.host->said();
    road.host->kill();
    EXPECT_TRUE(road.virtualDisplay().has_value()) << "the X server keeps a killed host's display";
    road.viewer->process().stop();
    ASSERT_TRUE(road.host->start({"--grace", "0"})) << road.host->said();
    EXPECT_TRUE(eventually([&] { return !road.virtualDisplay().has_value() && putBack(); }, 20s))
        << "before:\n"
        << describe(before) << "after the next start:\n"
        << describe(after) << road.host->said();
    EXPECT_NE(road.host->said().find("recovery: displays differ from before the last session; restoring"),
              std::string::npos)
        << road.host->said();
}

} // namespace
} // namespace quorvane::client
