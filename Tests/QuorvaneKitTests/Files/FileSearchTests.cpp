/*
 * Checks how typed text is turned into words that filter, rank and cap a list of hits, and which
 * paths below given root folders can be reached. The search tests work on values in memory and
 * pass the entry lookup and the stop in as functions. The reach test builds real folders and links
 * in temporary folders, because its answers depend on what is on disk.
 */
#include "QuorvaneKit/Files/FileReach.hpp"
#include "QuorvaneKit/Files/FileSearch.hpp"
#include "Support/TempFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace quorvane;
using Words = std::vector<std::string>;

TEST(FileSearch, QueriesBecomeFoldedWordsOnlyWithOneOfTwoCharacters) {
    EXPECT_FALSE(FileSearch::words(""));
    EXPECT_FALSE(FileSearch::words(" \t\n "));
    // None of the three words has two characters, so there is no query. In the next check "ab" is
    // long enough and carries the single "c" along.
    EXPECT_FALSE(FileSearch::words("a b c"));
    EXPECT_EQ(FileSearch::words("ab c"), (Words{"ab", "c"}));
    // Upper case, accents and full-width letters fold to the plain lower-case word.
    EXPECT_EQ(FileSearch::words("R\u00c9SUM\u00c9"), Words{"resume"});
    EXPECT_EQ(FileSearch::words("\uff32\uff45\uff50\uff4f\uff52\uff54"), Words{"report"});
    EXPECT_EQ(FileSearch::words("  two   blanks  "), (Words{"two", "blanks"}));
    // Only the first 200 characters count.
    const std::string longQuery = std::string(199, 'x') + " yy";
    // The 199 letters and the blank after them fill the 200 characters, so "yy" falls away whole.
    EXPECT_EQ(FileSearch::words(longQuery), (Words{std::string(199, 'x')}));
}

TEST(FileSearch, PiecesAreRunsOfLettersAndDigitsKeptOnce) {
    EXPECT_EQ(FileSearch::pieces({"report.pdf"}), (Words{"report", "pdf"}));
    EXPECT_EQ(FileSearch::pieces({"a-b", "b"}), (Words{"a", "b"}));
    EXPECT_TRUE(FileSearch::pieces({"\"**\"", "**"}).empty());
    EXPECT_EQ(FileSearch::pieces({"cafe\u0301s"}), Words{"cafe\u0301s"}) << "a combining mark stays in";
    EXPECT_EQ(FileSearch::pieces({"x\u200dy"}), Words{"x\u200dy"}) << "a join control stays in";
}

TEST(FileSearch, MatchesRanksAndOrders) {
    const Words words{"tax", "2026"};
    EXPECT_TRUE(FileSearch::matches("My TAX return 2026.pdf", words));
    EXPECT_FALSE(FileSearch::matches("tax 2025.pdf", words));
    // With no words there is nothing the name could lack, so it matches.
    EXPECT_TRUE(FileSearch::matches("anything", {}));
    // Lower is better: 0 when the name begins with the words in a row, 1 when it begins with the
    // first but others stand between, 2 when something else comes first.
    EXPECT_EQ(FileSearch::rank("Tax 2026 final", words), 0);
    EXPECT_EQ(FileSearch::rank("tax return 2026", words), 1);
    EXPECT_EQ(FileSearch::rank("my tax 2026", words), 2);

    struct Item {
        std::string name;
        std::optional<double> modified;
    };
    // Rank goes before time: "x tax 2026" is the newest at 9.0 and still comes last. Within a rank
    // the newer comes first and undated items go to the end. Equal times fall back to the name
    // with digits read as numbers, so file9 precedes file10. Equal items are both kept.
    const std::vector<Item> items{{"tax 2026 b", std::nullopt}, {"tax 2026 z", 5.0},
                                  {"x tax 2026", 9.0},          {"tax 2026 b", std::nullopt},
                                  {"tax 2026 file10", 1.0},     {"tax 2026 file9", 1.0}};
    // The return type is spelled out because a lambda would otherwise return a copy of the name.
    const auto ordered = FileSearch::ordered(
        items, words, [](const Item& i) -> const std::string& { return i.name; },
        [](const Item& i) { return i.modified; });
    std::vector<std::string> names;
    for (const auto& i : ordered)
        names.push_back(i.name);
    EXPECT_EQ(names, (Words{"tax 2026 z", "tax 2026 file9", "tax 2026 file10", "tax 2026 b", "tax 2026 b",
                            "x tax 2026"}));
}

TEST(FileSearch, PickStopsAtTheCapCountsPathsOnceAndHearsTheStop) {
    std::vector<FileSearch::Hit> hits;
    for (const char* path : {"/h/a report", "/h/a report", "/h/b report", "/h/c report", "/h/no"})
        hits.push_back({path, std::string(path).substr(3), std::nullopt});
    const auto entryOf = [](const FileSearch::Hit& h) -> std::optional<FileEntry> {
        return FileEntry{h.name, h.path, false, 1, std::nullopt, true};
    };
    std::vector<std::string> found;
    // With a cap of 2, a and b fill the list while c still matches, so the result is cut. With 3,
    // only "/h/no" is left over, which does not match, so nothing was cut.
    const auto two = FileSearch::pick(hits, {"report"}, 2, entryOf, nullptr,
                                      [&](const FileEntry& e) { found.push_back(e.path); });
    EXPECT_EQ(two.entries.size(), 2u);
    EXPECT_TRUE(two.cut);
    EXPECT_EQ(found, (Words{"/h/a report", "/h/b report"}));
    const auto three = FileSearch::pick(hits, {"report"}, 3, entryOf, nullptr, nullptr);
    EXPECT_EQ(three.entries.size(), 3u);
    EXPECT_FALSE(three.cut);

    const auto stopped = FileSearch::pick(
        hits, {"report"}, 3, entryOf, [] { return true; }, nullptr);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(stopped.entries.empty());
    bool asked = false;
    // The lambda sets the flag and returns it, so the flag shows whether the stop was asked at
    // all; with no hits it is not.
    FileSearch::pick(
        std::vector<FileSearch::Hit>{}, {"report"}, 3, entryOf, [&] { return asked = true; }, nullptr);
    EXPECT_FALSE(asked);

    EXPECT_EQ(
        FileSearch::listing(1, {}, true, true).note,
        "Showing the first 200. Type more of the name to find fewer. Showing what was found in 5 seconds.");
    EXPECT_FALSE(FileSearch::listing(1, {}, false, false).note);
    EXPECT_FALSE(FileSearch::ask("report", Capabilities::files));
    EXPECT_TRUE(FileSearch::ask("report", Capabilities::fileSearch));
}

namespace {

// The stream is a temporary, closed at the end of its statement, so the file is complete on disk
// when this returns.
void makeFile(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

} // namespace

TEST(FileReach, PathsBelowARootThroughVisibleRealFoldersOnly) {
    quorvane::testing::TempFolder home;
    quorvane::testing::TempFolder away;
    const std::string docs = (home / "Documents").string();
    makeFile(home / "Documents" / "a.txt");
    // This folder's path begins with the same letters as the root, so comparing text without the
    // separator would let it in.
    makeFile(home / "Documents2" / "a.txt");
    makeFile(home / "Documents" / ".dot" / "b.txt");
    makeFile(home / "Documents" / ".c.txt");
    makeFile(away / "d.txt");
    std::filesystem::create_directory_symlink(away.path(), home / "Documents" / "link");
    std::filesystem::create_symlink(away / "d.txt", home / "Documents" / "file-link");

    FileReach reach(Words{docs + "/"});
    EXPECT_EQ(reach.roots(), Words{docs});
    EXPECT_FALSE(reach.entry(docs)) << "the root itself";
    EXPECT_TRUE(reach.entry(docs + "/a.txt"));
    EXPECT_FALSE(reach.entry((home / "Documents2" / "a.txt").string()));
    // Three of these lead to the existing a.txt through "..", a doubled slash or a dot, and are
    // refused for their spelling alone.
    for (const std::string& bad :
         {docs + "/../Documents/a.txt", docs + "//a.txt", docs + "/sub/", docs + "/./a.txt",
          docs + "/.dot/b.txt", docs + "/link/d.txt", docs + "/.c.txt"})
        EXPECT_FALSE(reach.entry(bad)) << bad;
    EXPECT_TRUE(reach.entry(docs + "/file-link"))
        << "a file that is itself a link is not refused by the folders";
    EXPECT_EQ(FileReach(Words{"/"}).roots(), Words{"/"});

    // A later root is still tried when the first one's folders refuse.
    FileReach two(Words{home.path().string(), docs + "/.dot"});
    // Here .dot is the root itself, so only what lies below it is judged.
    EXPECT_TRUE(two.entry(docs + "/.dot/b.txt"));
    EXPECT_FALSE(FileReach(Words{home.path().string()}).entry(docs + "/.dot/b.txt"));

    // Confining what a device names: links are followed, and must land inside.
    FileReach places(home.path(), std::filesystem::path());
    EXPECT_EQ(places.confine(docs + "/a.txt", false), std::filesystem::canonical(docs + "/a.txt").string());
    // The same link passed entry above; here it is refused because its target lies in the other
    // temporary folder.
    EXPECT_FALSE(places.confine(docs + "/file-link", false));
    EXPECT_FALSE(places.confine(docs + "/link", true));
    EXPECT_FALSE(places.confine(docs + "/../Documents/a.txt", false));
    EXPECT_FALSE(places.confine(docs + "/.dot/b.txt", false));
    // The flag decides about the root itself: accepted with true, refused with false.
    EXPECT_TRUE(places.confine(home.path().string(), true));
    EXPECT_FALSE(places.confine(home.path().string(), false));
    EXPECT_FALSE(places.confine("Documents/a.txt", false));
}
