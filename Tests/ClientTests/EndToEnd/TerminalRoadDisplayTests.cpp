// The remote terminal with the real programs: quorvane-host on an X display of its own and the viewer
// `quorvane` paired with it open a terminal by the viewer's own test switch and run a command; the viewer is
// then killed (its connection cut) while the shell goes on printing, and a new run of the viewer on the same
// device comes back to the same kept shell, which replays what it printed meanwhile. The viewer's screen
// with the terminal sheet is kept as a picture in the build folder. A second test cuts the connection of a
// running viewer in a network namespace of its own and sees that viewer come back to the same shell, its
// screen showing what the shell printed before and during the cut. A third types Ctrl+C on the viewer's
// terminal sheet (through the X server, as a keyboard does) while the shell floods it with output, and sees
// the shell have it within a second and the screen show the shell stopped. A fourth ends the host's X server
// under an open terminal: the host quits through its shut-down order, and the viewer's terminal says the
// shell ended rather than that it is kept.

#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <csignal>
#include <regex>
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

struct TerminalRoad {
    quorvane::testing::TempFolder folder;
    std::unique_ptr<XServer> hostX = XServer::start(XServer::Kind::xvfb, 1280, 800);
    std::unique_ptr<XServer> viewerX = XServer::start(XServer::Kind::xvfb, 1280, 800);
    std::unique_ptr<ChildProcess> host;
    std::string code;

    std::filesystem::path hostLog() const { return folder.path() / "host.log"; }
    std::filesystem::path viewerLog() const { return folder.path() / "viewer.log"; }
    std::string hostSaid() const { return readAll(hostLog()) + readAll(folder.path() / "host.out"); }
    std::string viewerSaid() const { return readAll(viewerLog()) + readAll(folder.path() / "viewer.out"); }

    bool startHost() {
        const auto codeFile = folder.path() / "code";
        std::filesystem::create_directories(folder.path() / "host-run");
        ::chmod((folder.path() / "host-run").c_str(), 0700);
        std::filesystem::create_directories(folder.path() / "host-home");
        host = std::make_unique<ChildProcess>(
            std::vector<std::string>{QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test",
                                     "--write-pairing-code", codeFile.string(), "--devices-may", "everything",
                                     "--log", hostLog().string()},
            std::vector<std::string>{"DISPLAY=" + hostX->display(),
                                     // The shells' home too: a login shell without the machine's own
                                     // profile, which may hold it up for a minute (a stale lock of a
                                     // tool the profile starts).
                                     "HOME=" + (folder.path() / "host-home").string(),
                                     "QUORVANE_HOME=" + (folder.path() / "host-home").string(),
                                     "XDG_RUNTIME_DIR=" + (folder.path() / "host-run").string(),
                                     "QT_QPA_PLATFORM=xcb", "PULSE_SERVER=unix:/nonexistent"},
            std::nullopt, (folder.path() / "host.out").string());
        if (!host->started() || !eventually([&] { return std::filesystem::exists(codeFile); }, 60s))
            return false;
        code = readAll(codeFile);
        while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back())))
            code.pop_back();
        return PairingCode::read(code).has_value();
    }

    // One run of the viewer, with its home kept from run to run (its key, its saved host, its kept shell).
    std::unique_ptr<ChildProcess> viewer(std::vector<std::string> arguments) {
        std::filesystem::create_directories(folder.path() / "viewer-run");
        ::chmod((folder.path() / "viewer-run").c_str(), 0700);
        std::vector<std::string> argv{QUORVANE_VIEWER_PROGRAM, "--scratch", "--address", "127.0.0.1", "--log",
                                      viewerLog().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(
            argv,
            std::vector<std::string>{"DISPLAY=" + viewerX->display(),
                                     "HOME=" + (folder.path() / "viewer-home").string(),
                                     "QUORVANE_HOME=" + (folder.path() / "viewer-home").string(),
                                     "XDG_RUNTIME_DIR=" + (folder.path() / "viewer-run").string(),
                                     "QT_QPA_PLATFORM=xcb", "PULSE_SERVER=unix:/nonexistent"},
            std::nullopt, (folder.path() / "viewer.out").string());
    }
};

} // namespace

TEST(TerminalRoadDisplay, AShellOpenedFromTheViewerOutlivesACutConnectionAndComesBackWithItsOutput) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    TerminalRoad road;
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    ASSERT_TRUE(road.hostX && road.viewerX) << "an X server did not start";
    ASSERT_TRUE(road.startHost()) << road.hostSaid();

    // Pairing is a run of its own (it quits once paired).
    auto pairing = road.viewer({"--pair", road.code});
    ASSERT_EQ(pairing->waitForExit(40s), 0) << road.viewerSaid();
    // First run: open a terminal, run a command that goes on printing after the viewer is gone.
    auto first = road.viewer(
        {"--terminal-test", "--terminal-type", "echo first-$((6*7)); (sleep 4; echo later-$((5*5))) &"});
    ASSERT_TRUE(eventually(
        [&] { return road.viewerSaid().find("terminal-test: open; typing") != std::string::npos; }, 40s))
        << road.viewerSaid() << road.hostSaid();
    ASSERT_TRUE(eventually(
        [&] { return road.hostSaid().find("kept for 1 hour if the connection drops") != std::string::npos; },
        10s))
        << road.hostSaid();
    // The picture is taken once the screen shows the command's output and the prompt after it (the screen
    // is logged as it changes, rows joined by "|"), and the view has had a moment to paint it. The shell is
    // a login shell in the host's home of its own, without a profile to read; a busy machine may still hold
    // its start a while.
    const std::regex outputAndPrompt("screen shows: [^\\n]*first-42\\|[^\\n]*[$#%>] *(\\||\\n|$)");
    ASSERT_TRUE(eventually([&] { return std::regex_search(road.viewerSaid(), outputAndPrompt); }, 150s))
        << road.viewerSaid();
    std::this_thread::sleep_for(300ms);
    if (const auto shot = quorvane::testing::ScreenPicture::grab(road.viewerX->display())) {
        QImage image(shot->width, shot->height, QImage::Format_RGB32);
        for (int y = 0; y < shot->height; ++y)
            std::memcpy(image.scanLine(y), shot->pixels.data() + std::size_t(y) * std::size_t(shot->width),
                        std::size_t(shot->width) * 4);
        const auto folder = std::filesystem::current_path() / "screens";
        std::filesystem::create_directories(folder);
        image.save(QString::fromStdString((folder / "terminal-open.png").string()), "PNG");
    }
    // The cut: the viewer dies with its connection.
    first->signal(SIGKILL);
    first->waitForExit(5s);
    ASSERT_TRUE(eventually(
        [&] { return road.hostSaid().find("as the connection dropped") != std::string::npos; }, 10s))
        << road.hostSaid();
    // The shell printed while nobody was attached.
    std::this_thread::sleep_for(4s);

    // Second run on the same device: it asks for the shell it remembered and gets it back, with its output.
    // (The log file is shared by both runs; the first run may or may not have lived to write its report.)
    const auto reportsBefore =
        quorvane::testing::occurrences(readAll(road.viewerLog()), "terminal-test: open, ");
    // It types a command whose output once crashed the viewer's terminal engine (the bytes a shell prints for
    // `cat` of the kept file), then a reset and a line after it: the terminal draws the line and lives on.
    const auto hostile =
        std::filesystem::path(QUORVANE_TESTDATA) / "terminal" / "crashes-libvterm-244-bytes.bin";
    auto second = road.viewer({"--terminal-test", "--terminal-type",
                               "cat '" + hostile.string() + "'; printf '\\033c'; echo second-$((7*7))"});
    ASSERT_TRUE(eventually(
        [&] { return road.viewerSaid().find("terminal: back in the kept shell on") != std::string::npos; },
        40s))
        << road.viewerSaid() << road.hostSaid();
    EXPECT_NE(road.hostSaid().find("back in its kept shell"), std::string::npos);
    EXPECT_EQ(quorvane::testing::occurrences(readAll(road.hostLog()), " started (pid "), 1u)
        << "no second shell was started";
    const std::regex replayed("resumed from offset 0 \\((\\d+) bytes to send again\\)");
    std::smatch match;
    const std::string hostLines = road.hostSaid();
    ASSERT_TRUE(std::regex_search(hostLines, match, replayed)) << hostLines;
    EXPECT_GT(std::stoul(match[1]), 40u) << "the first run's output and what came after were kept";
    EXPECT_TRUE(eventually(
        [&] { return std::regex_search(road.viewerSaid(), std::regex("screen shows: [^\\n]*second-49")); },
        60s))
        << road.viewerSaid();
    // The second run's own report.
    ASSERT_TRUE(eventually(
        [&] {
            return quorvane::testing::occurrences(readAll(road.viewerLog()), "terminal-test: open, ") >
                   reportsBefore;
        },
        30s))
        << road.viewerSaid();
    // Quitting the viewer (a desktop's log-out sends SIGTERM) closes its terminal: the host is told so and
    // hangs the shell up, instead of keeping it as for a dropped connection.
    second->signal(SIGTERM);
    // (It ends within seconds; a machine swapping under other work took over 10.)
    EXPECT_TRUE(second->waitForExit(60s).has_value()) << "the viewer is still running 60 s after SIGTERM";
    EXPECT_TRUE(eventually(
        [&] {
            return road.hostSaid().find("closed on the device; hanging up the shell") != std::string::npos;
        },
        60s))
        << road.hostSaid() << road.viewerSaid();
    road.host->signal(SIGTERM);
    road.host->waitForExit(10s);
}

namespace {

// Runs `argv` and waits for it to end: its exit status, or none after `limit`.
std::optional<int> runToEnd(const std::vector<std::string>& argv, std::chrono::seconds limit = 10s) {
    ChildProcess child(argv);
    return child.waitForExit(limit);
}

// The screen line that shows `marker` followed by " shell-<pid>": that pid.
std::optional<std::string> shellShowing(const std::string& said, const std::string& marker) {
    const std::regex line("terminal-test: screen shows: [^\\n]*" + marker + " shell-(\\d+)");
    std::optional<std::string> last;
    for (auto it = std::sregex_iterator(said.begin(), said.end(), line); it != std::sregex_iterator(); ++it)
        last = (*it)[1];
    return last;
}

} // namespace

TEST(TerminalRoadDisplay, ACutConnectionComesBackToTheSameShellWithItsScreenAndOutputKept) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    if (!std::getenv("QUORVANE_TEST_NETNS")) {
        // The test runs again in a network namespace of its own, where it may cut connections and take the
        // loopback down; its port is its own there too.
        for (const char* tool : {"unshare", "ss", "ip"})
            if (!quorvane::testing::installed(tool))
                GTEST_SKIP() << tool << " (packages util-linux, iproute2) is not installed here";
        quorvane::testing::TempFolder outer;
        const auto said = outer.path() / "inner.out";
        ChildProcess inner(
            {"unshare", "-r", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
             std::filesystem::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=TerminalRoadDisplay.ACutConnectionComesBackToTheSameShellWithItsScreen"
             "AndOutputKept"},
            {"QUORVANE_TEST_NETNS=1"}, std::nullopt, said.string());
        const auto status = inner.waitForExit(360s);
        const auto output = readAll(said);
        // With the tools installed, a namespace that cannot be made fails the test with what unshare said.
        ASSERT_EQ(status, 0) << output;
        if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
        return;
    }

    TerminalRoad road;
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    ASSERT_TRUE(road.hostX && road.viewerX) << "an X server did not start";
    ASSERT_TRUE(road.startHost()) << road.hostSaid();
    auto pairing = road.viewer({"--pair", road.code});
    ASSERT_EQ(pairing->waitForExit(40s), 0) << road.viewerSaid();

    // A command, and one the shell finishes while the connection is down.
    auto viewer = road.viewer({"--terminal-test", "--terminal-type",
                               "echo first-$((6*7)) shell-$$; (sleep 5; echo later-$((5*5)) shell-$$) &"});
    // The shell is a login shell in the host's home of its own, without a profile to read; a busy machine
    // may still hold its start a while.
    ASSERT_TRUE(eventually([&] { return shellShowing(road.viewerSaid(), "first-42").has_value(); }, 150s))
        << road.viewerSaid() << road.hostSaid();
    const auto shell = *shellShowing(road.viewerSaid(), "first-42");

    // The cut: every connection to and from the host's port is torn down, and no new one can be made for
    // six seconds.
    ASSERT_EQ(runToEnd({"ss", "-K", "( dport = :47800 or sport = :47800 )"}), 0);
    ASSERT_EQ(runToEnd({"ip", "link", "set", "lo", "down"}), 0);
    ASSERT_TRUE(eventually(
        [&] { return road.hostSaid().find("as the connection dropped") != std::string::npos; }, 10s))
        << road.hostSaid();
    std::this_thread::sleep_for(6s);
    ASSERT_EQ(runToEnd({"ip", "link", "set", "lo", "up"}), 0);

    // The same viewer comes back by itself to the same shell, and its screen shows the first output and
    // what the shell printed while the connection was down.
    ASSERT_TRUE(eventually(
        [&] { return road.viewerSaid().find("terminal: back in the kept shell on") != std::string::npos; },
        40s))
        << road.viewerSaid() << road.hostSaid();
    ASSERT_TRUE(eventually([&] { return shellShowing(road.viewerSaid(), "later-25").has_value(); }, 20s))
        << road.viewerSaid();
    EXPECT_EQ(*shellShowing(road.viewerSaid(), "later-25"), shell) << "the same shell printed it";
    const std::regex both("screen shows: [^\\n]*first-42 shell-" + shell + "[^\\n]*later-25 shell-" + shell);
    EXPECT_TRUE(std::regex_search(road.viewerSaid(), both))
        << "the first output is still on screen beside it";
    EXPECT_TRUE(viewer->running()) << "the viewer that was cut off is the one that came back";
    EXPECT_NE(road.hostSaid().find("back in its kept shell"), std::string::npos);
    EXPECT_EQ(quorvane::testing::occurrences(readAll(road.hostLog()), " started (pid "), 1u)
        << "no second shell was started";
    viewer->signal(SIGTERM);
    viewer->waitForExit(10s);
    road.host->signal(SIGTERM);
    road.host->waitForExit(10s);
}

// Named: the test files are compiled in batches, where file-local names would meet.
namespace terminalflood {

// The top-level window whose name begins with `title`: its middle on the screen.
std::optional<std::pair<int, int>> middleOf(xcb_connection_t* c, const std::string& title) {
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (!tree) return std::nullopt;
    std::optional<std::pair<int, int>> found;
    const auto* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto* name = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr);
        const std::string text = name ? std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                                    std::size_t(xcb_get_property_value_length(name)))
                                      : std::string();
        free(name);
        if (text.rfind(title, 0) != 0) continue;
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
        if (geometry)
            found = std::pair(geometry->x + geometry->width / 2, geometry->y + geometry->height / 2);
        free(geometry);
    }
    free(tree);
    return found;
}

// The key code that types `key` (its first keysym), if the keyboard has one.
std::optional<xcb_keycode_t> keyFor(xcb_connection_t* c, xcb_keysym_t key) {
    const auto* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(count)), nullptr);
    if (!map) return std::nullopt;
    std::optional<xcb_keycode_t> found;
    const auto* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int k = 0; k < count && !found; ++k)
        if (syms[k * map->keysyms_per_keycode] == key) found = xcb_keycode_t(setup->min_keycode + k);
    free(map);
    return found;
}

// The modification time of a file, in seconds since the epoch; none while it is not there.
std::optional<double> modified(const std::filesystem::path& file) {
    struct stat facts {};
    if (::stat(file.c_str(), &facts) != 0) return std::nullopt;
    return double(facts.st_mtim.tv_sec) + double(facts.st_mtim.tv_nsec) / 1e9;
}

} // namespace terminalflood

// The shell prints numbers without end; Ctrl+C is typed on the viewer's terminal sheet once the screen shows
// them streaming. The shell notes the moment it has the interrupt (a file it writes without starting a
// program) and then says it stopped; the screen shows that.
TEST(TerminalRoadDisplay, CtrlCTypedDuringAFloodReachesTheShellWithinASecond) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    TerminalRoad road;
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    ASSERT_TRUE(road.hostX && road.viewerX) << "an X server did not start";
    ASSERT_TRUE(road.startHost()) << road.hostSaid();
    auto pairing = road.viewer({"--pair", road.code});
    ASSERT_EQ(pairing->waitForExit(40s), 0) << road.viewerSaid();

    const auto stopped = road.folder.path() / "stopped";
    auto viewer = road.viewer(
        {"--terminal-test", "--terminal-type",
         "(trap ': > " + stopped.string() + "; echo stopped-$((6*7)); exit' INT; seq 1 1000000000)"});
    // The screen is logged every half second as it changes: a long number on it is the flood under way. The
    // shell is a login shell in the host's home of its own; a busy machine may hold its start a while.
    const std::regex streaming("screen shows: [^\\n]*\\|[0-9]{6,}\\|");
    ASSERT_TRUE(eventually([&] { return std::regex_search(road.viewerSaid(), streaming); }, 150s))
        << road.viewerSaid() << road.hostSaid();

    auto* c = xcb_connect(road.viewerX->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const auto middle = terminalflood::middleOf(c, "Terminal on ");
    ASSERT_TRUE(middle) << "the terminal sheet is not on the viewer's screen";
    const auto control = terminalflood::keyFor(c, 0xffe3); // Control_L
    const auto letter = terminalflood::keyFor(c, 'c');
    ASSERT_TRUE(control && letter);
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, std::int16_t(middle->first),
                        std::int16_t(middle->second), 0);
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const double typed =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    xcb_test_fake_input(c, XCB_KEY_PRESS, *control, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_PRESS, *letter, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, *letter, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, *control, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);

    // The screen shows the shell stopped: by then the shell noted when it had the interrupt.
    ASSERT_TRUE(eventually([&] { return road.viewerSaid().find("stopped-42") != std::string::npos; }, 60s))
        << "the shell never said it stopped\n"
        << road.viewerSaid() << road.hostSaid();
    const auto had = terminalflood::modified(stopped);
    ASSERT_TRUE(had);
    std::cout << "Ctrl+C reached the shell " << (*had - typed) << " s after it was typed\n";
    EXPECT_LT(*had - typed, 1.0) << "Ctrl+C reached the shell " << (*had - typed) << " s after it was typed";
    xcb_disconnect(c);
    viewer->signal(SIGTERM);
    viewer->waitForExit(10s);
    road.host->signal(SIGTERM);
    road.host->waitForExit(10s);
}

// The host's X server ends under an open terminal: the host quits, ending its shells with it, and the
// viewer's terminal says the shell ended, not that it is kept for later.
TEST(TerminalRoadDisplay, AHostWhoseXServerEndsTellsAnOpenTerminalItsShellEnded) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    TerminalRoad road;
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    ASSERT_TRUE(road.hostX && road.viewerX) << "an X server did not start";
    ASSERT_TRUE(road.startHost()) << road.hostSaid();
    const auto name = PairingCode::read(road.code)->hostName;
    auto pairing = road.viewer({"--pair", road.code});
    ASSERT_EQ(pairing->waitForExit(40s), 0) << road.viewerSaid();
    auto viewer = road.viewer({"--connect", name, "--terminal-test", "--terminal-type", "echo up-$((6*7))"});
    ASSERT_TRUE(eventually(
        [&] {
            return road.viewerSaid().find("screen shows: up-42") != std::string::npos ||
                   road.viewerSaid().find("|up-42") != std::string::npos;
        },
        150s))
        << road.viewerSaid() << road.hostSaid();

    ::kill(road.hostX->pid(), SIGKILL);
    EXPECT_TRUE(road.host->waitForExit(30s).has_value()) << road.hostSaid();
    EXPECT_TRUE(eventually(
        [&] {
            return road.viewerSaid().find("terminal on " + name + " over: The shell on " + name +
                                          " ended.") != std::string::npos;
        },
        30s))
        << road.viewerSaid() << road.hostSaid();
    EXPECT_NE(road.hostSaid().find("ended, as Quorvane Host quits"), std::string::npos) << road.hostSaid();
    EXPECT_EQ(road.viewerSaid().find("detached ("), std::string::npos) << "nothing says the shell is kept";
    if (const auto shot = quorvane::testing::ScreenPicture::grab(road.viewerX->display())) {
        QImage image(shot->width, shot->height, QImage::Format_RGB32);
        for (int y = 0; y < shot->height; ++y)
            std::memcpy(image.scanLine(y), shot->pixels.data() + std::size_t(y) * std::size_t(shot->width),
                        std::size_t(shot->width) * 4);
        const auto folder = std::filesystem::current_path() / "screens";
        std::filesystem::create_directories(folder);
        image.save(QString::fromStdString((folder / "terminal-host-gone.png").string()), "PNG");
    }
    viewer->signal(SIGTERM);
    viewer->waitForExit(10s);
}

} // namespace quorvane::client
