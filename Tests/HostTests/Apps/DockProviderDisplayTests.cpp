// The host's Dock over a real window manager (openbox) on a test X server: an app of a desktop-entry tree
// shows as running while its window is open, in front when it has the focus, and "quit" closes it through
// the window manager.
#include "Host/Apps/DockProvider.hpp"

#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace quorvane;
using namespace quorvane::host;
using namespace std::chrono_literals;

namespace {

// Returns a copy, or nothing when the id is not in the list. Callers dereference the result
// directly only for apps that an earlier wait has already found in that same list.
std::optional<DockApp> listed(const DockList& list, const std::string& id) {
    for (const auto& app : list.apps)
        if (app.id == id) return app;
    return std::nullopt;
}

} // namespace

TEST(DockProviderDisplay, AnOpenAppIsListedAsRunningAndQuitClosesIt) {
    const auto x = quorvane::testing::XServer::startAny(1280, 720);
    if (!x) GTEST_SKIP() << "no X server is installed here";
    const auto wm = quorvane::testing::WindowManager::start(x->display());
    if (!wm) GTEST_SKIP() << "openbox is not installed here";
    std::string error;
    const auto windows = platform::connectHostWindows(x->display(), error);
    ASSERT_TRUE(windows) << error;

    // The tree: a logo (its class is its program's name) and a terminal (known by its program) kept in the
    // Dock and running.
    quorvane::testing::TempFolder folder;
    const auto apps = folder / "applications";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / "org.example.Logo.desktop")
        << "[Desktop Entry]\nType=Application\nName=Red Logo\nExec=xlogo -geometry 300x200+40+40 -bg red\n";
    std::ofstream(apps / "org.example.Shell.desktop")
        << "[Desktop Entry]\nType=Application\nName=Shell\nExec=xterm\n";
    std::ofstream(apps / "org.example.Notes.desktop")
        << "[Desktop Entry]\nType=Application\nName=Notes\nExec=/bin/false\n";
    AppSource source;
    // Scans this temporary tree alone, so the apps installed on the machine do not change the
    // result. The path is captured by value because the catalog keeps the function.
    source.scan = [apps] { return platform::DesktopApps::scan({apps}, {}); };
    const auto queue = platform::SerialQueue::make("quorvane.apps");
    const auto catalog = AppCatalog::make(queue, source, [](const std::string&) {});
    DockProvider::Parts parts;
    parts.catalog = catalog;
    parts.source = DockProvider::Source::desktop(windows);
    // Replaces the reader that Source::desktop filled in, so it must come after that assignment.
    // The test then has one known kept app instead of whatever this user's desktop keeps.
    parts.source.kept = [] { return std::vector<DockProvider::Kept>{{"org.example.Notes", std::nullopt}}; };
    auto lines = std::make_shared<quorvane::testing::Inbox<std::string>>();
    parts.log = [lines](const std::string& l) { lines->put(l); };
    parts.ownPid = std::int32_t(::getpid());
    const auto dock = DockProvider::make(std::move(parts));

    const std::vector<std::string> env{"DISPLAY=" + x->display()};
    // The test starts both programs itself, so the Dock has to recognise processes it did not
    // launch, and the test can watch them end.
    quorvane::testing::ChildProcess logo({"xlogo", "-geometry", "300x200+40+40", "-bg", "red"}, env);
    quorvane::testing::ChildProcess shell({"xterm", "-geometry", "40x10+500+40"}, env);
    ASSERT_TRUE(logo.started() && shell.started());

    auto lists = std::make_shared<quorvane::testing::Inbox<DockList>>();
    // Its address is the session's identity and its value is not used. The same address must go to
    // request, perform and remove.
    int session = 0;
    dock->request(DockRequest{true, {}}, &session, {[lists](DockList l) { lists->put(std::move(l)); }, {}});
    // Text for failure messages, one line for each list received: "+" marks a running app and "*"
    // the one in front.
    const auto describe = [&] {
        std::string text;
        for (const auto& l : lists->items()) {
            for (const auto& a : l.apps)
                text += a.id + (a.running ? "+" : "") + (a.front ? "*" : "") + " ";
            text += "\n";
        }
        return text;
    };
    // The two windows may appear at different moments and so in different lists. The wait looks at
    // the newest list until it shows both as running.
    ASSERT_TRUE(lists->waitUntil(
        [](const std::vector<DockList>& all) {
            if (all.empty()) return false;
            const auto logoApp = listed(all.back(), "org.example.Logo");
            const auto shellApp = listed(all.back(), "org.example.Shell");
            return logoApp && logoApp->running && shellApp && shellApp->running;
        },
        20s))
        << describe();
    const auto last = lists->items().back();
    EXPECT_EQ(listed(last, "org.example.Logo")->name, "Red Logo");
    const auto notes = listed(last, "org.example.Notes");
    ASSERT_TRUE(notes) << describe();
    EXPECT_FALSE(notes->running);
    EXPECT_EQ(last.apps.back().id, "org.example.Notes") << "the kept app after the running ones";

    // Bringing the terminal to the front marks it so.
    auto done = std::make_shared<quorvane::testing::Inbox<std::string>>();
    // The terminal already has a window, so "open" brings that window forward rather than starting
    // a second one.
    dock->perform(DockAction{"org.example.Shell", "open"}, &session, [done](std::string l) { done->put(l); });
    ASSERT_TRUE(done->waitFor("dock: opening org.example.Shell"));
    // Two things must agree in the newest list: the terminal has the front mark, and it has moved
    // to first place because running apps are ordered by how recently they were in front.
    ASSERT_TRUE(lists->waitUntil(
        [](const std::vector<DockList>& all) {
            if (all.empty()) return false;
            const auto shellApp = listed(all.back(), "org.example.Shell");
            return shellApp && shellApp->front && all.back().apps.front().id == "org.example.Shell";
        },
        20s))
        << describe();

    // The line waited for next says that closing was asked, not that it happened. The waits after
    // it check the outcome twice, in the Dock's list and in the process itself.
    dock->perform(DockAction{"org.example.Logo", "quit"}, &session, [done](std::string l) { done->put(l); });
    ASSERT_TRUE(done->waitFor("dock: asked org.example.Logo to quit (1 of 1)")) << done->items().back();
    ASSERT_TRUE(lists->waitUntil(
        [](const std::vector<DockList>& all) {
            if (all.empty()) return false;
            // The logo is not a kept app, so it may leave the list altogether once closed; a tile
            // that is no longer running would also do.
            const auto logoApp = listed(all.back(), "org.example.Logo");
            return !logoApp || !logoApp->running;
        },
        20s))
        << describe();
    ASSERT_TRUE(quorvane::testing::eventually([&] { return !logo.running(); }, 10s)) << "xlogo went";

    // Force quit ends the terminal's process, this user's own.
    dock->perform(DockAction{"org.example.Shell", "forceQuit"}, &session,
                  [done](std::string l) { done->put(l); });
    ASSERT_TRUE(done->waitFor("dock: force-quit org.example.Shell (1 of 1)")) << done->items().back();
    EXPECT_TRUE(quorvane::testing::eventually([&] { return !shell.running(); }, 10s));
    // The session is removed while the variable whose address names it still exists. The empty
    // sync then returns once the serial queue has finished the work queued before it, and after
    // that the queue is closed.
    dock->remove(&session);
    queue->sync([] {});
    queue->close();
}
