// The session's display is the desktop, through both real programs: the viewer's window changes size and
// goes into full screen and back, and after every change a click at the picture's centre and corners puts
// the host's pointer at the same place of the host's display; the desktop (its panel and the host's tray
// icon included) lives on the display the viewer shows, and the host's own screens are put back after.

#include "ClientTests/EndToEnd/BothPrograms.hpp"
#include "Platform/Displays/DisplayServer.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/TrayWindows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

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

    std::optional<platform::DisplayInfo> virtualDisplay() const {
        const auto made = quorvane::testing::virtualDisplays(*hostDisplays);
        if (made.empty()) return std::nullopt;
        return made.front();
    }
};

// The marks at the virtual display's two corners, made again whenever it changes size.
class CornerMarks {
public:
    explicit CornerMarks(std::string display) : display_(std::move(display)) {}
    void place(const platform::DisplayInfo& d) {
        if (size_ == std::make_pair(d.width, d.height)) return;
        size_ = {d.width, d.height};
        topLeft_.reset();
        bottomRight_.reset();
        topLeft_ =
            std::make_unique<quorvane::testing::ColourWindow>(display_, d.x, d.y, mark, mark, 0xFF00FF);
        bottomRight_ = std::make_unique<quorvane::testing::ColourWindow>(
            display_, d.x + d.width - mark, d.y + d.height - mark, mark, mark, 0x00FFFF);
    }

private:
    static constexpr int mark = 24;
    std::string display_;
    std::pair<int, int> size_{0, 0};
    std::unique_ptr<quorvane::testing::ColourWindow> topLeft_, bottomRight_;
};

TEST(DesktopDisplayRoadDisplay, DISABLED_ClicksLandWhereThePictureShowsThemAfterEveryChangeOfTheViewersWindow) {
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
    ASSERT_TRUE(road.viewer->saw("phase: connected", 30s)) << road.viewer->said() << road.host->said();
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(
        eventually([&] { return (window = road.viewerDesk->topLevel("quorvane")).has_value(); }, 20s));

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
        ASSERT_TRUE(settled) << (shown ? describe(*shown) : std::string("no virtual display")) << "\n"
                             << (picture ? fmt::format("picture {},{} to {},{}", picture->left, picture->top,
                                                       picture->right, picture->bottom)
                                         : std::string("no picture found"))
                             << "\n"
                             << road.host->said();
        lastSize = {shown->width, shown->height};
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
    ASSERT_TRUE(road.viewer->saw("phase: connected", 30s)) << road.viewer->said() << road.host->said();

    // The panel and the tray's icon stand inside the display the viewer shows, and that display is the
    // primary one at the screen's origin; the host's own screen stands beside it.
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
            const auto panelWindow = road.hostDesk->find(road.hostDesk->root(), [&](xcb_window_t w) {
                return road.hostDesk->text(w, XCB_ATOM_WM_NAME) == "tint2" && road.hostDesk->viewable(w);
            });
            icon = road.hostDesk->trayIcon();
            panel = panelWindow ? road.hostDesk->rect(*panelWindow) : std::nullopt;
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
    for (const auto& d : road.hostDisplays->online())
        if (d.id != shown->id)
            EXPECT_TRUE(d.x >= shown->width || d.y >= shown->height)
                << "the host's own screen overlaps the desktop's display: " << describe(d);

    // And in the picture: the viewer's screen shows the panel's colour along the bottom of the picture, and
    // is kept for a person to look at.
    ASSERT_TRUE(panel && tray);
    CornerMarks marks(road.host->x().display());
    marks.place(*shown);
    std::optional<Box> picture;
    ASSERT_TRUE(eventually(
        [&] { return (picture = pictureOnViewer(road.viewerDesktop->display())).has_value(); }, 20s));
    const auto screen = quorvane::testing::ScreenPicture::grab(road.viewerDesktop->display());
    ASSERT_TRUE(screen);
    road::keepPicture(road::asImage(*screen), "desktop-display-viewer-1280x800.png");
    const auto panelShown =
        screen->at(picture->left + panel->x + panel->width / 2, picture->top + panel->y + panel->height / 2);
    // The panel's own background, #101820.
    EXPECT_TRUE(panelShown.r < 60 && panelShown.g < 60 && panelShown.b < 70)
        << panelShown.r << "," << panelShown.g << "," << panelShown.b;

    road.viewer->process().stop();
    EXPECT_TRUE(eventually([&] { return !road.virtualDisplay().has_value(); }, 20s)) << road.host->said();
    std::vector<platform::DisplayInfo> after;
    EXPECT_TRUE(eventually(
        [&] {
            after = road.hostDisplays->online();
            if (after.size() != before.size()) return false;
            for (std::size_t i = 0; i < after.size(); ++i)
                if (after[i].x != before[i].x || after[i].y != before[i].y ||
                    after[i].width != before[i].width || after[i].height != before[i].height ||
                    after[i].isMain != before[i].isMain)
                    return false;
            return true;
        },
        20s))
        << "before:\n"
        << describe(before) << "after:\n"
        << describe(after) << road.host->said();
}

} // namespace
} // namespace quorvane::client
