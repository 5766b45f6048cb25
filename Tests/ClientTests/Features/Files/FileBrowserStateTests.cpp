// The browser's state over the real send queue and file worker; the worker's queue is never run, so a host
// that is slow to answer is one whose request is still waiting there.
#include "Client/Features/Files/FileBrowserState.hpp"
#include "Client/Features/Files/RemoteFileBrowser.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace quorvane::client {
namespace {

// Wires the state to hooks that a test can turn: paired decides whether the queue gets a line to
// the host, and shown is what the state hears when it asks if its sheet is on screen. The show
// hook records each call and also updates shown, so a sheet that stepped aside counts as hidden
// from then on.
struct BrowserStateDesk : ::testing::Test {
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<platform::ManualQueue> workerQueue = platform::ManualQueue::make("files", main->clock());
    std::shared_ptr<FileSendQueue> queue;
    std::shared_ptr<FileBrowserState> state;
    bool paired = true;
    bool shown = true;
    std::vector<bool> shows;
    std::vector<std::string> lines;

    void SetUp() override {
        FileWorker::Setup worker;
        worker.queue = workerQueue;
        queue = FileSendQueue::make({main, FileWorker::make(worker), folder / "history.json", folder / "in",
                                     folder / "out", nullptr});
        // With no line the queue answers at once that the device is not paired. With one, the
        // request goes to the worker and waits there.
        queue->line = [this](const std::string&) -> std::optional<FileLine> {
            if (!paired) return std::nullopt;
            return FileLine{};
        };
        state = FileBrowserState::make(main, [this](std::string_view l) { lines.emplace_back(l); });
        state->queue = queue;
        state->show = [this](bool s) {
            shows.push_back(s);
            shown = s;
        };
        state->isShown = [this] { return shown; };
    }
};

TEST_F(BrowserStateDesk, ASlowHostMakesTheSheetStepAsideOnceAndStopForgetsTheFolder) {
    state->start("Studio", "computer", Capabilities::files);
    // The two checks stand at 2.4 and 2.6 seconds after the start, on either side of the moment
    // when the sheet gives way.
    main->advance(platform::seconds(2.4));
    EXPECT_FALSE(state->steppedAside());
    main->advance(platform::seconds(0.2));
    EXPECT_TRUE(state->steppedAside());
    EXPECT_EQ(shows, std::vector<bool>{false});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "files: Studio is slow to show \"its places\": stepping aside so its screen can be seen");
    // While stepped aside, coming on screen again asks nothing.
    state->loadIfNeeded();
    main->advance(platform::seconds(3));
    EXPECT_EQ(lines.size(), 1u);

    // The folder joins the trail while its listing is still awaited, so giving up the wait has to
    // take it out again.
    state->openFolder(FileEntry{"Music", "/home/u/Music", true, {}, {}, true});
    state->stopWaiting();
    EXPECT_FALSE(state->steppedAside());
    EXPECT_TRUE(state->trail().empty()) << "the folder waited for leaves the trail";
    EXPECT_FALSE(state->listing());

    // A sheet the user closed does not step aside.
    shown = false;
    state->load();
    // Longer than the 2.6 seconds that sufficed above, so it is the hidden sheet that makes the
    // difference.
    main->advance(platform::seconds(3));
    EXPECT_FALSE(state->steppedAside());
}

TEST_F(BrowserStateDesk, SearchesWaitForTheTypingToRestAndNeedTwoLettersAndAHostThatSearches) {
    paired = false; // answers come at once: "not paired"
    state->start("Studio", "computer", Capabilities::files | Capabilities::fileSearch);
    ASSERT_TRUE(state->listing());
    EXPECT_EQ(state->listing()->note, "This device is not paired with Studio.");

    state->setQuery("a");
    // A full second is more than a search needs to start, so the missing results are due to the
    // length of the query.
    main->advance(platform::seconds(1));
    EXPECT_FALSE(state->results()) << "one letter sends nothing";
    state->setQuery("ab");
    main->advance(platform::seconds(0.2));
    state->setQuery("abc");
    // Now 0.4 seconds after "ab" but only 0.2 after "abc". Results come at 0.4 after the last key,
    // so each key must start the wait anew.
    main->advance(platform::seconds(0.2));
    EXPECT_FALSE(state->results()) << "still typing";
    main->advance(platform::seconds(0.2));
    ASSERT_TRUE(state->results());
    EXPECT_EQ(state->results()->note, "This device is not paired with Studio.");

    // Blanks alone do not count as a search.
    state->setQuery("   ");
    EXPECT_FALSE(state->isSearching());
    state->setQuery("report");
    state->openFolder(FileEntry{"Music", "/home/u/Music", true, {}, {}, true});
    EXPECT_EQ(state->query(), "") << "opening a folder ends the search";
    // Gives the search for "report", still waiting when the folder was opened, time to show up if
    // it had not been dropped.
    main->advance(platform::seconds(1));
    EXPECT_FALSE(state->results());

    state->start("Studio", "computer", Capabilities::files);
    state->setQuery("report");
    main->advance(platform::seconds(1));
    EXPECT_FALSE(state->results()) << "a host that does not search is not asked";
}

TEST_F(BrowserStateDesk, PicksAreFilesKeptAcrossFoldersAndTakenInNameOrder) {
    paired = false;
    state->start("Studio", "computer", Capabilities::files);
    // Picked in the opposite order to the one expected. The names also tell number order from
    // letter order: by letters "file10.txt" would come before "file9.txt", as '1' is less than
    // '9'.
    const FileEntry b{"file10.txt", "/h/b/file10.txt", false, 1, {}, true};
    const FileEntry a{"file9.txt", "/h/a/file9.txt", false, 1, {}, true};
    state->togglePick(b);
    state->openFolder(FileEntry{"a", "/h/a", true, {}, {}, true});
    state->togglePick(a);
    // Neither a folder nor an entry whose last flag is false can be picked, so the count stays at
    // 2.
    state->togglePick(FileEntry{"a", "/h/a", true, {}, {}, true});
    state->togglePick(FileEntry{"App", "/h/App", false, {}, {}, false});
    EXPECT_EQ(state->picked().size(), 2u);
    const auto picks = state->takePicks();
    ASSERT_EQ(picks.size(), 2u);
    EXPECT_EQ(picks[0].name, "file9.txt");
    EXPECT_EQ(picks[1].name, "file10.txt");
    // Taking the picks empties them, so the same files are not handed out twice.
    EXPECT_TRUE(state->picked().empty());
    state->back();
    // Only one folder was opened, so this second step back starts from an empty trail and must
    // leave it empty.
    state->back();
    EXPECT_TRUE(state->trail().empty());
}

// A listing's date that no file can have (from a hostile host) is left out of the line under the name.
TEST(RemoteFileBrowserText, ADateNoFileCanHaveIsLeftOut) {
    FileEntry entry{"notes", "/notes", false, 2048, 1e300, true};
    EXPECT_EQ(RemoteFileBrowser::detail(entry), "2 KB");
    // A moment in mid-November 2023, far enough from New Year for the year to be the same in every
    // time zone.
    entry.modified = 1700000000;
    EXPECT_NE(RemoteFileBrowser::detail(entry).find("2023"), std::string::npos)
        << RemoteFileBrowser::detail(entry);
}

} // namespace
} // namespace quorvane::client
