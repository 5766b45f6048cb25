/*
 * Checks the table that maps key presses to actions, its editing rules and its stored form. A
 * lookup goes through action, a change through set, which returns a refusal or nothing, and only
 * differences from the defaults are kept in assigned and encoded. Because of that, unreadable
 * stored data simply leaves the defaults in force.
 */
#include "QuorvaneKit/Desktop/KeyboardShortcuts.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using A = KeyboardShortcutAction;
using Kind = KeyboardShortcutRefusal::Kind;

namespace {
const ShortcutModifiers cc{ShortcutModifiers::control | ShortcutModifiers::command};
const ShortcutModifiers cmd{ShortcutModifiers::command};
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
} // namespace

TEST(KeyboardShortcuts, DefaultsAnswerTheirPressesExactly) {
    KeyboardShortcuts s;
    EXPECT_EQ(s.action(13, "w", cc), A::disconnect);
    EXPECT_EQ(s.action(34, "i", cmd), A::stats);
    EXPECT_EQ(s.action(53, std::nullopt,
                       ShortcutModifiers{ShortcutModifiers::control | ShortcutModifiers::option |
                                         ShortcutModifiers::command}),
              A::letGo);
    // Modifiers must match exactly: Command-I shows the stats, but with Shift added the press
    // belongs to no action.
    EXPECT_EQ(s.action(34, "i", ShortcutModifiers{ShortcutModifiers::command | ShortcutModifiers::shift}),
              std::nullopt);
    EXPECT_TRUE(s.allDefault());
    EXPECT_EQ(defaultCombo(A::letGo)->display(), "\u2303\u2325\u2318\u238B");
}

TEST(KeyboardShortcuts, ACharacterFollowsTheLayout) {
    KeyboardShortcuts s;
    // The combo is set with key code 13 and found with key code 6, so a combo that has a character
    // is matched by it and not by the key's position. The character is stored in lower case.
    EXPECT_EQ(s.set(KeyCombo(13, "Z", cc), A::disconnect), std::nullopt);
    EXPECT_EQ(s.combo(A::disconnect)->character, "z");
    EXPECT_EQ(s.action(6, "z", cc), A::disconnect);
}

TEST(KeyboardShortcuts, RefusalsInTheirOrder) {
    KeyboardShortcuts s;
    EXPECT_EQ(s.set(KeyCombo(96, std::nullopt, {}), A::handsOff), std::nullopt); // F5 alone
    // Shift alone does not count as a modifier here, since Shift-A is ordinary typing; a function
    // key needs none.
    EXPECT_EQ(s.set(KeyCombo(0, "a", ShortcutModifiers{ShortcutModifiers::shift}), A::handsOff)->kind,
              Kind::needsModifier);
    EXPECT_EQ(s.set(KeyCombo(56, std::nullopt, cmd), A::handsOff)->kind, Kind::modifierOnly);
    auto used = s.set(KeyCombo(3, "f", cc), A::savePicture);
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, (KeyboardShortcutRefusal{Kind::alreadyUsed, A::fullScreen}));
    EXPECT_EQ(used->message(), "Already used by Full Screen.");
    // Setting no combo clears the action, which frees its default keys for another one.
    EXPECT_EQ(s.set(std::nullopt, A::fullScreen), std::nullopt);
    EXPECT_EQ(s.set(KeyCombo(3, "f", cc), A::savePicture), std::nullopt);
}

TEST(KeyboardShortcuts, StoredFormRoundTripsAndBadDataGivesDefaults) {
    KeyboardShortcuts s;
    s.set(KeyCombo(1, "s", cc), A::savePicture); // its own default: no entry
    EXPECT_EQ(text(s.encoded()), "[]");
    s.set(std::nullopt, A::disconnect);
    // An entry without a combo means the action was cleared, which differs from no entry, meaning
    // the default. Without that difference a cleared shortcut would come back after a restart.
    EXPECT_EQ(text(s.encoded()), "[{\"action\":\"disconnect\"}]");
    auto back = KeyboardShortcuts::decoded(s.encoded());
    EXPECT_EQ(back, s);
    EXPECT_FALSE(back.combo(A::disconnect));
    EXPECT_TRUE(back.combo(A::stats));
    EXPECT_TRUE(KeyboardShortcuts::decoded(bytes("[{\"action\":\"nonsense\"}]")).assigned.empty());
    EXPECT_TRUE(KeyboardShortcuts::decoded(bytes("not json")).assigned.empty());
    // A combo that has just a key code is incomplete, and its entry is not taken over.
    EXPECT_TRUE(KeyboardShortcuts::decoded(bytes("[{\"action\":\"stats\",\"combo\":{\"keyCode\":1}}]"))
                    .assigned.empty());
}

TEST(KeyCombo, NamesAndCharacters) {
    EXPECT_EQ(KeyCombo::name(90), "F20");
    EXPECT_EQ(KeyCombo::name(76), "Keypad \u2324");
    EXPECT_EQ(KeyCombo::name(87), "Keypad 5");
    EXPECT_EQ(KeyCombo::name(10), "\u00A7");
    EXPECT_EQ(KeyCombo::name(255), "Key 255");
    EXPECT_EQ(KeyCombo::shortcutCharacter("W", 13), "w");
    // Space and text of more than one character give no shortcut character.
    EXPECT_EQ(KeyCombo::shortcutCharacter(" ", 49), std::nullopt);
    EXPECT_EQ(KeyCombo::shortcutCharacter("ab", 0), std::nullopt);
}
