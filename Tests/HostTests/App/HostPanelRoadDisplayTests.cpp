// The host's panel during a live session, on the desktop `make run` starts (a panel with a tray), as the
// person at the host meets it: opened from the tray icon, a device's permission changed from its "⋯" menu
// through the password prompt (a wrong password first, then the right one), and the panel opened again; the
// menu stays open while the device leaves and comes back under it. The password is checked by the host's own
// PAM path, against a password file of the test's (pam_wrapper with pam_matrix), so that a right and a wrong
// one are known. Clicks and keys go through the X server.

#include "Support/DesktopWindows.hpp"
#include "Support/HostProgram.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"
#include "Support/TrayWindows.hpp"

#include <QImage>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <unistd.h>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif

namespace quorvane::host::panelroad {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::Desktop;
using quorvane::testing::eventually;
using quorvane::testing::readAll;
using quorvane::testing::XDesk;

constexpr const char* windowTitle = "Quorvane Host";
constexpr std::uint32_t keyReturn = 0xff0d, keyDown = 0xff54;
// A spot of the bare desktop, beside the desktop's terminal and left of the panel: a click there closes the
// panel as a click elsewhere does, without the window manager's click-to-focus on a window (on a busy machine
// it held the pointer well past the test's next click).
constexpr int elsewhereX = 700, elsewhereY = 650;
const std::filesystem::path pamWrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
const std::filesystem::path pamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

std::string userName() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "";
}

void keepPanelScreen(const std::string& display, const std::string& name) {
    const auto screen = quorvane::testing::ScreenPicture::grab(display);
    if (!screen) return;
    QImage image(screen->width, screen->height, QImage::Format_RGB32);
    for (int y = 0; y < screen->height; ++y)
        std::memcpy(image.scanLine(y), screen->pixels.data() + std::size_t(y) * std::size_t(screen->width),
                    std::size_t(screen->width) * 4);
    const auto folder = std::filesystem::current_path() / "screens" / "host-panel";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / name).string()), "PNG");
}

// The panel (340 wide, without a frame) and the password prompt (380 wide) share the host's title.
std::optional<xcb_window_t> shownOfWidth(XDesk& x, int width) {
    for (const auto w : x.shownWindows(windowTitle))
        if (const auto r = x.rect(w); r && r->width == width) return w;
    return std::nullopt;
}
std::optional<xcb_window_t> panel(XDesk& x) {
    return shownOfWidth(x, 340);
}
std::optional<xcb_window_t> prompt(XDesk& x) {
    return shownOfWidth(x, 380);
}

// The host's windows on the screen with their places, for a failure's message.
std::string hostWindows(XDesk& x) {
    std::string text = "the host's windows shown:";
    for (const auto w : x.shownWindows([&](xcb_window_t w) {
             return x.text(w, XCB_ATOM_WM_CLASS).find("quorvane-host") != std::string::npos;
         })) {
        const auto r = x.rect(w);
        text += " [" + x.text(w, XCB_ATOM_WM_NAME) + " " +
                (r ? std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) +
                         "x" + std::to_string(r->height)
                   : std::string("?")) +
                "]";
    }
    return text + "\n";
}

// A menu of the host's open on the screen: a window of its own without the host's title, taller than a
// tooltip.
bool menuShown(XDesk& x) {
    return !x.shownWindows([&](xcb_window_t w) {
                 const auto r = x.rect(w);
                 return r && r->height > 150 && x.text(w, XCB_ATOM_WM_NAME) != windowTitle &&
                        x.text(w, XCB_ATOM_WM_CLASS).find("quorvane-host") != std::string::npos;
             }).empty();
}

// The device's "⋯" button in the open panel: at the right end of the device's row, whose status line is the
// panel's only green text ("Connected …").
std::optional<std::pair<int, int>> moreButton(const std::string& display,
                                              const quorvane::testing::ScreenRect& panel) {
    const auto screen = quorvane::testing::ScreenPicture::grab(display);
    if (!screen) return std::nullopt;
    for (int y = panel.y; y < panel.y + panel.height; ++y)
        for (int x = panel.x; x < panel.x + panel.width / 2; ++x) {
            const auto c = screen->at(x, y);
            if (c.g > 120 && c.g > c.r + 60 && c.g > c.b + 60)
                return std::pair{panel.x + 14 + 312 - 18, y - 4};
        }
    return std::nullopt;
}

TEST(HostPanelRoadDisplay, ThePanelOpensAgainAfterAWrongThenARightPasswordChangedAPermissionInASession) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM)) FAIL() << "the host program is not built";
    if (!std::filesystem::exists(pamWrapper) || !std::filesystem::exists(pamMatrix))
        GTEST_SKIP() << "libpam-wrapper is not installed here";
    const auto desktop = Desktop::start({.xorg = false, .width = 1280, .height = 720, .bare = false});
    if (!desktop) GTEST_SKIP() << "Xvfb or tint2 is not installed here";
    quorvane::testing::TempFolder folder;
    const auto path = [&](const std::string& name) { return folder.path() / name; };

    // The account's password, as PAM's "login" service sees it here.
    const std::string password = "rightpassword7";
    std::filesystem::create_directories(path("pam"));
    std::ofstream(path("passdb")) << userName() << ":" << password << ":login\n";
    std::ofstream(path("pam") / "login")
        << "auth required " << pamMatrix.string() << " passdb=" << path("passdb").string() << "\n"
        << "account required " << pamMatrix.string() << " passdb=" << path("passdb").string() << "\n";
    auto env = desktop->environment();
    env.insert(env.end(), {"DISPLAY=" + desktop->display(), "LD_PRELOAD=" + pamWrapper.string(),
                           "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + path("pam").string()});
    quorvane::testing::HostProgram program(folder.path());
    ASSERT_TRUE(program.start({.environment = env})) << desktop->said();
    // A later start with --show finds this one by its folders.
    env = program.environment({.environment = env});
    ChildProcess& host = *program.process;
    const auto said = [&] { return program.said(); };
    const auto& pairing = program.code();

    // A device pairs and is in a session.
    DeviceKey deviceKey;
    ASSERT_EQ(quorvane::testing::pairOverLoopback(*pairing, deviceKey, "Laptop",
                                                  platform::SerialQueue::make("test.device")),
              "paired")
        << said();
    // The device in a session, as a viewer makes one; again after it has left.
    std::shared_ptr<ClientSession> client;
    const auto connectDevice = [&] {
        auto phases = std::make_shared<quorvane::testing::Inbox<ClientSession::Phase>>();
        // The last session goes before the next one starts.
        client.reset();
        client = quorvane::testing::startDeviceSession(
            *pairing, quorvane::testing::loopbackStart(*pairing, deviceKey, 640, 360),
            {.onPhase = [phases](const ClientSession::Phase& p) { phases->put(p); }});
        ASSERT_TRUE(quorvane::testing::connectedWithin(*phases, 30s)) << said();
    };
    ASSERT_NO_FATAL_FAILURE(connectDevice());

    auto x = XDesk::open(desktop->display());
    ASSERT_TRUE(x);
    std::optional<xcb_window_t> icon;
    ASSERT_TRUE(eventually([&] { return (icon = x->trayIcon()).has_value(); }, 10s)) << said();
    // Opens the panel from the tray (or, `byShow`, by a second start with --show) and gives its place once
    // it has shown for a second: a panel that closes by itself is gone by then.
    const auto openPanel = [&](const std::string& when,
                               bool byShow = false) -> std::optional<quorvane::testing::ScreenRect> {
        if (byShow) {
            ChildProcess show(
                {QUORVANE_HOST_PROGRAM, "--scratch", "--show", "--log", path("show.log").string()}, env,
                std::nullopt, path("show.out").string());
            if (show.waitForExit(30s) != 0) {
                ADD_FAILURE() << "the start with --show did not end well " << when << "\n"
                              << readAll(path("show.log")) << readAll(path("show.out"));
                return std::nullopt;
            }
        } else {
            // Where the icon is now: its look follows the session, and the tray may place it again.
            std::optional<quorvane::testing::ScreenRect> at;
            if (!eventually([&] { return (icon = x->trayIcon()) && (at = x->rect(*icon)); }, 10s)) {
                ADD_FAILURE() << "no tray icon " << when << "\n" << said();
                return std::nullopt;
            }
            x->click(at->centreX(), at->centreY());
        }
        std::optional<xcb_window_t> shown;
        if (!eventually([&] { return (shown = panel(*x)).has_value(); }, 10s)) {
            keepPanelScreen(desktop->display(), "not-opened.png");
            ADD_FAILURE() << (byShow ? "--show" : "the tray click") << " did not open the panel " << when
                          << "\n"
                          << hostWindows(*x) << said();
            return std::nullopt;
        }
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            if (!panel(*x)) {
                ADD_FAILURE() << "the panel closed by itself " << when << "\n" << said();
                return std::nullopt;
            }
            std::this_thread::sleep_for(50ms);
        }
        return x->rect(*panel(*x));
    };
    // Asks to take "Control this computer" away through the device's menu, and answers the prompt. With
    // `held`, the menu is first left open while the panel follows the session.
    const auto changeControl = [&](const quorvane::testing::ScreenRect& at, const std::string& typed,
                                   const std::string& tag, bool held = false) {
        std::optional<std::pair<int, int>> more;
        ASSERT_TRUE(eventually([&] { return (more = moreButton(desktop->display(), at)).has_value(); }, 10s))
            << "no device row in the panel";
        x->click(more->first, more->second);
        ASSERT_TRUE(eventually([&] { return menuShown(*x); }, 10s)) << "the device's menu did not open";
        keepPanelScreen(desktop->display(), tag + "-menu.png");
        if (held) {
            // The panel follows the session every second: the device leaves and comes back (its row's
            // line and the stream line change, and go, and come again) and the stream's figures are logged
            // once more, all while the menu is open.
            const auto hostSaid = [&](const std::string& line) {
                return quorvane::testing::occurrences(readAll(path("host.log")), line);
            };
            bool open = true;
            const auto stays = [&](const std::function<bool()>& until) {
                return eventually([&] { return !(open = open && menuShown(*x)) || until(); }, 30s) && open;
            };
            const auto ended = hostSaid("session with Laptop ended");
            client->stop("client-quit");
            ASSERT_TRUE(stays([&] { return hostSaid("session with Laptop ended") > ended; }))
                << "the device's menu closed by itself as the device left\n"
                << said();
            const auto streams = hostSaid("  stream "), figures = hostSaid("  host: ");
            ASSERT_NO_FATAL_FAILURE(connectDevice());
            ASSERT_TRUE(stays([&] {
                return hostSaid("  stream ") > streams && hostSaid("  host: ") > figures;
            })) << "the device's menu closed by itself as the device came back\n"
                << said();
            keepPanelScreen(desktop->display(), tag + "-menu-held.png");
        }
        // The menu's first item that can be chosen is "Control this computer".
        x->key(keyDown);
        x->key(keyReturn);
        std::optional<xcb_window_t> asked;
        ASSERT_TRUE(eventually([&] { return (asked = prompt(*x)).has_value(); }, 10s))
            << "no password prompt\n"
            << said();
        keepPanelScreen(desktop->display(), tag + "-prompt.png");
        // The password field holds the focus; a click on the prompt makes it the active window.
        const auto place = x->rect(*asked);
        ASSERT_TRUE(place);
        x->click(place->x + place->width / 2, place->y + 12);
        ASSERT_TRUE(x->type(typed));
        ASSERT_TRUE(x->key(keyReturn));
        ASSERT_TRUE(eventually([&] { return !prompt(*x); }, 10s)) << "the prompt stayed\n" << said();
        // The window manager gives the focus to another window once the prompt is gone; a panel opened
        // before it has (it may take seconds on a busy machine) would lose the focus to it and close. In
        // between no window is active, which is not yet that.
        std::string active;
        ASSERT_TRUE(eventually(
            [&] {
                active = x->activeClass();
                return !active.empty() && active.find("quorvane-host") == std::string::npos;
            },
            30s))
            << "the window manager has not given the focus from the prompt to another window: \"" << active
            << "\" is active";
    };

    const auto first = openPanel("in the session");
    ASSERT_TRUE(first);
    keepPanelScreen(desktop->display(), "session-panel.png");
    changeControl(*first, "wrongpassword", "wrong", true);
    ASSERT_TRUE(eventually(
        [&] { return said().find("permissions for Laptop: not changed") != std::string::npos; }, 20s))
        << said();
    if (panel(*x)) x->click(elsewhereX, elsewhereY);
    ASSERT_TRUE(eventually([&] { return !panel(*x); }, 10s));

    // After the wrong password the panel opens and stays, from the tray as before and by a start with --show.
    for (int round = 0; round < 3; ++round) {
        const bool byShow = round == 2;
        const auto again = openPanel("after a wrong password (round " + std::to_string(round) + ")", byShow);
        ASSERT_TRUE(again);
        if (round == 0) keepPanelScreen(desktop->display(), "after-wrong-panel.png");
        // A click elsewhere closes it, as before.
        x->click(elsewhereX, elsewhereY);
        ASSERT_TRUE(eventually([&] { return !panel(*x); }, 10s)) << "a click elsewhere closes it";
    }
    EXPECT_NE(readAll(path("show.log")).find("the running copy opens its panel"), std::string::npos)
        << readAll(path("show.log"));

    // The right password changes it.
    const auto second = openPanel("before the right password");
    ASSERT_TRUE(second);
    changeControl(*second, password, "right");
    ASSERT_TRUE(eventually(
        [&] {
            return said().find("permissions for Laptop changed at this computer: Not allowed: control") !=
                   std::string::npos;
        },
        20s))
        << said();
    if (panel(*x)) x->click(elsewhereX, elsewhereY);
    ASSERT_TRUE(eventually([&] { return !panel(*x); }, 10s));
    const auto last = openPanel("after the right password");
    ASSERT_TRUE(last);
    keepPanelScreen(desktop->display(), "after-right-panel.png");
    EXPECT_TRUE(host.running()) << said();

    client->stop("client-quit");
    host.signal(SIGTERM);
    host.waitForExit(10s);
}

} // namespace
} // namespace quorvane::host::panelroad
