/*
 * Checks how a pressed key finds its command, and how changed bindings are saved, written as menu
 * keys and recorded from the keyboard. Each test gets its own file of defaults, from which a
 * ShortcutStore takes its bindings. They change either by editing a copy of the shortcuts and
 * saving it, or through a ShortcutRecorder working on the store. Key numbers are the Mac's, as in
 * the key table: 13 is the W position and 53 is Escape.
 */
#include "Client/Views/ShortcutStore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// Modifier bits under their Mac names, to be joined with |. In menu keys they read Ctrl, Alt,
// Shift and Meta.
constexpr auto control = ShortcutModifiers::control;
constexpr auto option = ShortcutModifiers::option;
constexpr auto shift = ShortcutModifiers::shift;
constexpr auto command = ShortcutModifiers::command;

// The random number in the file name keeps tests that run side by side off each other's bindings.
struct ShortcutStoreFixture : ::testing::Test {
    std::filesystem::path file;
    std::shared_ptr<platform::Defaults> defaults;
    void SetUp() override {
        std::random_device random;
        file = std::filesystem::temp_directory_path() /
               ("quorvane-shortcuts-" + std::to_string(random()) + ".json");
        defaults = std::make_shared<platform::Defaults>(file);
    }
    // Removing a file that doesn't exist is no error, so a test that stores nothing passes here
    // too.
    void TearDown() override { std::filesystem::remove(file); }
};

// Zero bits stand for a key pressed without modifiers.
ShortcutModifiers mods(std::int64_t bits) {
    return ShortcutModifiers{bits};
}

} // namespace

using ShortcutStoreTest = ShortcutStoreFixture;

TEST_F(ShortcutStoreTest, DefaultsMatchOnlyWithExactlyTheirModifiers) {
    ShortcutStore store(defaults);
    EXPECT_EQ(store.action(13, "w", mods(control | command)), KeyboardShortcutAction::disconnect);
    // One modifier too many is no match: the default is control and command, and adding shift
    // finds nothing.
    EXPECT_EQ(store.action(13, "w", mods(control | shift | command)), std::nullopt);
    // Letters follow the character typed, not the key's position.
    EXPECT_EQ(store.action(6, "w", mods(control | command)), KeyboardShortcutAction::disconnect);
    EXPECT_EQ(store.action(13, "z", mods(control | command)), std::nullopt);
    // Escape comes without a character, so here the key number decides.
    EXPECT_EQ(store.action(53, std::nullopt, mods(control | option | command)),
              KeyboardShortcutAction::letGo);
    // Tries 128 keys with 16 modifier masks, 2048 lookups in all. None may give handsOff, which
    // has no key by default.
    for (std::uint16_t key = 0; key < 128; ++key)
        for (std::int64_t bits = 0; bits < 16; ++bits)
            EXPECT_NE(store.action(key, std::nullopt, mods(bits)), KeyboardShortcutAction::handsOff);
}

TEST_F(ShortcutStoreTest, SavingStoresOnlyARealChangeAndReadsBack) {
    int changes = 0;
    {
        ShortcutStore store(defaults);
        store.changed = [&] { ++changes; };
        // Saving the bindings unchanged neither calls changed nor writes the key.
        store.save(store.shortcuts());
        EXPECT_EQ(changes, 0);
        EXPECT_FALSE(defaults->contains(ShortcutStore::key));
        KeyboardShortcuts next = store.shortcuts();
        // A false result means the combination was accepted. The edit is made on a copy, and the
        // store takes it only with save.
        ASSERT_FALSE(next.set(KeyCombo(96, std::nullopt, mods(0)), KeyboardShortcutAction::handsOff));
        store.save(next);
        EXPECT_EQ(changes, 1);
    }
    // A second Defaults on the same file has to read it from disk, so this proves the binding was
    // written and not just remembered.
    ShortcutStore again(std::make_shared<platform::Defaults>(file));
    EXPECT_EQ(again.action(96, std::nullopt, mods(0)), KeyboardShortcutAction::handsOff);
    // Unreadable data gives the defaults.
    defaults->set(ShortcutStore::key, "not data");
    ShortcutStore bad(defaults);
    EXPECT_TRUE(bad.shortcuts().allDefault());
}

// Menu keys are portable Qt key texts, so command reads Meta here, although the viewer shows it as
// Super. A command without a key gives no text at all.
TEST_F(ShortcutStoreTest, MenuKeysForTheDefaultsAndFunctionKeys) {
    ShortcutStore store(defaults);
    EXPECT_EQ(store.menuKey(KeyboardShortcutAction::disconnect), "Ctrl+Meta+W");
    EXPECT_EQ(store.menuKey(KeyboardShortcutAction::letGo), "Ctrl+Alt+Meta+Esc");
    EXPECT_EQ(store.menuKey(KeyboardShortcutAction::stats), "Meta+I");
    EXPECT_EQ(store.menuKey(KeyboardShortcutAction::handsOff), std::nullopt);
    EXPECT_EQ(ShortcutStore::menuKey(KeyCombo(96, std::nullopt, mods(0))), "F5");
    EXPECT_EQ(ShortcutStore::menuKey(KeyCombo(123, std::nullopt, mods(shift | command))), "Shift+Meta+Left");
}

// A recording starts with toggle and ends with the next press, whether the keys are taken or
// refused. A refusal is kept per command and leaves the old binding in force.
TEST_F(ShortcutStoreTest, RecorderTakesRefusesAndClears) {
    ShortcutStore store(defaults);
    ShortcutRecorder recorder(store);
    struct Case {
        KeyboardShortcutAction action;
        std::uint16_t key;
        std::optional<std::string> characters;
        std::int64_t modifiers;
        std::optional<std::string> refusal;
    };
    // The accepted case must stay last: every refused one checks that stats is still on command
    // and I, which ends once key 97 is taken. Shift alone isn't enough for a letter, and a
    // modifier key such as 56 doesn't count as the key itself.
    const std::vector<Case> cases{
        {KeyboardShortcutAction::stats, 13, "w", control | command, "Already used by Disconnect."},
        {KeyboardShortcutAction::stats, 40, "k", 0,
         "Use Ctrl, Alt or Super with the key (F1 to F20 may be used alone)."},
        {KeyboardShortcutAction::stats, 40, "K", shift,
         "Use Ctrl, Alt or Super with the key (F1 to F20 may be used alone)."},
        {KeyboardShortcutAction::stats, 56, std::nullopt, command, "Press a key with the modifiers."},
        {KeyboardShortcutAction::stats, 97, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        recorder.toggle(c.action);
        EXPECT_EQ(recorder.label(c.action), "Type the keys…");
        // True means the recorder used the key press, even when it refuses the combination.
        EXPECT_TRUE(recorder.press(c.key, c.characters, mods(c.modifiers)));
        EXPECT_EQ(recorder.recording(), std::nullopt);
        auto refusal = recorder.refusals().find(c.action);
        if (c.refusal) {
            ASSERT_NE(refusal, recorder.refusals().end());
            EXPECT_EQ(refusal->second, *c.refusal);
            EXPECT_EQ(store.action(34, "i", mods(command)), KeyboardShortcutAction::stats);
        } else {
            EXPECT_EQ(refusal, recorder.refusals().end());
            EXPECT_EQ(store.action(97, std::nullopt, mods(0)), KeyboardShortcutAction::stats);
        }
    }
    // Escape alone clears; the default pressed again puts the command back on its default.
    recorder.toggle(KeyboardShortcutAction::letGo);
    recorder.press(53, std::nullopt, mods(0));
    EXPECT_EQ(recorder.label(KeyboardShortcutAction::letGo), "None");
    recorder.toggle(KeyboardShortcutAction::letGo);
    // With modifiers Escape is recorded like any other key; it clears only when pressed alone.
    recorder.press(53, std::nullopt, mods(control | option | command));
    EXPECT_TRUE(store.shortcuts().isDefault(KeyboardShortcutAction::letGo));
    // A second click on the same recorder ends recording; a key then goes nowhere.
    recorder.toggle(KeyboardShortcutAction::disconnect);
    recorder.toggle(KeyboardShortcutAction::disconnect);
    EXPECT_FALSE(recorder.press(13, "q", mods(control | command)));
    // Stats is still on key 97 at this point, so there is a real change to undo.
    recorder.restoreDefaults();
    EXPECT_TRUE(store.shortcuts().allDefault());
    EXPECT_TRUE(recorder.refusals().empty());
}
