// The host program on the desktop `make run` starts, as a user meets it: with a panel whose tray takes the
// host's icon, and bare, without a tray. Clicks go through the X server as a user's would.

#include "Support/DesktopWindows.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"
#include "Support/TrayWindows.hpp"

#include <QImage>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::Desktop;
using quorvane::testing::eventually;
using quorvane::testing::readAll;
using quorvane::testing::XDesk;

// The panel's window title, as the host's windows carry it.
constexpr const char* panelTitle = "Quorvane Host";

// The host program on a desktop, with a home and runtime folder of its own (shared by its later starts).
class TrayHost {
public:
    TrayHost(const Desktop& desktop, const std::filesystem::path& folder)
        : desktop_(desktop), folder_(folder) {
        std::filesystem::create_directories(folder_ / "run");
        ::chmod((folder_ / "run").c_str(), 0700);
    }
    std::vector<std::string> environment() const {
        auto env = desktop_.environment();
        env.insert(env.end(),
                   {"DISPLAY=" + desktop_.display(), "QUORVANE_HOME=" + (folder_ / "home").string(),
                    "XDG_RUNTIME_DIR=" + (folder_ / "run").string(), "QT_QPA_PLATFORM=xcb"});
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }
    // More of the environment, for every later start.
    std::vector<std::string> more;
    // A start of the program; `tag` names its log and output.
    std::unique_ptr<ChildProcess> start(const std::string& tag, std::vector<std::string> more = {}) const {
        std::vector<std::string> argv{QUORVANE_HOST_PROGRAM, "--scratch", "--log", log(tag).string()};
        argv.insert(argv.end(), more.begin(), more.end());
        return std::make_unique<ChildProcess>(argv, environment(), std::nullopt,
                                              (folder_ / (tag + ".out")).string());
    }
    std::filesystem::path log(const std::string& tag) const { return folder_ / (tag + ".log"); }
    std::string said(const std::string& tag) const {
        return readAll(log(tag)) + readAll(folder_ / (tag + ".out"));
    }

private:
    const Desktop& desktop_;
    std::filesystem::path folder_;
};

// The whole screen as a picture under the build folder's screens/host-tray.
void keepScreen(const std::string& display, const std::string& name) {
    const auto screen = quorvane::testing::ScreenPicture::grab(display);
    if (!screen) return;
    QImage image(screen->width, screen->height, QImage::Format_RGB32);
    for (int y = 0; y < screen->height; ++y)
        std::memcpy(image.scanLine(y), screen->pixels.data() + std::size_t(y) * std::size_t(screen->width),
                    std::size_t(screen->width) * 4);
    const auto folder = std::filesystem::current_path() / "screens" / "host-tray";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / name).string()), "PNG");
}

// A dark desktop as Qt reads one without a theme plug-in: a KDE session's colours (Breeze Dark) in its own
// settings folder. The host's windows then get a dark palette, as on a dark Plasma desktop.
std::vector<std::string> darkDesktop(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "config");
    std::ofstream(folder / "config" / "kdeglobals") << "[Colors:Window]\nBackgroundNormal=32,35,38\n"
                                                       "ForegroundNormal=252,252,252\n"
                                                       "[Colors:View]\nBackgroundNormal=27,30,32\n"
                                                       "ForegroundNormal=252,252,252\n"
                                                       "ForegroundInactive=161,169,177\n"
                                                       "[Colors:Button]\nBackgroundNormal=41,44,48\n"
                                                       "ForegroundNormal=252,252,252\n"
                                                       "[Colors:Selection]\nBackgroundNormal=61,174,233\n"
                                                       "ForegroundNormal=255,255,255\n"
                                                       "[Colors:Tooltip]\nBackgroundNormal=41,44,48\n"
                                                       "ForegroundNormal=252,252,252\n";
    return {"XDG_CONFIG_HOME=" + (folder / "config").string(), "XDG_CURRENT_DESKTOP=KDE",
            "KDE_SESSION_VERSION=5"};
}

// The mean lightness (0-255) of a part of the screen.
int lightness(const quorvane::testing::ScreenPicture& screen, const quorvane::testing::ScreenRect& r) {
    long long sum = 0, count = 0;
    for (int y = std::max(0, r.y); y < std::min(screen.height, r.y + r.height); y += 2)
        for (int x = std::max(0, r.x); x < std::min(screen.width, r.x + r.width); x += 2) {
            const auto pixel = screen.pixels[std::size_t(y) * std::size_t(screen.width) + std::size_t(x)];
            sum += (((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff)) / 3;
            ++count;
        }
    return count ? int(sum / count) : 0;
}

bool programBuilt() {
    return std::filesystem::exists(QUORVANE_HOST_PROGRAM);
}

// On the desktop with a panel the icon sits in its tray and the panel does not open by itself; a click on
// the icon opens it just above the icon (the tray is at the bottom), and a click elsewhere closes it, as a
// menu does.
TEST(HostTrayDisplay, TheIconSitsInTheTrayAndAClickOpensThePanelThereAndAClickElsewhereClosesIt) {
    if (!programBuilt()) FAIL() << "the host program is not built";
    const auto desktop = Desktop::start({.xorg = false, .width = 1280, .height = 720, .bare = false});
    if (!desktop) GTEST_SKIP() << "Xvfb or tint2 is not installed here";
    quorvane::testing::TempFolder folder;
    TrayHost host(*desktop, folder.path());
    const auto program = host.start("host");
    ASSERT_TRUE(eventually([&] { return host.said("host").find("listening on") != std::string::npos; }, 30s))
        << host.said("host") << desktop->said();
    auto x = XDesk::open(desktop->display());
    ASSERT_TRUE(x);

    std::optional<xcb_window_t> icon;
    ASSERT_TRUE(eventually([&] { return (icon = x->trayIcon()).has_value(); }, 10s))
        << "no icon of the host in the panel's tray\n"
        << host.said("host") << desktop->said();
    const auto spot = x->rect(*icon);
    ASSERT_TRUE(spot);
    EXPECT_EQ(host.said("host").find("no system tray"), std::string::npos);
    // Nothing of the host's opens by itself.
    EXPECT_FALSE(x->shownWindow(panelTitle));

    x->click(spot->centreX(), spot->centreY());
    std::optional<xcb_window_t> panel;
    ASSERT_TRUE(eventually([&] { return (panel = x->shownWindow(panelTitle)).has_value(); }, 10s))
        << host.said("host");
    // Just above the icon, wholly on the screen, reaching over the icon's column. The panel takes its height
    // once its rows are measured, a turn of the host's loop after it opened, and its place with it: on a busy
    // machine the window manager may show the one before the other, so the place is waited for.
    std::optional<quorvane::testing::ScreenRect> placed;
    EXPECT_TRUE(eventually(
        [&] {
            placed = x->rect(*panel);
            return placed && placed->y + placed->height <= spot->y;
        },
        10s))
        << (placed ? std::to_string(placed->y) + " " + std::to_string(placed->height) : std::string("no place"));
    ASSERT_TRUE(placed);
    EXPECT_GE(placed->y + placed->height, spot->y - 40);
    EXPECT_GE(placed->x + placed->width, spot->centreX());
    EXPECT_LE(placed->x + placed->width, 1280);
    keepScreen(desktop->display(), "tray-panel-open.png");

    x->click(300, 300);
    EXPECT_TRUE(eventually([&] { return !x->shownWindow(panelTitle); }, 10s))
        << "a click elsewhere closes it";
    // Clicked again it opens again; a second click on the icon closes it.
    x->click(spot->centreX(), spot->centreY());
    EXPECT_TRUE(eventually([&] { return x->shownWindow(panelTitle).has_value(); }, 10s));
    x->click(spot->centreX(), spot->centreY());
    EXPECT_TRUE(eventually([&] { return !x->shownWindow(panelTitle); }, 10s));
    EXPECT_TRUE(program->running()) << host.said("host");
}

// On a bare desktop (no tray) the host says so once, opens nothing by itself, and a second start of the
// program, or one with --show, opens the running copy's panel and quits.
TEST(HostTrayDisplay, WithoutATrayASecondStartOpensTheRunningCopysPanel) {
    if (!programBuilt()) FAIL() << "the host program is not built";
    const auto desktop = Desktop::start({.xorg = false, .width = 1280, .height = 720, .bare = true});
    if (!desktop) GTEST_SKIP() << "Xvfb is not installed here";
    quorvane::testing::TempFolder folder;
    TrayHost host(*desktop, folder.path());
    const auto program = host.start("host");
    ASSERT_TRUE(eventually([&] { return host.said("host").find("listening on") != std::string::npos; }, 30s))
        << host.said("host") << desktop->said();
    const std::string noTray = "tray: this desktop has no system tray";
    // In the log once, and on the terminal.
    EXPECT_EQ(quorvane::testing::occurrences(readAll(host.log("host")), noTray), 1u) << host.said("host");
    EXPECT_NE(readAll(folder.path() / "host.out").find(noTray), std::string::npos);
    auto x = XDesk::open(desktop->display());
    ASSERT_TRUE(x);
    EXPECT_FALSE(x->shownWindow(panelTitle));

    for (const auto& more : {std::vector<std::string>{}, std::vector<std::string>{"--show"}}) {
        const std::string tag = more.empty() ? "second" : "show";
        const auto later = host.start(tag, more);
        EXPECT_EQ(later->waitForExit(20s), 0) << host.said(tag);
        EXPECT_NE(host.said(tag).find("the running copy opens its panel"), std::string::npos)
            << host.said(tag);
        // A copy that quits at once tries no encoder first; the serving one has. It says nothing but that it
        // hands over: what this computer lacks (no session bus, no sound server, no tray...) the serving copy
        // said at its start, and the later one connects to none of it.
        EXPECT_EQ(host.said(tag).find("encoders: "), std::string::npos) << host.said(tag);
        std::istringstream lines(readAll(folder.path() / (tag + ".out")));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                EXPECT_TRUE(
                    line.ends_with("== another copy of Quorvane Host is already running; this one quits") ||
                    line.ends_with("the running copy opens its panel"))
                    << "a later start said: " << line;
        std::optional<xcb_window_t> panel;
        ASSERT_TRUE(eventually([&] { return (panel = x->shownWindow(panelTitle)).has_value(); }, 10s))
            << tag << "\n"
            << host.said("host");
        const auto placed = x->rect(*panel);
        ASSERT_TRUE(placed);
        // Where trays usually are: the top-right corner.
        EXPECT_GT(placed->x, 1280 / 2);
        EXPECT_LT(placed->y, 720 / 2);
        if (more.empty()) keepScreen(desktop->display(), "no-tray-panel-open.png");
        x->click(300, 400);
        EXPECT_TRUE(eventually([&] { return !x->shownWindow(panelTitle); }, 10s)) << tag;
    }
    EXPECT_TRUE(program->running()) << host.said("host");
    EXPECT_NE(host.said("host").find("encoders: "), std::string::npos) << host.said("host");
    EXPECT_EQ(quorvane::testing::occurrences(readAll(host.log("host")), "panel: opened for a later start"),
              2u);
}

// On a bare desktop the set-up guide's Done leaves the host on the screen: its panel opens where a later
// start opens it, saying how to open it again (nothing of the host showed after Done before).
TEST(HostTrayDisplay, WithoutATrayTheGuidesDoneOpensThePanel) {
    if (!programBuilt()) FAIL() << "the host program is not built";
    const auto desktop = Desktop::start({.xorg = false, .width = 1280, .height = 720, .bare = true});
    if (!desktop) GTEST_SKIP() << "Xvfb is not installed here";
    quorvane::testing::TempFolder folder;
    TrayHost host(*desktop, folder.path());
    const auto program = host.start("host", {"--show-guide"});
    auto x = XDesk::open(desktop->display());
    ASSERT_TRUE(x);
    std::optional<xcb_window_t> guide;
    ASSERT_TRUE(eventually([&] { return (guide = x->shownWindow("Set Up Quorvane Host")).has_value(); }, 30s))
        << host.said("host") << desktop->said();
    // Grown to hold its steps, in the top-right corner.
    std::optional<quorvane::testing::ScreenRect> placed;
    ASSERT_TRUE(eventually(
        [&] {
            placed = x->rect(*guide);
            return placed && placed->height > 400 && placed->x > 1280 / 2;
        },
        30s))
        << host.said("host");
    EXPECT_FALSE(x->shownWindow(panelTitle));
    // Done is the last button of the row at the foot, inside the window's margin of 20.
    x->click(placed->x + placed->width - 58, placed->y + placed->height - 31);
    ASSERT_TRUE(eventually([&] { return !x->shownWindow("Set Up Quorvane Host"); }, 10s))
        << host.said("host");
    std::optional<xcb_window_t> panel;
    ASSERT_TRUE(eventually([&] { return (panel = x->shownWindow(panelTitle)).has_value(); }, 10s))
        << host.said("host");
    EXPECT_NE(host.said("host").find("panel: opened as the set-up guide closed (this desktop has no tray)"),
              std::string::npos)
        << host.said("host");
    keepScreen(desktop->display(), "no-tray-guide-done.png");
    EXPECT_TRUE(program->running()) << host.said("host");
}

// A first run as a user meets it, light and dark, on the desktop with a panel and on a bare one: the set-up
// guide opens by itself where the panel opens, wholly on the screen and clear of the panel; then the panel
// opens (from the tray, or by a second start without one). The whole screen is kept each time.
TEST(HostTrayDisplay, TheFirstRunsGuideAndThePanelOnEachDesktopLightAndDark) {
    if (!programBuilt()) FAIL() << "the host program is not built";
    for (const bool bare : {false, true})
        for (const bool dark : {false, true}) {
            const std::string look = std::string(bare ? "bare" : "panel") + (dark ? "-dark" : "-light");
            SCOPED_TRACE(look);
            const auto desktop = Desktop::start({.xorg = false, .width = 1280, .height = 720, .bare = bare});
            if (!desktop) GTEST_SKIP() << "Xvfb or tint2 is not installed here";
            auto x = XDesk::open(desktop->display());
            ASSERT_TRUE(x);
            // The desktop's own windows are on the screen once it is up, so that they are under what opens
            // later: a terminal mapped after the guide came over it on a busy machine.
            EXPECT_TRUE(x->shownWindow("Quorvane desktop")) << desktop->said();
            EXPECT_TRUE(x->shownWindow("xclock")) << desktop->said();
            quorvane::testing::TempFolder folder;
            TrayHost host(*desktop, folder.path());
            if (dark) host.more = darkDesktop(folder.path());
            // A scratch home opens no guide by itself; the switch opens it as a new user's first run does.
            const auto program = host.start("host", {"--show-guide"});
            std::optional<xcb_window_t> guide;
            ASSERT_TRUE(
                eventually([&] { return (guide = x->shownWindow("Set Up Quorvane Host")).has_value(); }, 30s))
                << "a new user's first run opens the guide\n"
                << host.said("host") << desktop->said();
            // Drawn and settled: the window manager has placed it and the host has painted it.
            ASSERT_TRUE(
                eventually([&] { return host.said("host").find("listening on") != std::string::npos; }, 30s));
            // The guide grows as its checks answer (from its least height, 360, while it checks) and is
            // placed again for its new size: wait for that size and the place it ends at (by the panel at the
            // bottom, or the top-right corner without one), not for a pause. A growth asked before the window
            // manager's answer to the first showing came was undone by it, and the guide scrolled.
            std::optional<quorvane::testing::ScreenRect> bar;
            if (!bare) {
                const auto panel = x->find(
                    x->root(), [&](xcb_window_t w) { return x->text(w, XCB_ATOM_WM_NAME) == "tint2"; });
                ASSERT_TRUE(panel);
                bar = x->rect(*panel);
                ASSERT_TRUE(bar);
            }
            std::optional<quorvane::testing::ScreenRect> placed;
            // Framed, the guide never stands with its title bar above the screen (a size and place asked
            // before the window manager framed it were carried out after, and the steps stood drawn twice
            // until it moved again).
            std::optional<int> aboveTheScreen;
            eventually(
                [&] {
                    placed = x->rect(*guide);
                    if (!placed) return false;
                    if (placed->y < 20 && x->framed(*guide)) aboveTheScreen = placed->y;
                    const int bottom = placed->y + placed->height;
                    if (placed->height <= 400) return false;
                    return bar ? bottom <= bar->y && bottom >= bar->y - 60 : placed->x > 1280 / 2;
                },
                30s);
            ASSERT_TRUE(placed);
            EXPECT_FALSE(aboveTheScreen) << "the guide's own top stood at " << aboveTheScreen.value_or(0);
            EXPECT_GT(placed->height, 400) << "the guide grew to hold its steps";
            EXPECT_GE(placed->x, 0);
            EXPECT_GE(placed->y, 0);
            EXPECT_LE(placed->x + placed->width, 1280);
            EXPECT_LE(placed->y + placed->height, 720);
            if (bar) {
                // The panel is at the bottom: the guide ends above it, near it (where the panel opens).
                EXPECT_LE(placed->y + placed->height, bar->y) << placed->y << "+" << placed->height;
                EXPECT_GE(placed->y + placed->height, bar->y - 60);
            } else {
                // Without a tray, the top-right corner.
                EXPECT_GT(placed->x, 1280 / 2);
                EXPECT_LT(placed->y, 720 / 2);
            }
            // Painted in the desktop's colours (an unpainted window is black, which is not dark colours).
            int ground = 0;
            EXPECT_TRUE(eventually(
                [&] {
                    const auto screen = quorvane::testing::ScreenPicture::grab(desktop->display());
                    ground = screen ? lightness(*screen, *placed) : 0;
                    return dark ? ground > 15 && ground < 100 : ground > 150;
                },
                10s))
                << "the guide's lightness " << ground;
            keepScreen(desktop->display(), "first-run-guide-" + look + ".png");

            if (!bare) {
                std::optional<xcb_window_t> icon;
                ASSERT_TRUE(eventually([&] { return (icon = x->trayIcon()).has_value(); }, 10s));
                const auto spot = x->rect(*icon);
                ASSERT_TRUE(spot);
                x->click(spot->centreX(), spot->centreY());
            } else {
                EXPECT_EQ(host.start("show", {"--show"})->waitForExit(20s), 0) << host.said("show");
            }
            std::optional<xcb_window_t> panel;
            ASSERT_TRUE(eventually([&] { return (panel = x->shownWindow(panelTitle)).has_value(); }, 10s))
                << host.said("host");
            const auto opened = x->rect(*panel);
            ASSERT_TRUE(opened);
            EXPECT_LE(opened->x + opened->width, 1280);
            EXPECT_LE(opened->y + opened->height, 720);
            keepScreen(desktop->display(), "first-run-panel-" + look + ".png");
            EXPECT_TRUE(program->running()) << host.said("host");
        }
}

// A session's own display comes in as a new primary output at the top-left, the real one moved beside it,
// and the panel goes with the primary: the guide, open where the panel was, moves onto the new display, whole
// and clear of the panel there, rather than staying across both displays or under the panel.
TEST(HostTrayDisplay, TheGuideFollowsThePanelOntoASessionsDisplay) {
    if (!programBuilt()) FAIL() << "the host program is not built";
    if (!quorvane::testing::XServer::installed(quorvane::testing::XServer::Kind::xorgDummy))
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    const auto desktop = Desktop::start({.xorg = true, .width = 1280, .height = 720});
    if (!desktop) GTEST_SKIP() << "Xvfb or tint2 is not installed here";
    ASSERT_EQ(desktop->kind(), quorvane::testing::XServer::Kind::xorgDummy) << desktop->said();
    quorvane::testing::TempFolder folder;
    TrayHost host(*desktop, folder.path());
    const auto program = host.start("host", {"--show-guide"});
    auto x = XDesk::open(desktop->display());
    ASSERT_TRUE(x);
    std::optional<xcb_window_t> guide;
    ASSERT_TRUE(eventually([&] { return (guide = x->shownWindow("Set Up Quorvane Host")).has_value(); }, 30s))
        << host.said("host") << desktop->said();
    const auto panelBar = [&]() -> std::optional<quorvane::testing::ScreenRect> {
        const auto panel =
            x->find(x->root(), [&](xcb_window_t w) { return x->text(w, XCB_ATOM_WM_NAME) == "tint2"; });
        return panel ? x->rect(*panel) : std::nullopt;
    };
    // Placed by the panel at the bottom right first.
    std::optional<quorvane::testing::ScreenRect> first;
    ASSERT_TRUE(eventually(
        [&] {
            first = x->rect(*guide);
            const auto bar = panelBar();
            return first && bar && first->x + first->width > 1024 && first->y + first->height <= bar->y &&
                   first->y + first->height >= bar->y - 60;
        },
        30s))
        << host.said("host");

    // As a session's display comes in: a mode of its own on a spare output, made primary at the top-left.
    const auto xrandr = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"xrandr"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        quorvane::testing::ChildProcess run(argv, {"DISPLAY=" + desktop->display()}, std::nullopt,
                                            (folder.path() / "xrandr.out").string());
        return run.waitForExit(20s);
    };
    ASSERT_EQ(xrandr({"--newmode", "session", "49.00", "1024", "1064", "1168", "1312", "600", "603", "613",
                      "624", "-hsync", "+vsync"}),
              0)
        << readAll(folder.path() / "xrandr.out");
    ASSERT_EQ(xrandr({"--addmode", "DUMMY1", "session"}), 0) << readAll(folder.path() / "xrandr.out");
    ASSERT_EQ(xrandr({"--output", "DUMMY1", "--mode", "session", "--pos", "0x0", "--primary", "--output",
                      "DUMMY0", "--pos", "1024x0"}),
              0)
        << readAll(folder.path() / "xrandr.out");

    std::optional<quorvane::testing::ScreenRect> placed, bar;
    EXPECT_TRUE(eventually(
        [&] {
            placed = x->rect(*guide);
            bar = panelBar();
            return placed && bar && bar->y + bar->height == 600 && placed->x >= 0 && placed->y >= 0 &&
                   placed->x + placed->width <= 1024 && placed->y + placed->height <= bar->y;
        },
        30s))
        << "the guide at " << (placed ? placed->x : -1) << "," << (placed ? placed->y : -1) << " "
        << (placed ? placed->width : -1) << "x" << (placed ? placed->height : -1) << ", the panel at "
        << (bar ? bar->y : -1) << "\n"
        << host.said("host");
    keepScreen(desktop->display(), "guide-on-a-sessions-display.png");

    // A busy window manager put it back later where it had it, across both displays (where the window's
    // own corner was, which may be where the frame's was or a title bar lower): it follows them again.
    x->place(*guide, first->x, first->y);
    EXPECT_TRUE(eventually(
        [&] {
            placed = x->rect(*guide);
            return placed && placed->x >= 0 && placed->y >= 0 && placed->x + placed->width <= 1024 &&
                   placed->y + placed->height <= bar->y;
        },
        30s))
        << "the guide at " << (placed ? placed->x : -1) << "," << (placed ? placed->y : -1) << "\n"
        << host.said("host");

    // The session ends and its display goes: the screen grows back, and the guide cut to the small display
    // takes its room again rather than keep scrolling.
    const int small = placed->height;
    ASSERT_EQ(xrandr({"--output", "DUMMY1", "--off", "--output", "DUMMY0", "--pos", "0x0", "--primary"}), 0)
        << readAll(folder.path() / "xrandr.out");
    EXPECT_TRUE(eventually(
        [&] {
            placed = x->rect(*guide);
            return placed && placed->height > small && placed->y + placed->height <= 720;
        },
        30s))
        << "the guide stays " << (placed ? placed->height : -1) << " high\n"
        << host.said("host");
    keepScreen(desktop->display(), "guide-after-the-display-grew-back.png");
    EXPECT_TRUE(program->running()) << host.said("host");
}

} // namespace
} // namespace quorvane::host
