/*
 * Holds the user's keyboard shortcuts as departures from built-in defaults, matches key presses
 * against them and stores them as JSON. A press is compared by typed character where one is usable
 * and by key code otherwise, with shortcutCharacter deciding which. KeyboardShortcuts looks up an
 * assigned combo first and falls back to defaultCombo; set checks refusal before it changes
 * anything. encoded and decoded carry the assigned map to bytes and back, using the names from
 * toString.
 */
#include "QuorvaneKit/Desktop/KeyboardShortcuts.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/Json.hpp"

#include <algorithm>

namespace quorvane {

namespace Text = platform::Text;

// The order is fixed, whatever order the modifiers were pressed in: control, option, shift,
// command.
std::string ShortcutModifiers::symbols() const {
    std::string out;
    if (contains(control)) out += "\u2303";
    if (contains(option)) out += "\u2325";
    if (contains(shift)) out += "\u21E7";
    if (contains(command)) out += "\u2318";
    return out;
}

// The names in the initializers mean the parameters, so the character is reduced from the raw
// input and not from a member that may not be set yet.
KeyCombo::KeyCombo(std::uint16_t keyCode, std::optional<std::string> character, ShortcutModifiers modifiers)
    : keyCode(keyCode), character(shortcutCharacter(character, keyCode)), modifiers(modifiers) {}

// Skips the reduction done by the constructor, so a saved combo comes back exactly as written.
KeyCombo KeyCombo::stored(std::uint16_t keyCode, std::optional<std::string> character,
                          ShortcutModifiers modifiers) {
    KeyCombo combo;
    combo.keyCode = keyCode;
    combo.character = std::move(character);
    combo.modifiers = modifiers;
    return combo;
}

// The position is the number on the key: name turns index 0, code 122, into F1 and index 4, code
// 96, into F5. Reordering the list renames keys.
const std::array<std::uint16_t, 20>& KeyCombo::functionKeys() {
    static const std::array<std::uint16_t, 20> keys{122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                                    103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
    return keys;
}

const std::set<std::uint16_t>& KeyCombo::modifierKeys() {
    static const std::set<std::uint16_t> keys{54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
    return keys;
}

// These keys are matched by code, so the keypad's 1 and the 1 in the top row stay different
// shortcuts.
const std::set<std::uint16_t>& KeyCombo::keypadKeys() {
    static const std::set<std::uint16_t> keys{65, 67, 69, 71, 75, 76, 78, 81, 82,
                                              83, 84, 85, 86, 87, 88, 89, 91, 92};
    return keys;
}

// Looked up before usCharacters in name. A key listed here is also matched by its code and not by
// what it types.
const std::map<std::uint16_t, std::string>& KeyCombo::specialNames() {
    static const std::map<std::uint16_t, std::string> names{
        {53, "\u238B"},  {36, "\u21A9"},  {76, "Keypad \u2324"}, {48, "\u21E5"},
        {49, "Space"},   {51, "\u232B"},  {117, "\u2326"},       {123, "\u2190"},
        {124, "\u2192"}, {125, "\u2193"}, {126, "\u2191"},       {115, "\u2196"},
        {119, "\u2198"}, {116, "\u21DE"}, {121, "\u21DF"},       {114, "Help"}};
    return names;
}

const std::map<std::uint16_t, std::string>& KeyCombo::usCharacters() {
    static const std::map<std::uint16_t, std::string> table = [] {
        std::map<std::uint16_t, std::string> t;
        // Each run gives consecutive codes to its characters, so a character added or left out
        // shifts all that follow. In the run from 18, "6" gets 22 and "5" gets 23.
        auto run = [&](std::uint16_t first, std::initializer_list<const char*> chars) {
            for (const char* c : chars)
                t[first++] = c;
        };
        run(0,
            {"a", "s", "d", "f", "h", "g", "z", "x", "c", "v", "\u00A7", "b", "q", "w", "e", "r", "y", "t"});
        run(18, {"1", "2", "3", "4", "6", "5", "=", "9", "7", "-", "8", "0", "]", "o", "u", "[", "i", "p"});
        run(37, {"l", "j", "'", "k", ";", "\\", ",", "/", "n", "m", "."});
        t[50] = "`";
        const std::pair<std::uint16_t, const char*> keypad[] = {
            {65, "."}, {67, "*"}, {69, "+"}, {71, "\u2327"}, {75, "/"}, {78, "-"},
            {81, "="}, {82, "0"}, {83, "1"}, {84, "2"},      {85, "3"}, {86, "4"},
            {87, "5"}, {88, "6"}, {89, "7"}, {91, "8"},      {92, "9"}};
        for (auto [code, c] : keypad)
            t[code] = c;
        return t;
    }();
    return table;
}

// Returns the lower-case character a shortcut is compared by, or nothing when the key code has to
// decide. Function, special, keypad and modifier keys always go by code.
std::optional<std::string> KeyCombo::shortcutCharacter(const std::optional<std::string>& characters,
                                                       std::uint16_t keyCode) {
    if (!characters) return std::nullopt;
    const auto& fn = functionKeys();
    if (std::find(fn.begin(), fn.end(), keyCode) != fn.end() || specialNames().count(keyCode) ||
        keypadKeys().count(keyCode) || modifierKeys().count(keyCode))
        return std::nullopt;
    if (!Text::isValidUtf8(*characters)) return std::nullopt;
    std::string lower = Text::lowercased(*characters);
    if (Text::characterCount(lower) != 1) return std::nullopt;
    const auto scalars = Text::scalars(lower);
    if (scalars.empty()) return std::nullopt;
    bool allSpace = true;
    for (char32_t s : scalars) {
        // Holding Control can turn a letter into a control character, such as 0x17 for W, and
        // macOS reports function keys as private-use characters. Neither names a key, so the code
        // is used.
        if (s < 0x20 || s == 0x7F || (s >= 0xE000 && s <= 0xF8FF)) return std::nullopt;
        allSpace = allSpace && Text::isWhiteSpace(s);
    }
    if (allSpace) return std::nullopt;
    return lower;
}

// Code 13 gives "W", 83 gives "Keypad 1", and a code in none of the tables, such as 93, gives "Key
// 93".
std::string KeyCombo::name(std::uint16_t keyCode) {
    const auto& fn = functionKeys();
    if (auto it = std::find(fn.begin(), fn.end(), keyCode); it != fn.end())
        return "F" + std::to_string(it - fn.begin() + 1);
    if (auto it = specialNames().find(keyCode); it != specialNames().end()) return it->second;
    if (auto it = usCharacters().find(keyCode); it != usCharacters().end())
        return (keypadKeys().count(keyCode) ? "Keypad " : "") + Text::uppercased(it->second);
    return "Key " + std::to_string(keyCode);
}

// The stored character wins over the code's US name, so the text shows the letter the user typed
// on their own layout.
std::string KeyCombo::display() const {
    return modifiers.symbols() + (character ? Text::uppercased(*character) : name(keyCode));
}

bool KeyCombo::isFunctionKey() const {
    const auto& fn = functionKeys();
    return std::find(fn.begin(), fn.end(), keyCode) != fn.end();
}

// Modifiers must be equal, with no extra ones held. If both sides have a usable character, it
// alone decides: a combo stored as 13 with "w" matches code 6 typing "w", and not code 13 typing
// "z". Without one, the key code decides.
bool KeyCombo::matches(std::uint16_t code, const std::optional<std::string>& characters,
                       ShortcutModifiers mods) const {
    if (mods != modifiers) return false;
    if (character) {
        if (auto typed = shortcutCharacter(characters, code)) return *typed == *character;
    }
    return code == keyCode;
}

// Compares two combos as matches compares a press: by character if both have one, else by code.
bool KeyCombo::sameKey(const KeyCombo& other) const {
    if (modifiers != other.modifiers) return false;
    if (character && other.character) return *character == *other.character;
    return keyCode == other.keyCode;
}

// These names are what encoded writes and parse reads, so changing one makes decoded skip the
// shortcuts already saved under it.
std::string_view toString(KeyboardShortcutAction action) {
    switch (action) {
    case KeyboardShortcutAction::disconnect:
        return "disconnect";
    case KeyboardShortcutAction::fullScreen:
        return "fullScreen";
    case KeyboardShortcutAction::savePicture:
        return "savePicture";
    case KeyboardShortcutAction::stats:
        return "stats";
    case KeyboardShortcutAction::pointerLock:
        return "pointerLock";
    case KeyboardShortcutAction::letGo:
        return "letGo";
    case KeyboardShortcutAction::handsOff:
        return "handsOff";
    }
    return "";
}

// The comparison is exact, case included, and action is left untouched on failure. An action
// missing from allShortcutActions cannot be read back.
bool parse(std::string_view text, KeyboardShortcutAction& action) {
    for (auto a : allShortcutActions)
        if (toString(a) == text) {
            action = a;
            return true;
        }
    return false;
}

std::string_view title(KeyboardShortcutAction action) {
    switch (action) {
    case KeyboardShortcutAction::disconnect:
        return "Disconnect";
    case KeyboardShortcutAction::fullScreen:
        return "Full Screen";
    case KeyboardShortcutAction::savePicture:
        return "Save a Picture";
    case KeyboardShortcutAction::stats:
        return "Stats";
    case KeyboardShortcutAction::pointerLock:
        return "Lock or Release the Pointer";
    case KeyboardShortcutAction::letGo:
        return "Let Go of Keyboard and Pointer";
    case KeyboardShortcutAction::handsOff:
        return "Hands Off";
    }
    return "";
}

// Each code is the US position of its letter, used when a press carries no usable character. No
// combo means the action starts without a shortcut.
std::optional<KeyCombo> defaultCombo(KeyboardShortcutAction action) {
    const ShortcutModifiers controlCommand{ShortcutModifiers::control | ShortcutModifiers::command};
    switch (action) {
    case KeyboardShortcutAction::disconnect:
        return KeyCombo(13, "w", controlCommand);
    case KeyboardShortcutAction::fullScreen:
        return KeyCombo(3, "f", controlCommand);
    case KeyboardShortcutAction::savePicture:
        return KeyCombo(1, "s", controlCommand);
    case KeyboardShortcutAction::stats:
        return KeyCombo(34, "i", ShortcutModifiers{ShortcutModifiers::command});
    case KeyboardShortcutAction::pointerLock:
        return KeyCombo(37, "l", controlCommand);
    case KeyboardShortcutAction::letGo:
        return KeyCombo(53, std::nullopt,
                        ShortcutModifiers{ShortcutModifiers::control | ShortcutModifiers::option |
                                          ShortcutModifiers::command});
    case KeyboardShortcutAction::handsOff:
        return std::nullopt;
    }
    return std::nullopt;
}

// by is read only for alreadyUsed; the other kinds leave it at its default value.
std::string KeyboardShortcutRefusal::message() const {
    switch (kind) {
    case Kind::alreadyUsed:
        return "Already used by " + std::string(title(by)) + ".";
    case Kind::needsModifier:
        return "Use Ctrl, Alt or Super with the key (F1 to F20 may be used alone).";
    case Kind::modifierOnly:
        return "Press a key with the modifiers.";
    }
    return "";
}

// An entry without a combo means the user switched the shortcut off, which differs from having no
// entry, where the default applies.
std::optional<KeyCombo> KeyboardShortcuts::combo(KeyboardShortcutAction action) const {
    if (auto it = assigned.find(action); it != assigned.end()) return it->second;
    return defaultCombo(action);
}

bool KeyboardShortcuts::isDefault(KeyboardShortcutAction action) const {
    const auto now = combo(action);
    const auto base = defaultCombo(action);
    if (!now && !base) return true;
    // Going by sameKey, the same letter recorded from another key position still counts as the
    // default.
    if (now && base) return now->sameKey(*base);
    return false;
}

bool KeyboardShortcuts::allDefault() const {
    return std::all_of(allShortcutActions.begin(), allShortcutActions.end(),
                       [&](auto a) { return isDefault(a); });
}

// The order of among settles ties: the first action that matches wins.
std::optional<KeyboardShortcutAction> KeyboardShortcuts::action(std::uint16_t keyCode,
                                                                const std::optional<std::string>& characters,
                                                                ShortcutModifiers modifiers,
                                                                Among among) const {
    for (auto a : among) {
        auto c = combo(a);
        if (c && c->matches(keyCode, characters, modifiers)) return a;
    }
    return std::nullopt;
}

// Checks a combo without changing anything. Other actions are compared by the combo in force,
// defaults included, so a default nobody has touched can still block a new one.
std::optional<KeyboardShortcutRefusal>
KeyboardShortcuts::refusal(const KeyCombo& newCombo, KeyboardShortcutAction action, Among among) const {
    using Kind = KeyboardShortcutRefusal::Kind;
    // Comes before the modifier check, so pressing a modifier alone asks for a key and not for a
    // modifier.
    if (KeyCombo::modifierKeys().count(newCombo.keyCode))
        return KeyboardShortcutRefusal{Kind::modifierOnly, {}};
    const auto m = newCombo.modifiers;
    // Shift alone is not enough, since Shift with a letter is ordinary typing; function keys need
    // no modifier.
    if (!m.contains(ShortcutModifiers::control) && !m.contains(ShortcutModifiers::option) &&
        !m.contains(ShortcutModifiers::command) && !newCombo.isFunctionKey())
        return KeyboardShortcutRefusal{Kind::needsModifier, {}};
    for (auto a : among) {
        // An action never conflicts with itself, so its present combo can be set again.
        if (a == action) continue;
        auto c = combo(a);
        if (c && c->sameKey(newCombo)) return KeyboardShortcutRefusal{Kind::alreadyUsed, a};
    }
    return std::nullopt;
}

// A refusal leaves the old shortcut in place. Passing no combo switches the action off and skips
// the checks.
std::optional<KeyboardShortcutRefusal> KeyboardShortcuts::set(const std::optional<KeyCombo>& newCombo,
                                                              KeyboardShortcutAction action, Among among) {
    if (newCombo)
        if (auto refused = refusal(*newCombo, action, among)) return refused;
    assigned[action] = newCombo;
    // Keeps only departures from the defaults in assigned. Switching off an action that has no
    // default, like handsOff, therefore leaves no entry.
    if (isDefault(action)) assigned.erase(action);
    return std::nullopt;
}

Bytes KeyboardShortcuts::encoded() const {
    std::vector<std::pair<std::string, std::optional<KeyCombo>>> entries;
    for (const auto& [action, combo] : assigned)
        entries.emplace_back(std::string(toString(action)), combo);
    // Sorting by name makes the bytes depend only on the content, not on the order of the actions
    // in the map.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Value array = json::Value::array();
    for (const auto& [name, combo] : entries) {
        json::Value entry = json::Value::object();
        entry["action"] = name;
        // A switched-off action is written without "combo", which decoded reads back as switched
        // off.
        if (combo) {
            json::Value c = json::Value::object();
            c["keyCode"] = combo->keyCode;
            if (combo->character) c["character"] = *combo->character;
            c["modifiers"] = combo->modifiers.rawValue;
            entry["combo"] = c;
        }
        array.push_back(entry);
    }
    try {
        return json::write(array);
    } catch (const std::exception&) {
        return {};
    }
}

// A malformed entry discards everything read so far and gives the defaults, never a partly read
// set. Saved combos are not passed through refusal.
KeyboardShortcuts KeyboardShortcuts::decoded(const std::optional<Bytes>& bytes) {
    if (!bytes) return {};
    try {
        const json::Value array = json::parse(*bytes);
        if (!array.is_array()) return {};
        KeyboardShortcuts out;
        for (const auto& entry : array) {
            if (!entry.is_object() || !entry.contains("action") || !entry["action"].is_string()) return {};
            KeyboardShortcutAction action;
            // An unknown action name drops that entry alone, so the other shortcuts survive.
            if (!parse(entry["action"].get<std::string>(), action)) continue;
            if (!entry.contains("combo") || entry["combo"].is_null()) {
                out.assigned[action] = std::nullopt;
                continue;
            }
            const auto& c = entry["combo"];
            if (!c.is_object() || !c.contains("keyCode") || !c.contains("modifiers") ||
                !c["keyCode"].is_number_integer() || !c["modifiers"].is_number_integer())
                return {};
            const auto code = c["keyCode"].get<std::int64_t>();
            // Checked before the cast to 16 bits, which would otherwise wrap: 65549 would turn
            // into 13.
            if (code < 0 || code > 0xFFFF) return {};
            std::optional<std::string> character;
            if (c.contains("character") && !c["character"].is_null()) {
                if (!c["character"].is_string()) return {};
                character = c["character"].get<std::string>();
            }
            out.assigned[action] = KeyCombo::stored(std::uint16_t(code), character,
                                                    ShortcutModifiers{c["modifiers"].get<std::int64_t>()});
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace quorvane
