/*
 * Drives the host's real file intake over a secured device connection to check what a search, a
 * listing and a fetch may reveal. A test lays out files in a temporary home, sends a request on
 * the "files" channel, drains the queues by hand and reads the replies from the messages heard.
 * The connection works on one queue and the search walk on another, so a test decides how far a
 * walk gets before an answer is due. Old messages have to be cleared before a request, or they
 * would count as its answers.
 */
#include "../Server/ServerFixture.hpp"
#include "Host/Files/HostFileIntake.hpp"
#include "QuorvaneKit/Files/FileBrowser.hpp"
#include "QuorvaneKit/Files/FileSearch.hpp"

#include <fstream>

namespace quorvane::host {
namespace {

using testing::ConnectionFixture;

// Creates missing parent folders, so a test can name a deep path directly. The content is filler;
// an existing file is overwritten.
void touch(const std::filesystem::path& path, std::size_t size = 3) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// The server as the program makes it, with the real intake over a temporary home; a device dials "files"
// and searches, lists and fetches by paths of its own choosing.
class HostFileSearchWiring : public ConnectionFixture {
protected:
    quorvane::testing::TempFolder home;
    // Lies apart from the home that the intake is given, so anything from here in an answer came
    // through a link or an unchecked path.
    quorvane::testing::TempFolder outside;
    // Receives the intake's log lines in order; tests look at the last one.
    std::vector<std::string> lines;
    Device laptop{DeviceKey(), "Laptop"};
    std::string laptopID;
    std::shared_ptr<ControlChannel> channel;
    // The searches walk on a queue of their own, on the same clock.
    std::shared_ptr<platform::ManualQueue> walker = platform::ManualQueue::make("search", queue->clock());

    // Either queue may post work to the other, so both are drained until a round in which neither
    // ran anything. The limit of 100 rounds keeps work that reposts itself from hanging the test.
    // The clock is not moved here.
    void settle() {
        for (int turn = 0; turn < 100; ++turn)
            if (queue->drain() + walker->drain() == 0) return;
    }

    // The order matters: the intake maker has to be in place before the server starts, and pairing
    // yields the ID under which the permissions are stored.
    void SetUp() override {
        HostFileIntake::Setup setup = HostFileIntake::standard(queue, nullptr);
        setup.folder = home / "Downloads" / "Quorvane";
        setup.home = home.path();
        setup.disks = std::filesystem::path();
        setup.searchQueue = walker;
        // A fixed 2^40 bytes (1 TiB), so results do not depend on the space left on the test
        // machine.
        setup.freeSpace = [] { return std::optional<std::int64_t>(std::int64_t(1) << 40); };
        setup.log = [this](std::string_view line) { lines.emplace_back(line); };
        // The closure holds its own copy of the setup and is mutable because it fills in the
        // permissions when an intake is made.
        fileIntakes = [this, setup](std::shared_ptr<ControlChannel> c, const std::string& device,
                                    const std::string& id, std::function<void(std::string)> onSaved) mutable {
            setup.permissions = permissions;
            return HostFileIntake::maker(setup)(std::move(c), device, id, std::move(onSaved));
        };
        startServer();
        laptopID = pair(laptop);
        permissions->set(DevicePermissions::everything, laptopID);
        channel = dial(laptop, "files");
        ASSERT_TRUE(channel->isSecured());
    }

    // Keeps the listings in order of arrival and drops other messages. It also empties what was
    // heard, so a second call returns only what came since the first.
    std::vector<FileListing> answers() {
        std::vector<FileListing> out;
        for (const auto& m : heard)
            if (const auto* l = m.as<FileListing>()) out.push_back(*l);
        heard.clear();
        return out;
    }

    // Holds a search to exactly one answer. Any other count is recorded as a failure and gives an
    // empty listing, since taking the front of an empty vector would be undefined.
    FileListing search(std::uint32_t id, const std::string& query) {
        heard.clear();
        channel->send(FileSearchRequest{id, query});
        settle();
        const auto all = answers();
        if (all.size() != 1) {
            ADD_FAILURE() << all.size() << " answers";
            return {};
        }
        return all.front();
    }

    static std::vector<std::string> names(const FileListing& listing) {
        std::vector<std::string> out;
        for (const auto& e : listing.entries)
            out.push_back(e.name);
        return out;
    }
};

TEST_F(HostFileSearchWiring, FindsVisibleNamesByAWordOrderedAndLeavesHiddenAndOutsideAlone) {
    touch(home / "Documents" / "Budget 2026.xlsx");
    touch(home / "Documents" / "old" / "my budget.txt");
    touch(home / "Desktop" / "budgetary notes.md");
    touch(home / ".cache" / "budget.tmp");
    touch(home / "Documents" / ".hidden" / "budget.doc");
    touch(home / "Documents" / ".budget-secret");
    touch(outside / "budget-elsewhere.txt");
    // A walk that followed this link would find "budget-elsewhere.txt" and return a fourth name.
    std::filesystem::create_directory_symlink(outside.path(), home / "Documents" / "linked");
    touch(home / "Pictures" / "holiday.jpg");
    // Among names that begin with the word the newest comes first. Files written within one clock tick share
    // a time (and would go by name), so the times are set.
    const auto now = std::filesystem::file_time_type::clock::now();
    // The times work against the alphabet: "budgetary notes.md" is one hour old and must precede
    // the two hours old "Budget 2026.xlsx". "my budget.txt" is the newest, yet comes last because
    // its name does not begin with the word.
    std::filesystem::last_write_time(home / "Documents" / "Budget 2026.xlsx", now - std::chrono::hours(2));
    std::filesystem::last_write_time(home / "Desktop" / "budgetary notes.md", now - std::chrono::hours(1));

    // Upper case in the query, mixed case in the names: matching has to ignore case.
    const auto found = search(7, "BUDGET");
    EXPECT_EQ(found.id, 7u);
    // Names that begin with the word first, then the rest; none behind a dot or a link.
    EXPECT_EQ(names(found),
              (std::vector<std::string>{"budgetary notes.md", "Budget 2026.xlsx", "my budget.txt"}))
        << ::testing::PrintToString(names(found));
    EXPECT_FALSE(found.note);
    for (const auto& e : found.entries)
        EXPECT_EQ(e.path.rfind(home.path().string(), 0), 0u) << e.path;
    ASSERT_FALSE(lines.empty());
    // Compares only the start of the line, leaving the duration after "in " open.
    EXPECT_EQ(lines.back().rfind("files: a search found 3 by name, 3 shown, in ", 0), 0u) << lines.back();

    // Two words: both must be in the name.
    EXPECT_EQ(names(search(8, "budget 2026")), std::vector<std::string>{"Budget 2026.xlsx"});
}

// The third query has five characters but no letter or digit, so it gets the other note: length
// alone does not decide.
TEST_F(HostFileSearchWiring, ShortQueriesAndSymbolsAreAnsweredWithANoteAtOnce) {
    const struct {
        std::string query;
        std::string note;
    } cases[] = {
        {"a", FileSearch::shortNote()},
        {"   ", FileSearch::shortNote()},
        {"** \"\"", FileSearch::noLettersNote()},
    };
    for (const auto& c : cases) {
        const auto answer = search(3, c.query);
        EXPECT_TRUE(answer.entries.empty()) << c.query;
        EXPECT_EQ(answer.note, c.note) << c.query;
    }
}

TEST_F(HostFileSearchWiring, ANewerSearchReplacesTheRunningOneAndALockStopsIt) {
    for (int i = 0; i < 40; ++i)
        touch(home / ("folder" + std::to_string(i)) / "report.txt");
    heard.clear();
    // The first walk is still going when the second request comes (both are taken in one turn).
    channel->send(FileSearchRequest{1, "report"});
    channel->send(FileSearchRequest{2, "report"});
    settle();
    // The replaced search still gets an answer under its own id, so the device is not left waiting
    // for it.
    const auto all = answers();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, 1u);
    EXPECT_EQ(all[0].note, FileSearch::replacedNote());
    EXPECT_TRUE(all[0].entries.empty());
    EXPECT_EQ(all[1].id, 2u);
    EXPECT_EQ(all[1].entries.size(), 40u);

    // Locked after the channel was opened and used, so the lock has to be looked at per search,
    // not just on connecting.
    lock->isLocked = true;
    const auto locked = search(3, "report");
    EXPECT_TRUE(locked.entries.empty());
    EXPECT_EQ(locked.note, std::string(HostFileIntake::lockedText));
}

TEST_F(HostFileSearchWiring, AWalkThatDoesNotFinishIsAnsweredAtFiveSecondsOnce) {
    touch(home / "Documents" / "notes.txt");
    heard.clear();
    channel->send(FileSearchRequest{5, "notes"});
    queue->drain(); // the walk never gets its turn, as behind a folder that does not answer
    EXPECT_TRUE(answers().empty());
    // Moves the manual clock, so the time limit passes without real waiting.
    queue->advance(platform::seconds(FileSearch::patience));
    queue->drain();
    const auto all = answers();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, 5u);
    EXPECT_EQ(all[0].note, FileSearch::lateNote());
    EXPECT_EQ(lines.back(), "files: a search ran out of its 5 s; 0 shown");
    // Now the held walk may run; its late result has to be dropped because the search was already
    // answered.
    settle();
    EXPECT_TRUE(answers().empty()) << "one answer per search";
}

TEST_F(HostFileSearchWiring, PathsFromTheDeviceStayInsideThePlaces) {
    touch(home / "Documents" / "ok.txt", 5);
    touch(outside / "secret.txt", 5);
    touch(home / ".ssh" / "id_key", 5);
    std::filesystem::create_symlink(outside / "secret.txt", home / "Documents" / "escape.txt");
    std::filesystem::create_directory_symlink(outside.path(), home / "Documents" / "away");

    // Without a reply this gives an empty listing with no note, which the checks below would
    // catch. Only the connection's queue is drained, as a listing needs no walk.
    const auto listed = [&](const std::string& path) {
        heard.clear();
        channel->send(FileListRequest{9, path});
        queue->drain();
        const auto all = answers();
        return all.empty() ? FileListing{} : all.front();
    };
    // Links appear by name in their folder, although opening them is refused below.
    EXPECT_EQ(names(listed((home / "Documents").string())),
              (std::vector<std::string>{"away", "escape.txt", "ok.txt"}));
    // "Documents/../.." climbs to the parent of the home, so a check of the path's leading text
    // alone would wrongly accept it.
    for (const std::string& path : {(home / "Documents" / "away").string(), outside.path().string(),
                                    (home / "Documents" / ".." / "..").string(), (home / ".ssh").string(),
                                    std::string("/"), std::string("relative/path")}) {
        const auto answer = listed(path);
        EXPECT_TRUE(answer.entries.empty()) << path;
        EXPECT_EQ(answer.note, std::string(HostFileIntake::outsideNote)) << path;
    }

    // Reports the first offer or result heard. The static id goes up from 20, so no two fetches
    // share one.
    const auto fetched = [&](const std::string& path) {
        static std::uint32_t id = 20;
        heard.clear();
        channel->send(FileGet{id++, path});
        queue->drain();
        for (const auto& m : heard) {
            if (m.is<FileOffer>()) return std::string("offered");
            if (const auto* r = m.as<FileResult>()) return r->status + ": " + r->detail.value_or("");
        }
        return std::string("nothing");
    };
    EXPECT_EQ(fetched((home / "Documents" / "ok.txt").string()), "offered");
    // One wording for all these paths, so the reply does not tell a link from a hidden folder or
    // an outside file.
    const std::string refused = "refused: The computer could not open it (not a file it shares).";
    for (const std::string& path :
         {(home / "Documents" / "escape.txt").string(), (home / "Documents" / "away" / "secret.txt").string(),
          (outside / "secret.txt").string(), (home / "Documents" / ".." / ".ssh" / "id_key").string(),
          (home / ".ssh" / "id_key").string(), std::string("/etc/passwd")})
        EXPECT_EQ(fetched(path), refused) << path;
}

} // namespace
} // namespace quorvane::host
