/*
 * Holds the current shortcut set, writes it to the defaults and words combinations for menus and
 * labels. The recorder never edits the store's set in place: it changes a copy and hands that to
 * save, which is the one way the set changes after construction. A refused combination therefore
 * leaves the stored set as it was, and only its sentence is kept in the recorder.
 */
#include "Client/Views/ShortcutStore.hpp"

#include "Client/Views/KeyNames.hpp"

#include <QKeySequence>

#include <fmt/format.h>

namespace quorvane::client {

// Without defaults the store still works, but it starts from a default-constructed set and its
// changes last only as long as the object.
ShortcutStore::ShortcutStore(std::shared_ptr<platform::Defaults> defaults) : defaults_(std::move(defaults)) {
    if (defaults_) shortcuts_ = KeyboardShortcuts::decoded(defaults_->data(key));
}

// The new set is in place before changed runs, so a listener that reads shortcuts() sees the new
// one. An equal set returns early and tells nobody.
void ShortcutStore::save(const KeyboardShortcuts& shortcuts) {
    if (shortcuts == shortcuts_) return;
    shortcuts_ = shortcuts;
    if (defaults_) {
        const Bytes bytes = shortcuts_.encoded();
        defaults_->setData(key, bytes);
    }
    if (changed) changed();
}

std::optional<KeyboardShortcutAction> ShortcutStore::action(std::uint16_t keyCode,
                                                            const std::optional<std::string>& characters,
                                                            ShortcutModifiers modifiers) const {
    return shortcuts_.action(keyCode, characters, modifiers);
}

std::optional<std::string> ShortcutStore::menuKey(KeyboardShortcutAction action) const {
    auto combo = shortcuts_.combo(action);
    if (!combo) return std::nullopt;
    return menuKey(*combo);
}

// Looks for the key's name in a fixed order and stops at the first hit: function key, stored
// character, named key, US character. The modifiers are then put in front, so control and shift
// with the fifth function key give "Ctrl+Shift+F5".
std::optional<std::string> ShortcutStore::menuKey(const KeyCombo& combo) {
    std::string keyName;
    const auto& functionKeys = KeyCombo::functionKeys();
    for (std::size_t i = 0; i < functionKeys.size(); ++i)
        if (functionKeys[i] == combo.keyCode) keyName = fmt::format("F{}", i + 1);
    static const std::map<std::uint16_t, const char*> named{
        {53, "Esc"},   {36, "Return"}, {48, "Tab"},    {49, "Space"},   {51, "Backspace"},
        {117, "Del"},  {123, "Left"},  {124, "Right"}, {125, "Down"},   {126, "Up"},
        {115, "Home"}, {119, "End"},   {116, "PgUp"},  {121, "PgDown"},
    };
    if (keyName.empty() && combo.character && !combo.character->empty()) {
        keyName = *combo.character;
        // Only a one-byte name is raised to upper case; a character of several UTF-8 bytes stays
        // as it is, since toupper works on single bytes.
        if (keyName.size() == 1) keyName[0] = char(std::toupper(static_cast<unsigned char>(keyName[0])));
        // Qt's portable text uses "+" and "," as separators; those keys are spelled out.
        if (keyName == "+") keyName = "Plus";
        if (keyName == ",") keyName = "Comma";
    }
    if (keyName.empty()) {
        if (auto found = named.find(combo.keyCode); found != named.end()) keyName = found->second;
    }
    if (keyName.empty()) {
        auto us = KeyCombo::usCharacters().find(combo.keyCode);
        // A keypad key that gets this far has no menu text, even when the US table has a character
        // for it.
        if (us == KeyCombo::usCharacters().end() || KeyCombo::keypadKeys().count(combo.keyCode))
            return std::nullopt;
        keyName = us->second;
        if (keyName.size() == 1) keyName[0] = char(std::toupper(static_cast<unsigned char>(keyName[0])));
    }
    std::string text;
    const auto& m = combo.modifiers;
    if (m.contains(ShortcutModifiers::control)) text += "Ctrl+";
    if (m.contains(ShortcutModifiers::option)) text += "Alt+";
    if (m.contains(ShortcutModifiers::shift)) text += "Shift+";
    if (m.contains(ShortcutModifiers::command)) text += "Meta+";
    return text + keyName;
}

// Falls back to the combination's own text when a menu cannot show the key or keysText returns
// nothing for it.
std::string ShortcutStore::display(const KeyCombo& combo) {
    if (const auto key = menuKey(combo)) {
        const QString text = keysText(QString::fromStdString(*key));
        if (!text.isEmpty()) return text.toStdString();
    }
    return combo.display();
}

void ShortcutRecorder::toggle(KeyboardShortcutAction action) {
    // Remembered before stop() resets it; otherwise a second click on the same command would start
    // recording again.
    const auto was = recording_;
    stop();
    if (was == action) return;
    refusals_.erase(action);
    recording_ = action;
}

// True means the key was used up, also when the combination was refused. Recording ends in each
// case, so another try needs a new click.
bool ShortcutRecorder::press(std::uint16_t keyCode, const std::optional<std::string>& characters,
                             ShortcutModifiers modifiers) {
    if (!recording_) return false;
    const auto action = *recording_;
    KeyboardShortcuts copy = store_.shortcuts();
    // These keys clear only without modifiers. Ctrl+Escape, for example, goes on as an ordinary
    // combination.
    const bool clearing =
        modifiers.rawValue == 0 &&
        (keyCode == KeyCombo::deleteKey || keyCode == KeyCombo::escape || keyCode == KeyCombo::forwardDelete);
    if (clearing) {
        if (!copy.set(std::nullopt, action)) store_.save(copy);
    } else {
        KeyCombo combo(keyCode, KeyCombo::shortcutCharacter(characters, keyCode), modifiers);
        // set() answers with a refusal or with nothing; only in the second case is the copy saved.
        if (auto refused = copy.set(combo, action))
            refusals_[action] = refused->message();
        else
            store_.save(copy);
    }
    stop();
    return true;
}

// Ends a running recording too, even one for another command.
void ShortcutRecorder::clear(KeyboardShortcutAction action) {
    stop();
    refusals_.erase(action);
    KeyboardShortcuts copy = store_.shortcuts();
    if (!copy.set(std::nullopt, action)) store_.save(copy);
}

void ShortcutRecorder::restoreDefaults() {
    stop();
    refusals_.clear();
    KeyboardShortcuts copy = store_.shortcuts();
    copy.restoreDefaults();
    store_.save(copy);
}

std::string ShortcutRecorder::label(KeyboardShortcutAction action) const {
    if (recording_ == action) return "Type the keys…";
    auto combo = store_.shortcuts().combo(action);
    return combo ? ShortcutStore::display(*combo) : "None";
}

} // namespace quorvane::client
