/*
 * Models the viewer's rebindable shortcuts as a key with modifiers, a fixed list of actions, and a
 * map from action to binding. The map records departures from the defaults, so reading a binding
 * means combining the map with defaultCombo(). A pressed key is turned into an action by action(),
 * while refusal() and set() judge a proposed binding and hand back a reason as a value. The
 * encoded form carries the bindings as bytes.
 */
#pragma once

#include "Platform/Bytes.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Modifiers of the viewer's own shortcuts. Not the wire's key modifiers: the two sets are never mixed.
struct ShortcutModifiers {
    // Each modifier is its own bit, so a combination is the OR of its parts: control with shift is
    // 1 | 4 = 5.
    static constexpr std::int64_t control = 1;
    static constexpr std::int64_t option = 2;
    static constexpr std::int64_t shift = 4;
    static constexpr std::int64_t command = 8;
    std::int64_t rawValue = 0;
    // Every bit asked for must be set, not just one of them. With rawValue 5, contains(4) is true,
    // but contains(6) is false because 5 & 6 is 4.
    bool contains(std::int64_t bit) const { return (rawValue & bit) == bit; }
    // Glyphs in the order control, option, shift, command.
    std::string symbols() const;
    bool operator==(const ShortcutModifiers&) const = default;
};

// A key with its modifiers. The character is kept only for ordinary typing keys, so that a combination
// follows the character whichever key types it on the user's layout.
struct KeyCombo {
    // Zero is a real key code on macOS, so a default-built KeyCombo does not mean "no key".
    // Absence is expressed by an empty optional around the whole combo.
    std::uint16_t keyCode = 0;
    std::optional<std::string> character;
    ShortcutModifiers modifiers;

    KeyCombo() = default;
    KeyCombo(std::uint16_t keyCode, std::optional<std::string> character, ShortcutModifiers modifiers);
    // Builds without normalising the character (as stored data is read).
    static KeyCombo stored(std::uint16_t keyCode, std::optional<std::string> character,
                           ShortcutModifiers modifiers);

    // These are macOS virtual key codes, which name a key's position and not the character it
    // types. deleteKey is the backspace key, distinct from forwardDelete.
    static constexpr std::uint16_t escape = 53;
    static constexpr std::uint16_t deleteKey = 51;
    static constexpr std::uint16_t forwardDelete = 117;

    static const std::array<std::uint16_t, 20>& functionKeys();
    static const std::set<std::uint16_t>& modifierKeys();
    static const std::set<std::uint16_t>& keypadKeys();
    static const std::map<std::uint16_t, std::string>& specialNames();
    static const std::map<std::uint16_t, std::string>& usCharacters();

    static std::optional<std::string> shortcutCharacter(const std::optional<std::string>& characters,
                                                        std::uint16_t keyCode);
    static std::string name(std::uint16_t keyCode);

    std::string display() const;
    bool isFunctionKey() const;
    bool matches(std::uint16_t keyCode, const std::optional<std::string>& characters,
                 ShortcutModifiers modifiers) const;
    bool sameKey(const KeyCombo& other) const;

    // Strict equality over code, character and modifiers: the same character recorded from two
    // different key codes compares unequal here.
    bool operator==(const KeyCombo&) const = default;
};

enum class KeyboardShortcutAction {
    disconnect,
    fullScreen,
    savePicture,
    stats,
    pointerLock,
    letGo,
    handsOff
};
// A new action must be added here as well, with the count raised. Too small a count fails to
// compile, but too large a one fills the spare slots with the zero value, which is disconnect, and
// so lists it twice.
inline constexpr std::array<KeyboardShortcutAction, 7> allShortcutActions{
    KeyboardShortcutAction::disconnect,  KeyboardShortcutAction::fullScreen,
    KeyboardShortcutAction::savePicture, KeyboardShortcutAction::stats,
    KeyboardShortcutAction::pointerLock, KeyboardShortcutAction::letGo,
    KeyboardShortcutAction::handsOff};
std::string_view toString(KeyboardShortcutAction action);
bool parse(std::string_view text, KeyboardShortcutAction& action);
std::string_view title(KeyboardShortcutAction action);
std::optional<KeyCombo> defaultCombo(KeyboardShortcutAction action);

struct KeyboardShortcutRefusal {
    enum class Kind { alreadyUsed, needsModifier, modifierOnly };
    Kind kind = Kind::needsModifier;
    KeyboardShortcutAction by = KeyboardShortcutAction::disconnect; // for alreadyUsed
    std::string message() const;
    // `by` has meaning for alreadyUsed alone, so it is ignored for the other kinds: two
    // needsModifier refusals are equal whatever their `by` holds.
    bool operator==(const KeyboardShortcutRefusal& other) const {
        return kind == other.kind && (kind != Kind::alreadyUsed || by == other.by);
    }
};

// The viewer's bindings: no entry means the default, an empty entry means cleared by the user.
struct KeyboardShortcuts {
    using Among = std::span<const KeyboardShortcutAction>;
    // Read this with find(), not operator[]: indexing an absent action inserts an empty entry,
    // which silently turns "default" into "cleared".
    std::map<KeyboardShortcutAction, std::optional<KeyCombo>> assigned;

    std::optional<KeyCombo> combo(KeyboardShortcutAction action) const;
    bool isDefault(KeyboardShortcutAction action) const;
    bool allDefault() const;
    // `among` is a view that owns nothing, so the actions behind it must outlive the call. The
    // default refers to a constant with static storage.
    std::optional<KeyboardShortcutAction> action(std::uint16_t keyCode,
                                                 const std::optional<std::string>& characters,
                                                 ShortcutModifiers modifiers,
                                                 Among among = allShortcutActions) const;
    std::optional<KeyboardShortcutRefusal> refusal(const KeyCombo& combo, KeyboardShortcutAction action,
                                                   Among among = allShortcutActions) const;
    std::optional<KeyboardShortcutRefusal> set(const std::optional<KeyCombo>& combo,
                                               KeyboardShortcutAction action,
                                               Among among = allShortcutActions);
    // Emptying the map, rather than writing each default into it, keeps the actions following
    // defaultCombo().
    void restoreDefaults() { assigned.clear(); }

    Bytes encoded() const;
    static KeyboardShortcuts decoded(const std::optional<Bytes>& bytes);

    // Compares what is stored, not what takes effect: a map that spells out a default differs from
    // an empty one.
    bool operator==(const KeyboardShortcuts&) const = default;
};

} // namespace quorvane
