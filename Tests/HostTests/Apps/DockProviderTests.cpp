/*
 * Checks the Dock's matching of windows to apps, its reading of kept apps, and its lists and
 * actions, with no display or real process. The first two are static functions tested on plain
 * values. The rest run on a fixture whose source functions read its own members: a test changes
 * the windows or kept apps, moves a manual queue forward, and compares the lists sent to each
 * session and the acts recorded. Nothing reaches a session until the queue is drained or advanced,
 * so a change of windows takes a look and then a settling time to show up as a list.
 */
#include "Host/Apps/DockProvider.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace quorvane;
using namespace quorvane::host;
using namespace std::chrono_literals;

namespace {

// The id ends in ".desktop" as a catalog entry's does, while the Dock's ids leave that ending off.
// The fixed modified value 7 ends up in the icon key: Editor's is "org.example.Editor@7". Without
// a command the app runs "/usr/bin/" plus its name, which the fixture's program table relies on.
platform::DesktopApp dockEntry(const std::string& name, std::vector<std::string> command = {},
                               std::string wmClass = {}) {
    platform::DesktopApp app;
    app.id = "org.example." + name + ".desktop";
    app.name = name;
    app.entry = "/usr/share/applications/" + app.id;
    app.icon = name;
    app.command = command.empty() ? std::vector<std::string>{"/usr/bin/" + name} : std::move(command);
    app.wmClass = std::move(wmClass);
    app.modified = 7;
    return app;
}

// A pid of 0 stands for a window whose process is not known.
platform::HostWindow dockWindow(std::uint32_t id, std::string cls, std::int32_t pid, bool focused = false) {
    platform::HostWindow w;
    w.id = id;
    w.app = std::move(cls);
    w.pid = pid;
    w.focused = focused;
    return w;
}

TEST(DockProviderMatch, AWindowFindsItsEntryByClassProgramOrName) {
    const std::vector<platform::DesktopApp> apps{
        dockEntry("Editor", {"/usr/bin/edit"}, "TextEdit"),
        dockEntry("Notes", {"/usr/bin/python3", "/opt/notes/notes.py"}),
        dockEntry("Sheets", {"/usr/bin/python3", "/opt/sheets/main.py"}),
        dockEntry("Logo", {"xlogo", "-bg", "red"}),
    };
    // Runs parallel to apps: element i is the resolved program of entry i. Both python3 entries
    // resolve to the same interpreter, so the program alone cannot tell Notes from Sheets.
    const std::vector<std::optional<std::string>> programs{"/usr/bin/edit", "/usr/bin/python3.11",
                                                           "/usr/bin/python3.11", "/usr/bin/xlogo"};
    struct Case {
        const char* what;
        platform::HostWindow window;
        std::optional<std::string> program;
        std::vector<std::string> args;
        // The index into apps, or nothing when no entry should match.
        std::optional<std::size_t> expected;
    };
    // In the interpreter case the program fits entries 1 and 2, and the script
    // "/opt/sheets/main.py" among the arguments decides for 2. In the two cases without a process
    // only the class is left: "XLogo" fits the command "xlogo" of entry 3, and "notes" fits the
    // end of "org.example.Notes", entry 1, both without regard to case.
    const std::vector<Case> cases{
        {"the StartupWMClass, whatever the case", dockWindow(1, "textedit", 0), std::nullopt, {}, 0},
        {"one entry with that program", dockWindow(2, "Other", 9), "/usr/bin/edit", {}, 0},
        {"an interpreter: the entry whose script it runs",
         dockWindow(3, "Tk", 9),
         "/usr/bin/python3.11",
         {"python3", "/opt/sheets/main.py"},
         2},
        {"no process: the class is the program's name", dockWindow(4, "XLogo", 0), std::nullopt, {}, 3},
        {"no process: the class is the id's last part", dockWindow(5, "notes", 0), std::nullopt, {}, 1},
        {"nothing matches", dockWindow(6, "Stranger", 0), std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DockProvider::match(c.window, apps, programs, c.program, c.args), c.expected) << c.what;
}

TEST(DockProviderKept, KeptAppsAreReadInTheDockPreferencesShape) {
    quorvane::testing::TempFolder folder;
    const auto entry = folder / "org.example.Notes.desktop";
    std::ofstream(entry) << "[Desktop Entry]\n";
    // Four tiles give two kept apps. The first has an id and the file written above, so it keeps
    // its path. The second has no id and is dropped, the third keeps its id but comes out without
    // a path, and the fourth is skipped because its tile data is a string.
    const auto value = nlohmann::json::parse(R"([
        {"tile-data": {"bundle-identifier": "org.example.Notes", "file-data": {"_CFURLString": "file://)" +
                                             entry.string() + R"("}}},
        {"tile-data": {"file-data": {"_CFURLString": "/nowhere"}}},
        {"tile-data": {"bundle-identifier": "org.example.Gone", "file-data": {"_CFURLString": "/gone/x.desktop"}}},
        {"tile-data": "not a dictionary"}
    ])");
    const std::vector<DockProvider::Kept> expected{{"org.example.Notes", entry.string()},
                                                   {"org.example.Gone", std::nullopt}};
    EXPECT_EQ(DockProvider::keptFrom(value), expected);
    // A preference that is not an array, or is absent, means no kept apps rather than an error.
    EXPECT_TRUE(DockProvider::keptFrom(nlohmann::json::object()).empty());
    EXPECT_TRUE(DockProvider::keptFrom(std::nullopt).empty());
}

// A desktop of values: the catalog's apps, the window list, the kept ones, and what was done.
struct DockDesk : ::testing::Test {
    // Work and timers on this queue run when a test calls drain or advance, which makes the timing
    // checks exact.
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.apps");
    std::vector<platform::DesktopApp> apps{dockEntry("Editor"), dockEntry("Notes"), dockEntry("Mail")};
    std::vector<platform::HostWindow> windows;
    std::vector<DockProvider::Kept> kept;
    // Icon size in bytes by app name. An app missing from the map has no icon.
    std::map<std::string, std::size_t> iconBytes{{"Editor", 100}, {"Notes", 200}, {"Mail", 300}};
    // What the Dock did to windows and processes, in order; the lines below are what it logged.
    std::vector<std::string> acts;
    std::vector<std::string> lines;
    std::set<std::int32_t> foreign; // processes of another user
    std::shared_ptr<AppCatalog> catalog;
    std::shared_ptr<DockProvider> dock;
    std::map<std::string, std::vector<DockList>> sent; // by session
    // Two sessions, told apart by the addresses of these variables.
    int a = 0, b = 0;

    void SetUp() override {
        AppSource source;
        // The functions read the fixture's members at each call, so a test can change windows,
        // kept apps or icons after the Dock has been made.
        source.scan = [this] { return apps; };
        source.iconPNG = [this](const platform::DesktopApp& app, int) -> std::optional<Bytes> {
            const auto it = iconBytes.find(app.name);
            if (it == iconBytes.end()) return std::nullopt;
            return Bytes(it->second, 1);
        };
        source.launch = [this](const std::vector<std::string>& command) -> std::optional<std::string> {
            acts.push_back("launch " + command.front());
            return std::nullopt;
        };
        catalog = AppCatalog::make(queue, source, [](const std::string&) {});
        DockProvider::Parts parts;
        parts.catalog = catalog;
        parts.source.windows = [this] { return std::optional(windows); };
        // Processes 12 and 13 are both Notes, which gives one app with two processes. A pid not
        // named here has no known program, so its window has to be matched by class.
        parts.source.program = [](std::int32_t pid) -> std::optional<std::string> {
            if (pid == 11) return "/usr/bin/Editor";
            if (pid == 12 || pid == 13) return "/usr/bin/Notes";
            if (pid == 5) return "/usr/bin/Mail";
            return std::nullopt;
        };
        parts.source.commandLine = [](std::int32_t) { return std::vector<std::string>{}; };
        // Names resolve to themselves, so an entry's command compares equal to the program paths
        // above.
        parts.source.resolve = [](const std::string& name) { return std::optional(name); };
        parts.source.activate = [this](std::uint32_t id) { return note("activate", id); };
        parts.source.close = [this](std::uint32_t id) { return note("close", id); };
        parts.source.kill = [this](std::int32_t pid) {
            // Refuses without recording an act, so a force quit counts the process as not ended.
            if (foreign.count(pid)) return false;
            return note("kill", std::uint32_t(pid));
        };
        parts.source.kept = [this] { return kept; };
        parts.log = [this](const std::string& l) { lines.push_back(l); };
        // The same pid that the table above gives to Mail. A window of process 5 would match Mail
        // if the Dock did not pass over its own process.
        parts.ownPid = 5;
        dock = DockProvider::make(std::move(parts));
    }
    bool note(const std::string& what, std::uint32_t id) {
        acts.push_back(what + " " + std::to_string(id));
        return true;
    }
    DockProvider::Feed feedTo(const std::string& name) {
        return {[this, name](DockList list) { sent[name].push_back(std::move(list)); }, [] { return true; }};
    }
    // Runs one action to its end and returns its result line. The drain comes before the return
    // because the line is filled in from the queue. Without a session the action counts as session
    // a's.
    std::string perform(const std::string& id, const std::string& action, const void* session = nullptr) {
        std::string line;
        dock->perform(DockAction{id, action}, session ? session : &a, [&](std::string l) { line = l; });
        queue->drain();
        return line;
    }
    // One word for each app in list order: "+" for running, "*" for in front, "#" when this list
    // carries its icon. "Editor+*# " is a running app in front, sent with its icon.
    static std::string described(const DockList& list) {
        std::string out;
        for (const auto& app : list.apps)
            out += app.name + (app.running ? "+" : "") + (app.front ? "*" : "") + (app.icon ? "#" : "") + " ";
        return out;
    }
};

TEST_F(DockDesk, RunningAppsComeFirstMostRecentlyInFrontThenTheKeptOnesOnce) {
    windows = {dockWindow(1, "Notes", 12), dockWindow(2, "Editor", 11, true), dockWindow(3, "Notes", 13),
               dockWindow(4, "Mail", 5)};
    // Mail has no window that counts and appears as kept, Notes is already listed as running and
    // is not repeated, and Gone is not in the catalog and is left out.
    kept = {
        {"org.example.Mail", std::nullopt}, {"org.example.Notes", std::nullopt}, {"org.example.Gone", {}}};
    dock->request(DockRequest{true, {}}, &a, feedTo("a"));
    queue->drain();
    ASSERT_EQ(sent["a"].size(), 1u);
    // The host's own window (pid 5) is not Mail's; Mail is only kept. Two processes of Notes make one tile.
    EXPECT_EQ(described(sent["a"][0]), "Editor+*# Notes+# Mail# ");
    EXPECT_EQ(sent["a"][0].apps[0].id, "org.example.Editor");
    EXPECT_EQ(sent["a"][0].apps[0].iconKey, "org.example.Editor@7");

    // Notes comes to the front: it leads the next list, and no icon travels twice.
    windows[0].focused = true;
    windows[1].focused = false;
    // The first step lets the Dock look and notice the change; the second lets the settling time
    // pass, after which the list goes out.
    queue->advance(DockProvider::lookEvery);
    queue->advance(DockProvider::settle);
    ASSERT_EQ(sent["a"].size(), 2u);
    EXPECT_EQ(described(sent["a"][1]), "Notes+* Editor+ Mail ");

    // Notes quits: it moves to the kept part.
    windows = {dockWindow(2, "Editor", 11, true)};
    queue->advance(DockProvider::lookEvery);
    queue->advance(DockProvider::settle);
    ASSERT_EQ(sent["a"].size(), 3u);
    // Notes is no longer running and falls back to its place among the kept apps, after Mail.
    EXPECT_EQ(described(sent["a"][2]), "Editor+* Mail Notes ");
}

TEST_F(DockDesk, OnlyWatchingSessionsGetListsAndABurstMakesOne) {
    windows = {dockWindow(2, "Editor", 11, true)};
    dock->request(DockRequest{false, {}}, &b, feedTo("b"));
    // The key in the request names an icon the device already has.
    dock->request(DockRequest{true, {"org.example.Editor@7"}}, &a, feedTo("a"));
    queue->drain();
    EXPECT_TRUE(sent["b"].empty());
    ASSERT_EQ(sent["a"].size(), 1u);
    EXPECT_EQ(described(sent["a"][0]), "Editor+* ") << "the icon it named is not sent";

    // Two launches a look apart: one list, a settling time after the last.
    windows.push_back(dockWindow(3, "Notes", 12));
    queue->advance(DockProvider::lookEvery);
    // Process 14 has no known program, so this window is found to be Mail by its class.
    windows.push_back(dockWindow(4, "Mail", 14));
    queue->advance(DockProvider::lookEvery);
    // The second change starts the settling time again. Counted from the first change it would
    // have run out by now, and a list would already have been sent.
    queue->advance(DockProvider::settle - 1ms);
    EXPECT_EQ(sent["a"].size(), 1u) << "waits for the burst to settle";
    queue->advance(1ms);
    ASSERT_EQ(sent["a"].size(), 2u);
    EXPECT_EQ(described(sent["a"][1]), "Editor+* Notes+# Mail+# ");
    EXPECT_TRUE(sent["b"].empty());

    // The session that stops watching, or goes, gets nothing more.
    dock->request(DockRequest{false, {}}, &a, feedTo("a"));
    // A change that would make a list for a watching session; three looks pass and none is sent.
    windows.pop_back();
    queue->advance(DockProvider::lookEvery * 3);
    EXPECT_EQ(sent["a"].size(), 2u);
}

TEST_F(DockDesk, IconsStayWithinTheBudgetAndFollowInLaterLists) {
    // Together the two icons are 190 bytes over the budget: Editor takes all but 10 and Notes
    // needs 200. Editor's goes with the first list and Notes' has to wait.
    iconBytes = {{"Editor", DockIconBook::iconBudget - 10}, {"Notes", 200}};
    windows = {dockWindow(2, "Editor", 11, true), dockWindow(3, "Notes", 12)};
    dock->request(DockRequest{true, {}}, &a, feedTo("a"));
    // Each request is answered with a list of its own. The second has the whole budget again and
    // nothing left to send but the icon that was held back.
    dock->request(DockRequest{true, {}}, &a, feedTo("a"));
    queue->drain();
    ASSERT_EQ(sent["a"].size(), 2u);
    EXPECT_EQ(described(sent["a"][0]), "Editor+*# Notes+ ");
    EXPECT_EQ(described(sent["a"][1]), "Editor+* Notes+# ");
}

TEST_F(DockDesk, ActsOpenQuitAndForceQuitTheAppsOwnWindowsAndProcesses) {
    // Notes has three windows in two processes: window 1 in process 12, windows 3 and 6 in process
    // 13.
    windows = {dockWindow(1, "Notes", 12), dockWindow(2, "Editor", 11, true), dockWindow(3, "Notes", 13),
               dockWindow(6, "Notes", 13)};
    kept = {{"org.example.Mail", std::nullopt}};
    EXPECT_EQ(perform("org.example.Notes", "open"), "dock: opening org.example.Notes");
    EXPECT_EQ(perform("org.example.Mail", "open"), "dock: opening org.example.Mail");
    // An app with windows has its first one activated; one that is only kept is launched by its
    // command.
    EXPECT_EQ(acts, (std::vector<std::string>{"activate 1", "launch /usr/bin/Mail"}));
    acts.clear();

    // All three windows are asked to close, but the count in the line is of processes, so it says
    // 2 and not 3.
    EXPECT_EQ(perform("org.example.Notes", "quit"), "dock: asked org.example.Notes to quit (2 of 2)");
    EXPECT_EQ(acts, (std::vector<std::string>{"close 1", "close 3", "close 6"}));
    acts.clear();

    foreign = {13};
    EXPECT_EQ(perform("org.example.Notes", "forceQuit"), "dock: force-quit org.example.Notes (1 of 2)");
    EXPECT_EQ(acts, (std::vector<std::string>{"kill 12"})) << "another user's process is left alone";
    acts.clear();

    struct Case {
        const char* id;
        const char* action;
        const char* line;
    };
    // An id the Dock does not show is refused, while Mail, kept but not running, is accepted with
    // nothing to do: 0 of 0. None of the three may touch a window or process.
    for (const Case& c : std::vector<Case>{
             {"org.example.Unknown", "quit",
              "dock: quit refused for org.example.Unknown: not an app in this computer's Dock or running"},
             {"org.example.Notes", "hide", "dock: unknown action hide"},
             {"org.example.Mail", "quit", "dock: asked org.example.Mail to quit (0 of 0)"},
         })
        EXPECT_EQ(perform(c.id, c.action), c.line);
    EXPECT_TRUE(acts.empty());
}

TEST_F(DockDesk, AnAppThatDoesNotQuitIsReportedToTheAskingSessionOnly) {
    windows = {dockWindow(2, "Editor", 11, true), dockWindow(3, "Notes", 12)};
    // Session a does not watch, so it has received no list by the time it asks for the quit.
    // Session b watches and has had its first one, which the clear below removes from the record.
    dock->request(DockRequest{false, {}}, &a, feedTo("a"));
    dock->request(DockRequest{true, {}}, &b, feedTo("b"));
    queue->drain();
    sent.clear();
    EXPECT_EQ(perform("org.example.Notes", "quit", &a), "dock: asked org.example.Notes to quit (1 of 1)");
    // Closing is merely recorded here, so the Notes window is still there when the check comes due
    // and the app counts as not having quit.
    queue->advance(DockProvider::quitCheck);
    ASSERT_EQ(sent["a"].size(), 1u);
    EXPECT_EQ(sent["a"][0].note, "Notes has not quit. It may be asking something on the computer's screen.");
    // The report travels as a full list with a note. Being the first list this session gets, it
    // also brings the icons.
    EXPECT_EQ(described(sent["a"][0]), "Editor+*# Notes+# ") << "its first list, with the icons";
    EXPECT_TRUE(sent["b"].empty());
    EXPECT_EQ(lines, (std::vector<std::string>{"dock: org.example.Notes has not quit after 3 s"}));

    // One that went is not reported; neither is one whose session has gone.
    perform("org.example.Notes", "quit", &a);
    // Editor stays open, so this quit would be reported to b. Removing b before the check is due
    // must drop the report, and it must not go to a instead.
    perform("org.example.Editor", "quit", &b);
    dock->remove(&b);
    windows = {dockWindow(2, "Editor", 11, true)};
    queue->advance(DockProvider::quitCheck);
    EXPECT_EQ(sent["a"].size(), 1u);
    EXPECT_TRUE(sent["b"].empty());
}

} // namespace
