// A key held over the viewer's window, as a person holds one, on the first session of a fresh X server (the
// desktop `make run` starts, on Xorg with the dummy driver): it repeats into a terminal on the host as often
// as the same hold typed on the host's own X server, and a modifier held as long is pressed once.

#include "BothPrograms.hpp"

#include "Support/AutoRepeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::client::road {
namespace {

// Runs a shell line on `display` and waits for it to end; what it printed.
std::string run(const std::string& display, const std::string& line) {
    quorvane::testing::TempFolder out;
    {
        ChildProcess tool({"sh", "-c", line + " 2>&1"}, {"DISPLAY=" + display}, std::nullopt,
                          (out.path() / "said").string());
        tool.waitForExit(30s);
    }
    return readAll(out.path() / "said");
}

// "a" held for two seconds (timed by xdotool itself, so that no program's start lengthens the hold), then
// Return to mark the end of what it typed.
const std::string holdA = "xdotool keydown a sleep 2 keyup a key Return";

// Gives the keyboard of the host's desktop to its window of that title.
void activate(const Desktop& x, const std::string& title) {
    run(x.display(), "xdotool search --sync --name '^" + title + "$' windowactivate --sync");
}

// A terminal on the host whose keyboard input is written to `file`, one byte per character, with the focus.
std::unique_ptr<ChildProcess> terminal(const Desktop& x, const std::filesystem::path& file,
                                       const std::string& title) {
    auto term = std::make_unique<ChildProcess>(
        std::vector<std::string>{"xterm", "-T", title, "-geometry", "60x10+40+40", "-e", "sh", "-c",
                                 "stty -icanon -echo; exec cat > '" + file.string() + "'"},
        std::vector<std::string>{"DISPLAY=" + x.display()});
    activate(x, title);
    return term;
}

// The characters typed before the Return that ends a hold, once it has come.
std::optional<std::string> typedBeforeReturn(const std::filesystem::path& file) {
    std::string text;
    if (!eventually(
            [&] {
                text = readAll(file);
                return text.find('\n') != std::string::npos || text.find('\r') != std::string::npos;
            },
            30s))
        return std::nullopt;
    return text.substr(0, text.find_first_of("\r\n"));
}

// The session is the first thing that types on a fresh X server: XTEST's keyboard typing first made the core
// keyboard copy its repeat switched off, so the server dropped every repeat the host posted (one or two
// characters came). The same hold typed on the host's own X server is measured after the session ended and
// put the display's repeat back.
TEST(KeyRepeatRoadDisplay, AKeyHeldOverTheViewerRepeatsAsOftenAsOneHeldAtTheHost) {
    if (!programsBuilt()) FAIL() << "the programs are not built";
    for (const char* tool : {"xdotool", "xterm", "xev"})
        if (!quorvane::testing::installed(tool)) GTEST_SKIP() << tool << " is not installed here";
    quorvane::testing::TempFolder folder;
    auto hostX = Desktop::start({.xorg = true, .width = 1280, .height = 720, .bare = true});
    auto viewerX = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 1280, 800);
    if (!hostX || !viewerX) GTEST_SKIP() << "no X server is installed here";
    HostSide host(std::move(hostX), folder / "host");
    ASSERT_TRUE(host.start()) << host.said();
    const auto& x = host.x();

    auto viewer = std::make_unique<Viewer>(
        viewerX->display(), nullptr, folder / "viewer",
        std::vector<std::string>{"--pair", host.codeText(), "--connect", host.name(), "--audio-silent"});
    ASSERT_TRUE(viewer->saw("first picture: on the screen", 60s))
        << viewer->said() << viewer->printed() << host.said();
    // The viewer's window comes in front only now, after its session started (nothing on its display gives
    // windows the keyboard): the picture has it, not the window's first toolbar button. The line is what
    // the holds below wait for, since keys the viewer handles before it go to whichever widget had it.
    const auto viewerWindow = "xdotool search --sync --onlyvisible --name '^" + host.name() + "' ";
    run(viewerX->display(), viewerWindow + "windowfocus --sync");
    ASSERT_TRUE(viewer->saw("keyboard: the picture has the keyboard", 30s))
        << "the viewer's window came in front without giving the picture the keyboard\n"
        << viewer->said();
    // A click into the picture, as a person's, keeps it there.
    const auto focusViewer = viewerWindow + "windowfocus --sync mousemove --window %1 120 90 click 1";
    std::optional<std::string> remote;
    {
        auto term = terminal(x, folder / "remote.txt", "remote-typing");
        run(viewerX->display(), focusViewer);
        activate(x, "remote-typing");
        run(viewerX->display(), holdA);
        remote = typedBeforeReturn(folder / "remote.txt");
        if (!remote)
            std::cout << "typed: '" << readAll(folder / "remote.txt")
                      << "'; the host's focus: " << run(x.display(), "xdotool getwindowfocus getwindowname")
                      << "; the viewer's: " << run(viewerX->display(), "xdotool getwindowfocus getwindowname")
                      << "\n";
    }
    ASSERT_TRUE(remote) << "nothing held over the viewer reached the terminal\n"
                        << viewer->said() << host.said();
    EXPECT_EQ(std::count(remote->begin(), remote->end(), 'a'), std::ptrdiff_t(remote->size())) << *remote;

    // Shift, which is never repeated, held as long: one press reaches the host's window.
    const auto events = folder / "xev.out";
    {
        ChildProcess xev(
            {"xev", "-event", "keyboard", "-name", "shift-counting", "-geometry", "400x300+20+10"},
            {"DISPLAY=" + x.display()}, std::nullopt, events.string());
        run(viewerX->display(), focusViewer);
        activate(x, "shift-counting");
        run(viewerX->display(), "xdotool keydown shift sleep 2 keyup shift key Return");
        ASSERT_TRUE(eventually([&] { return readAll(events).find(", Return)") != std::string::npos; }, 30s))
            << readAll(events);
    }
    const auto said = readAll(events);
    // xev writes one block per event, blank lines between.
    std::size_t shiftPresses = 0;
    for (std::size_t at = 0; at < said.size();) {
        const auto end = std::min(said.find("\n\n", at), said.size());
        const auto block = said.substr(at, end - at);
        if (block.find("KeyPress event") != std::string::npos &&
            block.find(", Shift_L)") != std::string::npos)
            ++shiftPresses;
        at = end + 2;
    }
    EXPECT_EQ(shiftPresses, 1u) << said;

    // The session ends; the display's own repeat is back, and the same hold is typed on it.
    viewer.reset();
    ASSERT_TRUE(eventually([&] { return quorvane::testing::autoRepeat(x.display()) == true; }, 30s))
        << "the display's repeat was not put back after the session\n"
        << host.said();
    std::optional<std::string> local;
    {
        auto term = terminal(x, folder / "local.txt", "local-typing");
        run(x.display(), holdA);
        local = typedBeforeReturn(folder / "local.txt");
    }
    ASSERT_TRUE(local) << "the host's own X server typed nothing into the terminal";
    ASSERT_GT(local->size(), 10u) << "the host's X server does not repeat a held key: " << *local;
    std::cout << "a held for 2 s: " << local->size() << " characters typed at the host, " << remote->size()
              << " held over the viewer\n";
    EXPECT_GE(remote->size(), local->size())
        << "held over the viewer: " << remote->size() << ", held here: " << local->size() << "\n"
        << host.said();
}

} // namespace
} // namespace quorvane::client::road
