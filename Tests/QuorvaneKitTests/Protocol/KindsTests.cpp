/*
 * Checks how the optional kind words that hosts and devices announce are cleaned, compared and
 * turned into wording for the user. A missing or malformed host kind counts as "mac", while a
 * well-formed but unknown word is kept as it is. For devices, the name serves as a second source
 * when the kind is unusable. learned() and refreshed() return a value only when there is something
 * new to store, so an empty result means no change.
 */
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <gtest/gtest.h>

namespace kinds_tests {

using namespace quorvane;

namespace {
// Stands for a peer that gave no kind, and as an expected result for "nothing to store" or "not a
// valid word".
const KindText none = std::nullopt;
}

TEST(HostKind, MissingOrMalformedKindCountsAsMac) {
    struct Case {
        KindText kind;
        bool pc;
        const char* resolved;
    };
    // Case is ignored, but spaces are not trimmed: " pc" is malformed and falls back to "mac".
    // Digits and overlong words are refused in the same way, while "windows" is a valid word and
    // passes through.
    const Case cases[] = {
        {none, false, "mac"},
        {"mac", false, "mac"},
        {"pc", true, "pc"},
        {"PC", true, "pc"},
        {" pc", false, "mac"},
        {"windows", false, "windows"},
        {"abcdefghijklmnopq", false, "mac"}, // 17 letters
        {"", false, "mac"},
        {"pc2", false, "mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.value_or("<none>"));
        EXPECT_EQ(HostKind::isPC(c.kind), c.pc);
        // Every host is named in this desktop's words, whatever its kind.
        EXPECT_EQ(HostKind::word(c.kind), "computer");
        EXPECT_EQ(HostKind::title(c.kind), "Computer");
        EXPECT_EQ(HostKind::subject(c.kind), "That computer");
        EXPECT_EQ(HostKind::resolve(c.kind), c.resolved);
    }
}

TEST(HostKind, PluralIsComputersWhateverTheKinds) {
    EXPECT_EQ(HostKind::plural({}), "computers");
    EXPECT_EQ(HostKind::plural({none, KindText("mac")}), "computers");
    EXPECT_EQ(HostKind::plural({KindText("pc"), none}), "computers");
    EXPECT_EQ(HostKind::plural({KindText("pc"), KindText("PC")}), "computers");
}

TEST(HostKind, LearnedChangesOnlyForANewValidWord) {
    struct Case {
        KindText stored, said, expected;
    };
    // The word heard is cleaned first and then compared with the stored text exactly. A stored
    // "Mac" therefore differs from "mac" and is replaced by the lowercase form, while "p c" is no
    // valid word and changes nothing.
    const Case cases[] = {
        {"mac", "MAC", none}, {"mac", "pc", "pc"}, {none, "mac", "mac"},
        {"mac", "p c", none}, {"mac", none, none}, {"Mac", "mac", "mac"}, // stored text compared unchanged
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostKind::learned(c.stored, c.said), c.expected);
}

TEST(HostKind, NoPictureSentenceNamesTheMacOnly) {
    // Only the wording for a Mac mentions System Settings, and a host without a kind gets that
    // one.
    EXPECT_EQ(HostKind::noPicture("Studio", "pc"), "Studio sent no picture. Check that Quorvane Host is "
                                                   "running there and that someone is signed in and the "
                                                   "screen is unlocked.");
    EXPECT_EQ(HostKind::noPicture("Studio", none),
              "Connected, but no picture arrived. Quorvane Host on Studio may not be allowed to record the "
              "screen: check Screen Recording for Quorvane Host in System Settings there.");
}

TEST(DeviceKind, CleanGuessAndResolve) {
    EXPECT_EQ(DeviceKind::clean("iPad"), "ipad");
    EXPECT_EQ(DeviceKind::clean(""), none);
    EXPECT_EQ(DeviceKind::clean("ipad2"), none);
    EXPECT_EQ(DeviceKind::clean(none), none);
    EXPECT_EQ(DeviceKind::clean("toaster"), "toaster");

    EXPECT_EQ(DeviceKind::guess("Studio iPhone"), "iphone");
    EXPECT_EQ(DeviceKind::guess("iPad Pro"), "ipad");
    // When both names appear, iPad wins even though iPhone comes first in the text.
    EXPECT_EQ(DeviceKind::guess("iPhone and iPad"), "ipad");
    EXPECT_EQ(DeviceKind::guess("Studio"), "mac");

    // A usable kind beats the name. "p-c" is not one, so the guess from "iPad" decides.
    EXPECT_EQ(DeviceKind::resolve("PC", "iPad"), "pc");
    EXPECT_EQ(DeviceKind::resolve("p-c", "iPad"), "ipad");
}

TEST(DeviceKind, CleanNameDropsInvisiblesTrimsAndCuts) {
    struct Case {
        std::string name, expected;
    };
    // Three emoji held together by zero width joiners, shown as one character. The joiners must
    // survive the removal of other invisible characters.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // The limit of 60 counts characters as the user sees them, not bytes: 59 letters and the
    // family make 60, so only the "b" is cut.
    const Case cases[] = {
        {" Studio\n", "Studio"},
        {"Stu\tdio", "Studio"},
        {"A\u2028B\u2029C\u200BD", "ABCD"}, // separators and a zero width space go
        {family + " Phone", family + " Phone"},
        {std::string(80, 'a'), std::string(60, 'a')},
        {std::string(59, 'a') + family + "b", std::string(59, 'a') + family},
        {"\u00A0 x \u3000", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceKind::cleanName(c.name), c.expected) << c.name;
}

TEST(DeviceKind, RefreshedGivesAPairOnlyOnChange) {
    // The arguments are the stored name and kind, then the name and kind just heard. An empty name
    // or an invalid kind leaves the stored one in place.
    EXPECT_EQ(DeviceKind::refreshed("Studio", "mac", "", "mac"), std::nullopt);
    EXPECT_EQ(DeviceKind::refreshed("Studio", "mac", "Studio", "bad word"), std::nullopt);
    EXPECT_EQ(DeviceKind::refreshed("Studio", none, "Studio", none), std::nullopt);
    // A change in one half returns both, with the other half filled from what was stored.
    auto renamed = DeviceKind::refreshed("Studio", "mac", "Desk", none);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->first, "Desk");
    EXPECT_EQ(renamed->second, "mac");
    auto kinded = DeviceKind::refreshed("Studio", none, "", "iPhone");
    ASSERT_TRUE(kinded);
    EXPECT_EQ(kinded->first, "Studio");
    EXPECT_EQ(kinded->second, "iphone");
}

} // namespace kinds_tests
