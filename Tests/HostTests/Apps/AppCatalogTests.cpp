/*
 * Checks the app catalog from listing to launching: it scans a source for apps, hands out ids for
 * them, serves their icons within limits and opens an app only by an id it gave out. Most tests
 * use a desktop made of plain values, whose counters show when the catalog scanned or drew again
 * and when it used what it had kept. Work runs on a manual queue, so replies are there once it is
 * drained and time passes only when a test advances it. The last test uses the real desktop source
 * and starts a real program.
 */
#include "Host/Apps/AppCatalog.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace quorvane;
using namespace quorvane::host;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What a program writes into the named pipe, read until it closes it; waits at most `limitMs` for each part.
std::string readFromPipe(const std::filesystem::path& pipe, int limitMs) {
    // Without O_NONBLOCK, opening a pipe for reading would block until a writer opens it, and a
    // program that never started would hang the test here instead of running into the time limit.
    const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return "(no pipe)";
    std::string got;
    bool opened = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The limit applies to each wait and not to the whole read; when it runs out, whatever has
        // arrived so far is returned.
        if (::poll(&p, 1, limitMs) <= 0) break;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, std::size_t(n));
            opened = true;
        } else if (n == 0 && (opened || (p.revents & POLLHUP))) {
            break;
        }
    }
    ::close(fd);
    return got;
}

platform::DesktopApp desktopApp(const std::string& name, const std::string& icon = {}) {
    platform::DesktopApp app;
    app.id = "org.example." + name + ".desktop";
    app.name = name;
    app.entry = "/usr/share/applications/" + app.id;
    app.icon = icon.empty() ? name : icon;
    app.command = {"/usr/bin/" + name, "--flag"};
    // Without an icon name of its own, an app uses its name, which is the key into `iconBytes`.
    // The fixed time 7 in `modified` shows up in icon keys, as in "org.example.App2@7".
    app.modified = 7;
    return app;
}

// A desktop made of values: what it lists, which icons it draws and what was launched.
struct CatalogDesk {
    // Read anew at each scan and reread, so removing an entry here acts like uninstalling the app
    // while the catalog still has it in its table.
    std::vector<platform::DesktopApp> apps;
    std::map<std::string, std::size_t> iconBytes; // by icon name; absent: none drawn
    int scans = 0;
    int renders = 0;
    std::vector<std::vector<std::string>> launched;
    std::optional<std::string> launchError;
    std::vector<std::string> logLines;

    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.apps");
    std::shared_ptr<AppCatalog> catalog;

    CatalogDesk() {
        AppSource source;
        source.scan = [this] {
            ++scans;
            return apps;
        };
        // Matches by entry path, not by id, since two entries can share an id; no match tells the
        // catalog that the app is gone.
        source.reread = [this](const platform::DesktopApp& listed) -> std::optional<platform::DesktopApp> {
            for (const auto& app : apps)
                if (app.entry == listed.entry) return app;
            return std::nullopt;
        };
        source.iconPNG = [this](const platform::DesktopApp& app, int pixels) -> std::optional<Bytes> {
            EXPECT_EQ(pixels, 128);
            // Counts attempts, including those that draw nothing, so an unchanged count proves
            // that an icon came from the catalog's own store.
            ++renders;
            const auto it = iconBytes.find(app.icon);
            if (it == iconBytes.end()) return std::nullopt;
            return Bytes(it->second, std::uint8_t(app.name.front()));
        };
        source.launch = [this](const std::vector<std::string>& command) {
            launched.push_back(command);
            // An empty result means the launch worked; a text is the reason it failed. The command
            // is recorded in both cases.
            return launchError;
        };
        catalog =
            AppCatalog::make(queue, source, [this](const std::string& line) { logLines.push_back(line); });
    }

    std::vector<AppListReply> ask(AppListRequest request) {
        std::vector<AppListReply> replies;
        // The callback refers to a local vector, which works because the queue is drained before
        // the function returns.
        catalog->answer(std::move(request), [&](AppListReply reply) { replies.push_back(std::move(reply)); });
        queue->drain();
        return replies;
    }
    std::vector<InstalledApp> list() {
        const auto replies = ask({true, {}});
        return replies.size() == 1 && replies[0].apps ? *replies[0].apps : std::vector<InstalledApp>{};
    }
    // Returns the notes meant for the person asking; an empty result means the app was opened
    // without complaint.
    std::vector<std::string> open(const std::string& id) {
        std::vector<std::string> notes;
        catalog->open(id, [&](std::string note) { notes.push_back(std::move(note)); });
        queue->drain();
        return notes;
    }
};

} // namespace

TEST(AppCatalog, ListsInDisplayOrderWithKeyedIdsAndReusesTheScanForThirtySeconds) {
    CatalogDesk desk;
    desk.apps = {desktopApp("Zed"), desktopApp("App10"), desktopApp("App2")};
    const auto apps = desk.list();
    ASSERT_EQ(apps.size(), 3u);
    // Numbers inside names are compared by value: 2 comes before 10, while a plain text comparison
    // would put App10 first.
    EXPECT_EQ(apps[0].name, "App2");
    EXPECT_EQ(apps[1].name, "App10");
    EXPECT_EQ(apps[0].bundleID, "org.example.App2");
    EXPECT_EQ(apps[0].path, "/usr/share/applications/org.example.App2.desktop");
    EXPECT_EQ(apps[0].iconKey, "org.example.App2@7");
    EXPECT_EQ(apps[0].id.size(), 24u);
    EXPECT_NE(apps[0].id, apps[1].id);
    ASSERT_EQ(desk.logLines.size(), 1u);
    EXPECT_TRUE(desk.logLines[0].starts_with("apps: 3 installed apps found in ")) << desk.logLines[0];

    desk.apps.pop_back();
    desk.queue->advance(10s);
    EXPECT_EQ(desk.list().size(), 3u) << "a young table is reused";
    EXPECT_EQ(desk.scans, 1);
    // Now 31 s after the scan but only 21 s after the last use. The rescan shows that the age
    // counts from the scan and that using the table does not renew it.
    desk.queue->advance(21s);
    EXPECT_EQ(desk.list().size(), 2u);
    EXPECT_EQ(desk.scans, 2);
    EXPECT_EQ(desk.logLines.size(), 2u);
    desk.queue->advance(31s);
    desk.list();
    EXPECT_EQ(desk.logLines.size(), 2u) << "the same count is not logged again";

    // Another catalog (another launch of the host) gives other ids for the same paths.
    CatalogDesk other;
    other.apps = desk.apps;
    // Both lists begin with App10 at the same path, so the ids can differ only because the
    // catalogs do.
    EXPECT_NE(other.list()[0].id, desk.list()[0].id);
}

TEST(AppCatalog, IconRequestsAreBoundedByIdsBytesAndKeys) {
    CatalogDesk desk;
    EXPECT_TRUE(desk.ask({false, {}}).empty()) << "a request for nothing gets no reply";

    for (int i = 0; i < 70; ++i) {
        desk.apps.push_back(desktopApp("App" + std::to_string(100 + i)));
        desk.iconBytes[desk.apps.back().icon] = 40'000;
    }
    // Has its own path and so its own id, but gives the icon key "org.example.App100@7", the same
    // as App100.
    auto twin = desktopApp("Twin", "App100");
    twin.id = "org.example.App100.desktop";
    twin.entry = "/opt/twin/org.example.App100.desktop"; // same id and time: the same icon key
    desk.apps.push_back(twin);
    const auto apps = desk.list();
    ASSERT_EQ(apps.size(), 71u);

    // Ids the catalog does not know are skipped, yet the request still gets an answer with an
    // empty icon list; `apps` stays unset because no list was asked for.
    const auto unknown = desk.ask({false, {"000000000000000000000000", "x"}});
    ASSERT_EQ(unknown.size(), 1u);
    ASSERT_TRUE(unknown[0].icons);
    EXPECT_TRUE(unknown[0].icons->empty());
    EXPECT_FALSE(unknown[0].apps);

    std::vector<std::string> ids;
    for (const auto& app : apps)
        if (app.name != "Twin") ids.push_back(app.id);
    // One more than the 64 ids that are looked at, so the last one must not cause a drawing.
    ids.resize(65);
    const auto first = desk.ask({false, ids});
    ASSERT_EQ(first.size(), 1u);
    // 50 times 40,000 is exactly 2,000,000, so a reply may fill the budget completely; the 51st
    // icon would exceed it.
    ASSERT_EQ(first[0].icons->size(), 50u) << "2,000,000 bytes hold 50 icons of 40,000";
    EXPECT_EQ(desk.renders, 64) << "only the first 64 ids are looked at";
    EXPECT_EQ((*first[0].icons)[0].key, apps[0].iconKey);
    EXPECT_EQ((*first[0].icons)[0].png.size(), 40'000u);

    // These 14 ids were drawn by the first request but did not fit into its reply. They need
    // 560,000 bytes, so one more request delivers them all.
    const std::vector<std::string> rest(ids.begin() + 50, ids.begin() + 64);
    const auto second = desk.ask({false, rest});
    EXPECT_EQ(second[0].icons->size(), 14u);
    EXPECT_EQ(desk.renders, 64) << "icons left out for the budget were kept";

    std::string twinID;
    for (const auto& app : apps)
        if (app.name == "Twin") twinID = app.id;
    const auto shared = desk.ask({false, {ids[0], twinID}});
    EXPECT_EQ(shared[0].icons->size(), 1u) << "one icon per key";
}

TEST(AppCatalog, OpensOnlyAppsItListedThatAreStillThere) {
    CatalogDesk desk;
    desk.apps = {desktopApp("Editor"), desktopApp("Mover")};
    const auto apps = desk.list();
    ASSERT_EQ(apps.size(), 2u);

    EXPECT_TRUE(desk.open(apps[0].id).empty());
    ASSERT_EQ(desk.launched.size(), 1u);
    EXPECT_EQ(desk.launched[0], (std::vector<std::string>{"/usr/bin/Editor", "--flag"}));
    EXPECT_EQ(desk.logLines.back(), "apps: opening Editor (org.example.Editor)");

    // The id is cut to 32 characters before it is escaped: the six at the front, among them a
    // quote, a backslash and a line break, leave room for 26 of the 40 letters. Escaping keeps an
    // id sent by a device from breaking the log line or ending its quotes early.
    const std::string madeUp = std::string("ab\"c\\\n") + std::string(40, 'f');
    EXPECT_EQ(desk.open(madeUp),
              std::vector<std::string>{"That app is not on the computer's list any more."});
    EXPECT_EQ(desk.logLines.back(), "apps: refused to open \"ab\\\"c\\\\\\u{a}" + std::string(26, 'f') +
                                        "\": not an app in the list this computer made");

    desk.launchError = "No such file or directory";
    // The person gets a plain sentence, while the system's reason goes only to the log.
    EXPECT_EQ(desk.open(apps[0].id), std::vector<std::string>{"Editor could not be opened."});
    EXPECT_EQ(desk.logLines.back(), "apps: Editor: opening failed: No such file or directory");

    // Mover leaves the desktop but stays in the catalog's table, so its id is still known and the
    // reread is what finds it missing. `launchError` is still set, but the launch is not reached.
    desk.apps.pop_back();
    EXPECT_EQ(desk.open(apps[1].id), std::vector<std::string>{"Mover is no longer on the computer."});
    EXPECT_EQ(desk.logLines.back(),
              "apps: Mover is no longer at /usr/share/applications/org.example.Mover.desktop");
    EXPECT_EQ(desk.list().size(), 1u) << "a gone app makes the next list scan again at once";
    // No time has passed since the first scan, so the table would still be young enough to reuse;
    // only the discovery that Mover is gone forces the second scan.
    EXPECT_EQ(desk.scans, 2);
}

// The real desktop source on a temporary XDG tree: the entry's command runs without a shell, its shell
// characters reaching the program as they stand.
TEST(AppCatalog, TheDesktopSourceStartsTheEntrysCommandWithoutAShell) {
    quorvane::testing::TempFolder root;
    const auto data = root / "data";
    fs::create_directories(data / "applications");
    fs::create_directories(root / "empty");
    const auto source = root / "source.txt";
    std::ofstream(source) << "copied";
    // A shell would split this name at the semicolon and the bar and run `touch pwned`. As a
    // single argument it is just an odd file name.
    const auto target = root / "out;touch pwned|$(id).fifo";
    // The pipe must exist before the launch, or cp would create an ordinary file. cp waits when it
    // opens the pipe until the test opens the reading end, so nothing is lost if it starts first.
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    // The file holds `\$`, which must reach the program as a plain `$`. `%U` stands for files to
    // open; none are given, so it has to vanish. Left in place, it would be cp's last argument and
    // be taken for the destination.
    std::ofstream(data / "applications/copier.desktop")
        << "[Desktop Entry]\nType=Application\nName=Copier\nExec=/bin/cp \"" << source.string() << "\" \""
        << root.path().string() << "/out;touch pwned|\\$(id).fifo\" %U\n";

    const char* oldHome = std::getenv("XDG_DATA_HOME");
    const char* oldDirs = std::getenv("XDG_DATA_DIRS");
    // Copied before the variables are set, because setenv may change or invalidate the text that
    // getenv returned. An empty string here stands for a variable that was not set.
    const std::string savedHome = oldHome ? oldHome : "", savedDirs = oldDirs ? oldDirs : "";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);

    std::vector<std::string> logLines;
    const auto queue = platform::ManualQueue::make("quorvane.apps");
    const auto catalog = AppCatalog::make(queue, AppSource::desktop(),
                                          [&](const std::string& line) { logLines.push_back(line); });
    std::optional<AppListReply> reply;
    catalog->answer({true, {}}, [&](AppListReply r) { reply = std::move(r); });
    queue->drain();
    // Exactly one app can be found because both search paths now lead into the temporary folder,
    // one of them to an empty directory; the machine's own apps stay out.
    ASSERT_TRUE(reply && reply->apps && reply->apps->size() == 1u);
    std::vector<std::string> notes;
    catalog->open(reply->apps->front().id, [&](std::string note) { notes.push_back(note); });
    queue->drain();
    EXPECT_TRUE(notes.empty());

    // The copy writes into the pipe; reading it waits for the program, no timer involved.
    const std::string got = readFromPipe(target, 20'000);
    EXPECT_EQ(got, "copied");
    // `touch pwned` would create its file in the working directory of the started program, so both
    // the temporary folder and the test's own directory are checked.
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    // The environment belongs to the whole test process, so later tests would otherwise search the
    // temporary folder. A variable that was unset or empty before is removed.
    savedHome.empty() ? ::unsetenv("XDG_DATA_HOME") : ::setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
    savedDirs.empty() ? ::unsetenv("XDG_DATA_DIRS") : ::setenv("XDG_DATA_DIRS", savedDirs.c_str(), 1);
}
