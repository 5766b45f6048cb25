/*
 * Checks the messages that list and open installed apps, the table that gives apps their ids, and
 * the search over them. Payloads go through JSON and back, and malformed ones must throw. AppTable
 * derives each id from the app's path and a key, so an id made with one key finds nothing in a
 * table built with another. AppSearch folds names and queries to a common form, then ranks the
 * matches.
 */
#include "QuorvaneKit/Protocol/AppList.hpp"
#include "Support/Payloads.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <numeric>

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// Byte i is start + step * i, cut to eight bits. keyOf(0, 1) gives 0 to 31, keyOf(0xFF, 0) gives
// 32 bytes of 0xFF, and keyOf(7, 3) runs from 7 to 100.
platform::SymmetricKey keyOf(std::uint8_t start, std::uint8_t step) {
    Bytes k(32);
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(start + step * i);
    return platform::SymmetricKey(k);
}

InstalledApp app(std::string name, std::string path = "") {
    // The default path has to be built before the next line moves name away. The id stays empty,
    // since AppTable is what fills it in.
    if (path.empty()) path = "/Applications/" + name + ".app";
    return InstalledApp{"", std::move(name), "", std::move(path), ""};
}

std::vector<std::string> names(const std::vector<InstalledApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps)
        out.push_back(a.name);
    return out;
}

} // namespace

TEST(AppListMessages, JsonPayloadsRoundTrip) {
    const InstalledApp editor{"0123456789abcdef01234567", "Editor", "com.example.editor",
                              "/Applications/Editor.app", "com.example.editor@2.1"};
    expectRoundTrip(editor);
    expectRoundTrip(AppListRequest{true, {}});
    expectRoundTrip(AppListRequest{false, {"a", "b"}});
    expectRoundTrip(
        AppListReply{std::vector<InstalledApp>{editor}, std::vector<AppIcon>{{"k", Bytes{0x89, 'P'}}}, "n"});
    // An empty app list is a different reply from an absent one, and the round trip must keep them
    // apart.
    expectRoundTrip(AppListReply{std::vector<InstalledApp>{}, {}, {}});
    expectRoundTrip(AppOpen{"0123456789abcdef01234567"});
}

TEST(AppListMessages, ReplyLeavesAbsentFieldsOutAndIconsAreBase64) {
    // Fields that are not set are left out instead of written as null, so a reply with nothing set
    // is {}, and {} reads back as that same reply.
    EXPECT_EQ(jsonOf(AppListReply{{}, {}, "The Mac is locked. Unlock it first."}),
              R"({"note":"The Mac is locked. Unlock it first."})");
    EXPECT_EQ(jsonOf(AppListReply{}), "{}");
    EXPECT_EQ(jsonOf(AppIcon{"k", Bytes{0, 1, 2}}), R"({"key":"k","png":"AAEC"})");
    EXPECT_EQ(read<AppListReply>("{}"), AppListReply{});
}

TEST(AppListMessages, MalformedJsonIsRefused) {
    // Each text breaks one rule: a required key is missing, a value is null or of the wrong type,
    // or the icon data is not base64. The reply cases show that one bad app or icon inside a list
    // refuses the whole message.
    const std::function<void()> cases[] = {
        [] { read<InstalledApp>(R"({"id":"","name":"A","bundleID":"","path":"/A.app"})"); },
        [] { read<InstalledApp>(R"({"id":"","name":"A","bundleID":null,"path":"/A.app","iconKey":""})"); },
        [] { read<AppIcon>(R"({"key":"k"})"); },
        [] { read<AppIcon>(R"({"key":"k","png":"not base64!"})"); },
        [] { read<AppListRequest>(R"({"list":true})"); },
        [] { read<AppListRequest>(R"({"icons":[]})"); },
        [] { read<AppListRequest>(R"({"list":true,"icons":[1]})"); },
        [] { read<AppListReply>(R"({"apps":{}})"); },
        [] { read<AppListReply>(R"({"apps":[{"name":"A"}]})"); },
        [] { read<AppListReply>(R"({"icons":[{"key":"k"}]})"); },
        [] { read<AppListReply>(R"({"note":5})"); },
        [] { read<AppOpen>(R"({})"); },
        [] { read<AppOpen>(R"({"id":7})"); },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_THROW(cases[i](), json::JsonError) << "case " << i;
}

// Fixed expected values pin the derivation itself, so a change to it fails here even if the ids
// stay consistent with each other. An id is 24 hex digits, and the same path under another key
// gives an unrelated one.
TEST(AppTable, IdsAreKeyedPathCodes) {
    const auto key = keyOf(0, 1);
    EXPECT_EQ(AppTable::id("/Applications/Safari.app", key), "a3a298e9b143c4330c091a94");
    EXPECT_EQ(AppTable::id("/Applications/Safari.app", keyOf(0xFF, 0)), "88f8ee9f149e48fea29d0377");
}

TEST(AppTable, GivesIdsKeepsTheFirstOfOnePathAndFindsById) {
    const auto key = keyOf(7, 3);
    EXPECT_TRUE(AppTable({}, key).apps.empty());

    auto first = app("Mail", "/Applications/Mail.app");
    first.bundleID = "first";
    auto second = app("Mail copy", "/Applications/Mail.app");
    // first and second share a path, so four apps become three. The one given first is kept, even
    // though the result is sorted by name and no longer shows the order given.
    const AppTable table({app("Zed"), first, second, app("Atlas")}, key);
    EXPECT_EQ(names(table.apps), (std::vector<std::string>{"Atlas", "Mail", "Zed"}));
    ASSERT_EQ(table.byID.size(), 3u);

    const auto mailID = AppTable::id("/Applications/Mail.app", key);
    const auto found = table.app(mailID);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bundleID, "first");
    EXPECT_EQ(found->id, mailID);
    EXPECT_EQ(table.app("000000000000000000000000"), std::nullopt);
    // Lookup needs the whole id; the first 23 of its 24 digits find nothing.
    EXPECT_EQ(table.app(mailID.substr(0, 23)), std::nullopt);
    EXPECT_EQ(table.app(AppTable::id("/Applications/Mail.app", keyOf(1, 1))), std::nullopt);
}

// Digits compare as numbers, so app 2 comes before App 10, and case is ignored. Émile sorts under
// E, ahead of Same. The two apps named Same are ordered by path, /a before /b, although they were
// given the other way round.
TEST(AppSearch, SortsByNameAsAPersonWouldThenByPath) {
    const auto apps = AppSearch::sorted({app("App 10"), app("Same", "/b/Same.app"), app("app 2"),
                                         app("Same", "/a/Same.app"), app("Zebra"), app("Émile")});
    EXPECT_EQ(names(apps), (std::vector<std::string>{"app 2", "App 10", "Émile", "Same", "Same", "Zebra"}));
    EXPECT_EQ(apps[3].path, "/a/Same.app");
}

// Folding trims the ends, including a line break and a no-break space, lowers case, drops accents,
// turns full-width characters into plain ones and writes ß as ss.
TEST(AppSearch, FoldsCaseAccentsAndWidths) {
    EXPECT_EQ(AppSearch::fold("  Café\n"), "cafe");
    EXPECT_EQ(AppSearch::fold("ＡＢＣ１"), "abc1");
    EXPECT_EQ(AppSearch::fold("\u00A0Straße "), "strasse");
    EXPECT_EQ(AppSearch::fold("   "), "");
}

TEST(AppSearch, FiltersByBeginningThenLaterWordThenAnywhere) {
    const std::vector<InstalledApp> apps{
        app("Barcode Scanner"), app("Visual Studio Code"), app("Code Runner"),   app("Maps"),
        app("(Beta) Tool"),     app("Café Menu"),          app("ＷｉｄｅＡｐｐ")};
    struct Case {
        const char* query;
        std::vector<std::string> found;
    };
    // For code, the name that begins with it comes first, then the one with a later word beginning
    // with it, then Barcode, which has it inside a word. A query may span words, as studio co
    // does, and beta matches behind the bracket just as (beta matches with it.
    const Case cases[] = {
        {"code", {"Code Runner", "Visual Studio Code", "Barcode Scanner"}},
        {"CODE", {"Code Runner", "Visual Studio Code", "Barcode Scanner"}},
        {"studio co", {"Visual Studio Code"}},
        {"beta", {"(Beta) Tool"}},
        {"(beta", {"(Beta) Tool"}},
        {"tool", {"(Beta) Tool"}},
        {"cafe", {"Café Menu"}},
        {"cafè", {"Café Menu"}},
        {"wide", {"ＷｉｄｅＡｐｐ"}},
        {"ｍａｐｓ", {"Maps"}},
        {"zzz", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(AppSearch::filter(apps, c.query)), c.found) << c.query;
    // A query that folds to nothing filters nothing out; the apps come back in sorted order.
    EXPECT_EQ(AppSearch::filter(apps, "   ").size(), apps.size());
    EXPECT_EQ(names(AppSearch::filter(apps, "")), names(AppSearch::sorted(apps)));
}
