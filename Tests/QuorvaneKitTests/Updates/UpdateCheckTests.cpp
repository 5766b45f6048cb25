/*
 * Tests the pure half of the update check: reading the version feed, comparing versions, and
 * turning a release into an offer with a link, a first line of notes and a system requirement.
 * Bytes go through UpdateFeed::parse, the platform picks one release, and UpdateCheck::offer
 * compares it with the running version and cleans up each field. The common rule is that
 * unreadable input yields no offer or a harmless default, not an error. SystemRelease supplies the
 * system name and version that the sentence and the requirement use.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Updates/UpdateCheck.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(UpdateCheck, VersionsCompareByNumberWithMissingPiecesAsZero) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // A readable version has one to four pieces of one to six digits each, so 123456 counts and
    // 1234567 does not. Missing pieces are zero, which makes 1.2 equal to 1.2.0, and leading zeros
    // are ignored. If either side is unreadable the answer is false, even where the other side is
    // plainly higher, as with 2 against 1.0.6-beta.
    const Case cases[] = {
        {"1.0.10", "1.0.9", true},  {"1.0.9", "1.0.10", false}, {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false},    {"2", "1.9.9.9", true},     {"1.2.3.4", "1.2.3", true},
        {"1.2.3.4.5", "1", false},  {"001.2", "1.1", true},     {"1.0.6-beta", "1.0", false},
        {"v1.0.6", "1.0", false},   {"1..2", "1", false},       {"", "0", false},
        {"1.0", "", false},         {"1234567", "1", false},    {"123456", "1", true},
        {" 1.1", "1.0", false},     {"+2", "1", false},         {"1.2.", "1.1", false},
        {"2", "1.0.6-beta", false}, {"1.0.0", "0", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateCheck::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateCheck, DueWithoutADateWhenTheClockWentBackOrAfterADay) {
    const auto now = std::chrono::system_clock::time_point(1'800'000'000s);
    EXPECT_TRUE(UpdateCheck::isDue(std::nullopt, now));
    // A stored date in the future can only come from a clock that was set back; waiting for it to
    // pass could block checks for a long time.
    EXPECT_TRUE(UpdateCheck::isDue(now + 1s, now));
    EXPECT_FALSE(UpdateCheck::isDue(now, now));
    EXPECT_FALSE(UpdateCheck::isDue(now - 86399s, now));
    // A day is 86400 seconds and the limit is inclusive: 86399 is too early, 86400 is due.
    EXPECT_TRUE(UpdateCheck::isDue(now - 86400s, now));
}

TEST(UpdateCheck, OnlyASecureLinkOnTheMakersSiteIsOffered) {
    const std::string page = UpdateCheck::downloadPage;
    struct Case {
        std::optional<std::string> link;
        std::string offered;
    };
    // The decision rests on the parsed host, not on the text: letter case, the www name and a port
    // are accepted, while the site's name inside a longer host, in a path or before an @ is not.
    // Any other link, a missing one or one of more than 3000 characters is replaced by the
    // download page, so the user still has somewhere to go.
    const Case cases[] = {
        {"https://quorvane.app/download/1.1", "https://quorvane.app/download/1.1"},
        {"HTTPS://QUORVANE.APP/x?y=1", "HTTPS://QUORVANE.APP/x?y=1"},
        {"https://www.quorvane.app:8443/get", "https://www.quorvane.app:8443/get"},
        {"http://quorvane.app/download", page},
        {"https://quorvane.app.example.com/", page},
        {"https://evil.example/quorvane.app", page},
        {"https://quorvane.app@evil.example/", page},
        {"https://apps.apple.com/app/id1", page},
        {"not a link", page},
        {"quorvane.app/download", page},
        {"", page},
        {std::nullopt, page},
        {"https://quorvane.app/" + std::string(3000, 'a'), page},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateCheck::safeLink(c.link), c.offered) << c.link.value_or("(none)");
}

TEST(UpdateCheck, NotesGiveTheirFirstLineWithTextTrimmedAndCut) {
    // 200 characters but 201 bytes in UTF-8, which tells a limit counted in characters from one
    // counted in bytes.
    const std::string long200 = std::string(199, 'a') + "\u00e9";
    struct Case {
        std::string notes;
        std::optional<std::string> line;
    };
    // Empty lines at the start are skipped, but a line of only blanks ends the search with no
    // result. The Unicode line separators, vertical tab and form feed end a line just as \n does,
    // and Unicode blanks are trimmed. Exactly 200 characters stay whole; the 201st is replaced by
    // an ellipsis.
    const Case cases[] = {
        {"Faster pictures\nand more", "Faster pictures"},
        {"\n\r\n\nFirst real line\nsecond", "First real line"},
        {"\t\u00a0 padded \u2003\t", "padded"},
        {"   \nnot reached", std::nullopt},
        {"", std::nullopt},
        {"a\u2028b", "a"},
        {"a\u0085b", "a"},
        {"a\vb", "a"},
        {"a\fb", "a"},
        {"a\rb", "a"},
        {long200, long200},
        {long200 + "b", long200 + "\u2026"},
        // A character made of several scalars counts once.
        {std::string(199, 'x') + "e\u0301" + "z", std::string(199, 'x') + "e\u0301" + "\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateCheck::firstLine(c.notes), c.line) << c.notes;
}

// Fills in the mac release alone, so asking for another platform finds nothing.
UpdateFeed feedWith(UpdateFeed::Release release) {
    UpdateFeed feed;
    feed.mac = std::move(release);
    return feed;
}

TEST(UpdateCheck, AnOfferNeedsANewerReadableVersionForThePlatform) {
    // The fields are version, link, minimum system and notes. The Offer below has a different
    // order: the line from the notes comes third and the needed system last.
    UpdateFeed::Release r{"1.1", "https://quorvane.app/d", "13", "Line one\nLine two"};
    const auto offer = UpdateCheck::offer(feedWith(r), UpdateCheck::Platform::mac, "1.0", "12");
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer, (UpdateCheck::Offer{"1.1", "https://quorvane.app/d", "Line one", "13"}));

    // 1.1.0 equals 1.1, so there is nothing newer. The three checks after it fail for a platform
    // without a release, an unreadable version in the feed and an unreadable running version.
    EXPECT_FALSE(UpdateCheck::offer(feedWith(r), UpdateCheck::Platform::mac, "1.1.0", "12"));
    EXPECT_FALSE(UpdateCheck::offer(feedWith(r), UpdateCheck::Platform::ios, "1.0", "12"));
    EXPECT_FALSE(UpdateCheck::offer(feedWith({"1.1b", {}, {}, {}}), UpdateCheck::Platform::mac, "1.0", "12"));
    EXPECT_FALSE(UpdateCheck::offer(feedWith(r), UpdateCheck::Platform::mac, "1.0-dev", "12"));
    // A program without a version runs as "0": every readable version is offered.
    EXPECT_TRUE(UpdateCheck::offer(feedWith({"0.0.1", {}, {}, {}}), UpdateCheck::Platform::mac, "0", "12"));
}

TEST(UpdateCheck, TheNeededSystemIsKeptOnlyWhenThisSystemIsOlder) {
    struct Case {
        std::optional<std::string> minimum;
        std::string system;
        std::optional<std::string> needs;
    };
    // The requirement is compared by the same version rules: 27.0 equals 27.0.0 and is dropped,
    // 27.1 is higher and is kept. An unreadable minimum such as 13a is dropped too, and the offer
    // is still made.
    const Case cases[] = {
        {"27.0", "27.0.0", std::nullopt},
        {"27.1", "27.0.0", "27.1"},
        {"12", "12", std::nullopt},
        {"13", "12", "13"},
        {"13a", "12", std::nullopt},
        {std::nullopt, "12", std::nullopt},
        // A system whose version is not known is never said to be too old.
        {"13", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto offer =
            UpdateCheck::offer(feedWith({"2", {}, c.minimum, {}}), UpdateCheck::Platform::mac, "1", c.system);
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->needsSystem, c.needs) << c.minimum.value_or("(none)") << " on " << c.system;
        // The release here has no link, so the download page takes its place.
        EXPECT_EQ(offer->link, UpdateCheck::downloadPage);
    }
}

TEST(UpdateCheck, TheSentenceAndLinkTitleNameTheRunningSystemAndTheSite) {
    UpdateCheck::Offer plain{"1.1", UpdateCheck::downloadPage, {}, {}};
    UpdateCheck::Offer needs{"1.1", UpdateCheck::downloadPage, {}, "13"};
    EXPECT_EQ(UpdateCheck::sentence(plain, "Debian GNU/Linux"), "Quorvane 1.1 is available.");
    EXPECT_EQ(UpdateCheck::sentence(needs, "Debian GNU/Linux"),
              "Quorvane 1.1 is out, but it needs Debian GNU/Linux 13 or later.");
    EXPECT_EQ(UpdateCheck::linkTitle(plain), "Get it from quorvane.app");
    EXPECT_EQ(UpdateCheck::linkTitle(needs), "See quorvane.app");
}

TEST(UpdateFeed, CapsAndMemberRules) {
    const auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    // The unknown members other and extra must be ignored, so that the feed can grow without
    // breaking programs already installed.
    const std::string good =
        R"({"mac":{"version":"1.1","url":"https://quorvane.app/d","other":1},"extra":[]})";
    const auto feed = UpdateFeed::parse(bytes(good));
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->mac->version, "1.1");
    EXPECT_EQ(feed->mac->url, "https://quorvane.app/d");

    // Exactly the cap is read; one byte more is not a feed.
    std::string padded = good;
    // The spaces go in just before the closing brace, where JSON allows them, so the text stays
    // valid and only its length changes. The same holds for the space added after it, which leaves
    // the size as the sole reason for refusal.
    padded.insert(padded.size() - 1, std::string(UpdateFeed::maxBytes - good.size(), ' '));
    ASSERT_EQ(padded.size(), UpdateFeed::maxBytes);
    EXPECT_TRUE(UpdateFeed::parse(bytes(padded)));
    EXPECT_FALSE(UpdateFeed::parse(bytes(padded + " ")));

    // A windows release without a version counts as absent and the mac one is still read. The same
    // mistake in mac, or a wrong type in ios, rejects the whole feed, as the list below shows.
    const auto windowsBad = UpdateFeed::parse(bytes(R"({"windows":{"url":"x"},"mac":{"version":"2"}})"));
    ASSERT_TRUE(windowsBad);
    EXPECT_FALSE(windowsBad->windows);
    EXPECT_EQ(windowsBad->mac->version, "2");
    for (const char* bad : {R"({"mac":{"url":"x"}})", R"({"mac":{"version":2}})", R"({"ios":"1.0"})", "[]",
                            "not json", R"({"mac":{"version":"1","notes":7}})"})
        EXPECT_FALSE(UpdateFeed::parse(bytes(bad))) << bad;
    EXPECT_TRUE(UpdateFeed::parse(bytes(R"({"mac":null})")));

    // Written with the same keys, absent fields left out, and read back alike.
    UpdateFeed written;
    written.mac = UpdateFeed::Release{"1.2", {}, "13", {}};
    // nlohmann::json keeps object keys sorted by name, so minimumSystem comes before version
    // whatever the order of the fields.
    EXPECT_EQ(json::writeText(written.toJson()), R"({"mac":{"minimumSystem":"13","version":"1.2"}})");
    EXPECT_EQ(UpdateFeed::fromJson(written.toJson()), written);
}

// This system's programs read the "linux" release alone: another system's newer release is no offer, and a
// "linux" member that is not a release counts as absent without spoiling the rest.
TEST(UpdateFeed, TheLinuxReleaseIsTheOneOffered) {
    const auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    struct Case {
        const char* feed;
        std::optional<std::string> offered;
    };
    // The mac release is 2.0 in three of the rows and must never appear as the offer. The last row
    // names the running version itself, 1.0, which is not newer.
    for (const auto& c : {Case{R"({"linux":{"version":"1.1"},"mac":{"version":"2.0"}})", "1.1"},
                          Case{R"({"mac":{"version":"2.0"}})", std::nullopt},
                          Case{R"({"linux":{"url":"x"},"mac":{"version":"2.0"}})", std::nullopt},
                          Case{R"({"linux":{"version":"1.0"}})", std::nullopt}}) {
        SCOPED_TRACE(c.feed);
        const auto feed = UpdateFeed::parse(bytes(c.feed));
        ASSERT_TRUE(feed);
        const auto offer = UpdateCheck::offer(*feed, UpdateCheck::Platform::linuxDesktop, "1.0", "12");
        EXPECT_EQ(offer ? std::optional<std::string>(offer->version) : std::nullopt, c.offered);
    }
    UpdateFeed written;
    written.linux_ = UpdateFeed::Release{"1.2", {}, {}, {}};
    EXPECT_EQ(json::writeText(written.toJson()), R"({"linux":{"version":"1.2"}})");
    UpdateCheck::Platform read{};
    // Found through the namespace of the second argument, this reads a platform by name; the
    // desktop platform goes by the short name linux, the same word as the feed's key.
    ASSERT_TRUE(parse("linux", read));
    EXPECT_EQ(read, UpdateCheck::Platform::linuxDesktop);
}

TEST(SystemRelease, ReadsNameAndVersionFromOsRelease) {
    const auto debian = SystemRelease::parse("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
                                             "GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
    EXPECT_EQ(debian.name, "Debian GNU/Linux");
    EXPECT_EQ(debian.version, "12");
    // Single quotes are removed just as double ones are, and a missing VERSION_ID leaves the
    // version empty, as a rolling release has none.
    const auto rolling = SystemRelease::parse("NAME='Arch Linux'\nID=arch\n");
    EXPECT_EQ(rolling.name, "Arch Linux");
    EXPECT_EQ(rolling.version, "");
    const auto odd = SystemRelease::parse("VERSION_ID=24.04\n");
    EXPECT_EQ(odd.name, "Linux");
    EXPECT_EQ(odd.version, "24.04");
    // An unreadable version becomes empty, and offer treats an empty system version as unknown, so
    // no requirement is ever shown on the strength of it.
    EXPECT_EQ(SystemRelease::parse("VERSION_ID=\"9-beta\"").version, "");
    // This machine's own file names a system.
    EXPECT_FALSE(SystemRelease::read().name.empty());
}

} // namespace
} // namespace quorvane
