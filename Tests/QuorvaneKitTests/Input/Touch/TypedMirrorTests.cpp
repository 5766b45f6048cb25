/*
 * Checks a text mirror that turns edits on the device into backspaces and typed text for the Mac.
 * It holds the device's document, its selection and marked range, and the text the Mac has been
 * given so far. After an edit it compares the document without its marked part to that text,
 * deletes back to the first difference and types the rest. Ranges count UTF-16 units, while
 * backspaces count whole characters, and several tests depend on that difference.
 */
#include "QuorvaneKit/Input/Touch/TypedMirror.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

using Keys = TypedMirror::Keys;
using Range = TypedMirror::Range;

TEST(TypedMirror, TypesEachEditAsBackspacesAndText) {
    TypedMirror m;
    EXPECT_TRUE(m.isEmpty());
    EXPECT_EQ(m.insert("a", false), (Keys{0, "a"}));
    EXPECT_EQ(m.insert("b", false), (Keys{0, "b"}));
    EXPECT_EQ(m.insert("c", false), (Keys{0, "c"}));

    // Replaces "b" in "abc". Only "a" is common to both texts, so two backspaces remove "bc" and
    // "xc" is typed.
    m.selection = {1, 1};
    EXPECT_EQ(m.insert("x", false), (Keys{2, "xc"}));
    EXPECT_EQ(m.onMac(), "axc");
    EXPECT_EQ(m.selection, (Range{2, 0}));

    // The device's caret plays no part: an edit at the front types everything after it again.
    EXPECT_EQ(m.replace({0, 1}, "j", false), (Keys{3, "jxc"}));
    // A range past the end is cut to the text.
    EXPECT_EQ(m.replace({2, 99}, "!", false), (Keys{1, "!"}));
    // A start past the end is cut as well, so this appends.
    EXPECT_EQ(m.replace({99, 5}, "?", false), (Keys{0, "?"}));
    EXPECT_EQ(m.doc(), "jx!?");
    EXPECT_EQ(m.length(), 4u);

    // The same character in another canonical form is not typed again.
    TypedMirror accents;
    accents.insert("caf\u00e9", false);
    // The replacement is canonically equal to what the Mac has, so no keys are sent, yet the
    // mirror takes over the new form, as onMac shows next.
    EXPECT_TRUE(accents.replace({3, 1}, "e\u0301", false).isEmpty());
    EXPECT_EQ(accents.onMac(), "cafe\u0301");
    EXPECT_EQ(accents.insert("s", false), (Keys{0, "s"}));
}

TEST(TypedMirror, MarkedTextWaitsForTheCommit) {
    // A composition can end by inserting the final text or by unmarking what is there. Both must
    // send the same keys.
    for (const bool byUnmark : {false, true}) {
        TypedMirror m;
        m.insert("x", false);
        EXPECT_TRUE(m.insert("n", true).isEmpty());
        // Replaces the marked "n" instead of adding to it, so the document is "xni" and not
        // "xnni".
        EXPECT_TRUE(m.insert("ni", true).isEmpty());
        EXPECT_EQ(m.marked(), (Range{1, 2}));
        EXPECT_EQ(m.doc(), "xni");
        EXPECT_EQ(m.onMac(), "x");
        EXPECT_FALSE(m.isEmpty());
        // The comma operator marks the final text first and then yields the keys that unmark
        // returns.
        const Keys committed = byUnmark ? (m.insert("你", true), m.unmark()) : m.insert("你", false);
        EXPECT_EQ(committed, (Keys{0, "你"})) << byUnmark;
        EXPECT_EQ(m.marked(), std::nullopt);
        EXPECT_EQ(m.onMac(), "x你");
    }
    // Marking an empty text marks nothing.
    TypedMirror m;
    m.insert("", true);
    EXPECT_EQ(m.marked(), std::nullopt);
}

TEST(TypedMirror, DeletesWholeCharacters) {
    struct Case {
        std::string name, text;
        std::string left;
    };
    // Each text ends in one visible character made of one or more code points. Deleting it must
    // take one backspace and leave no stray part behind.
    const std::vector<Case> cases = {
        {"letter", "ab", "a"},
        {"surrogate pair", "a\U0001F600", "a"},
        {"combining mark", "ae\u0301", "a"},
        {"flag", "a\U0001F1EB\U0001F1F7", "a"},
        {"family", "a\U0001F468\u200D\U0001F469\u200D\U0001F467", "a"},
    };
    for (const auto& c : cases) {
        TypedMirror m;
        m.insert(c.text, false);
        EXPECT_EQ(m.deleteBackward(), (Keys{1, ""})) << c.name;
        EXPECT_EQ(m.doc(), c.left) << c.name;
        EXPECT_EQ(m.selection, (Range{1, 0})) << c.name;
    }

    TypedMirror m;
    // No value means that nothing was deleted. That differs from empty keys, where the document
    // changed but the Mac has nothing to do.
    EXPECT_EQ(m.deleteBackward(), std::nullopt);
    m.insert("abc", false);
    m.selection = {0, 0};
    EXPECT_EQ(m.deleteBackward(), std::nullopt);
    // A caret past the end deletes nothing; it is not cut to the text as the ranges given to
    // replace are.
    m.selection = {4, 0};
    EXPECT_EQ(m.deleteBackward(), std::nullopt);
    m.selection = {1, 2};
    EXPECT_EQ(m.deleteBackward(), (Keys{2, ""}));
    EXPECT_EQ(m.doc(), "a");
}

TEST(TypedMirror, SplitPairReadsAsReplacement) {
    TypedMirror m;
    m.insert("\U0001F600", false);
    // change edits the document without returning keys, so the difference stays pending until
    // sync. Position 1 lies between the two halves of the emoji.
    m.change({1, 0}, "x", false);
    EXPECT_EQ(m.length(), 3u);
    EXPECT_EQ(m.doc(), "\uFFFDx\uFFFD");
    // The Mac still has the whole emoji, one character, so one backspace removes it before the
    // three new ones are typed.
    EXPECT_EQ(m.sync(), (Keys{1, "\uFFFDx\uFFFD"}));
    // Each lone half is a character of its own.
    m.selection = {3, 0};
    EXPECT_EQ(m.deleteBackward(), (Keys{1, ""}));
    EXPECT_EQ(m.doc(), "\uFFFDx");
}

TEST(TypedMirror, DeletingMovesTheMarkedRange) {
    // "ab" then "f" typed; "cde" being composed between them.
    auto composing = [] {
        // The document is "abcdef" with {2, 3} marked, while the Mac has only "abf".
        TypedMirror m;
        m.insert("abf", false);
        m.selection = {2, 0};
        m.insert("cde", true);
        return m;
    };
    struct Case {
        std::string name;
        Range deleted;
        std::string doc;
        std::optional<Range> marked;
        Keys keys;
    };
    // Keys come from the unmarked text alone. Deleting "bc" leaves "adef" with "de" marked, so
    // "abf" must become "af": two backspaces, then "f". A deletion inside the marked part sends
    // nothing, and one that takes in all of it ends the marking.
    const std::vector<Case> cases = {
        {"over its start", {1, 2}, "adef", Range{1, 2}, {2, "f"}},
        {"before it", {0, 1}, "bcdef", Range{1, 3}, {3, "bf"}},
        {"after it", {5, 1}, "abcde", Range{2, 3}, {1, ""}},
        {"over its end", {4, 2}, "abcd", Range{2, 2}, {1, ""}},
        {"inside it", {3, 1}, "abcef", Range{2, 2}, {0, ""}},
        {"all of it", {1, 5}, "a", std::nullopt, {2, ""}},
    };
    for (const auto& c : cases) {
        auto m = composing();
        m.selection = c.deleted;
        EXPECT_EQ(m.deleteBackward(), c.keys) << c.name;
        EXPECT_EQ(m.doc(), c.doc) << c.name;
        EXPECT_EQ(m.marked(), c.marked) << c.name;
        // The caret ends up where the deleted range began.
        EXPECT_EQ(m.selection, (Range{c.deleted.location, 0})) << c.name;
    }
    // With the caret right after the marked text, the character deleted is a marked one: nothing is typed.
    auto m = composing();
    EXPECT_EQ(m.deleteBackward(), (Keys{0, ""}));
    EXPECT_EQ(m.marked(), (Range{2, 2}));
}

TEST(TypedMirror, WordBeforeCaret) {
    struct Case {
        std::string name, text;
        std::size_t caret;
        std::optional<TypedMirror::Word> want;
    };
    // The word must end exactly at the caret, with no letter following. Apostrophes belong to it
    // only between letters, and digits, spaces and emoji break it. Ranges are in UTF-16 units: the
    // letter outside the basic plane takes two, so that word has length 4.
    const std::vector<Case> cases = {
        {"curly apostrophe inside", "don\u2019t", 5, TypedMirror::Word{{0, 5}, "don\u2019t"}},
        {"leading apostrophe left out", "'tis", 4, TypedMirror::Word{{1, 3}, "tis"}},
        {"run of apostrophes after a letter", "rock''n", 7, TypedMirror::Word{{0, 7}, "rock''n"}},
        {"trailing apostrophe", "dog'", 4, std::nullopt},
        {"inside a word", "dog", 1, std::nullopt},
        {"last word", "hello world", 11, TypedMirror::Word{{6, 5}, "world"}},
        {"before a space", "hello world", 5, TypedMirror::Word{{0, 5}, "hello"}},
        {"after a space", "hello ", 6, std::nullopt},
        {"combining mark", "nai\u0308ve", 6, TypedMirror::Word{{0, 6}, "nai\u0308ve"}},
        {"letter outside the basic plane", "x\U0001D400b", 4, TypedMirror::Word{{0, 4}, "x\U0001D400b"}},
        {"after an emoji", "a\U0001F600", 3, std::nullopt},
        {"digits", "abc1", 4, std::nullopt},
        {"caret at the start", "abc", 0, std::nullopt},
        {"caret past the end", "abc", 4, std::nullopt},
    };
    for (const auto& c : cases) {
        TypedMirror m;
        m.insert(c.text, false);
        m.selection = {c.caret, 0};
        EXPECT_EQ(m.wordBeforeCaret(), c.want) << c.name;
    }

    TypedMirror m;
    m.insert("word", false);
    // A selection that isn't empty gives no word, and neither does text still being composed.
    m.selection = {2, 2};
    EXPECT_EQ(m.wordBeforeCaret(), std::nullopt);
    m.selection = {4, 0};
    m.insert("s", true);
    EXPECT_EQ(m.wordBeforeCaret(), std::nullopt);
    // A lone half of a pair reads as a replacement character, which ends the word.
    TypedMirror split;
    split.insert("\U0001F600ab", false);
    split.change({1, 0}, "c", false);
    // The units are half, "c", half, "a", "b", so the caret at 5 is the end and the word starts at
    // 3.
    split.selection = {5, 0};
    EXPECT_EQ(split.wordBeforeCaret(), (TypedMirror::Word{{3, 2}, "ab"}));
}

TEST(TypedMirror, ForgetStartsAfresh) {
    TypedMirror m;
    m.insert("abc", false);
    m.insert("d", true);
    // Drops the Mac's text along with the document, so the next insert sends no backspaces for the
    // old "abc".
    m.forget();
    EXPECT_EQ(m, TypedMirror());
    EXPECT_TRUE(m.isEmpty());
    EXPECT_EQ(m.insert("z", false), (Keys{0, "z"}));
}

} // namespace
} // namespace quorvane
