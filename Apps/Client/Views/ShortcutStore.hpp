#pragma once

#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Desktop/KeyboardShortcuts.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::client {

// The viewer's local shortcuts, kept under "keyboardShortcuts" in the standard defaults: matched before a
// key goes to the host, and shown as the menus' key equivalents so that both always agree.
class ShortcutStore {
public:
    static constexpr const char* key = "keyboardShortcuts";

    explicit ShortcutStore(std::shared_ptr<platform::Defaults> defaults);

    const KeyboardShortcuts& shortcuts() const { return shortcuts_; }
    // Makes the set current and stores it; an equal set writes nothing.
    void save(const KeyboardShortcuts& shortcuts);
    // Told after every saved change.
    std::function<void()> changed;

    std::optional<KeyboardShortcutAction> action(std::uint16_t keyCode,
                                                 const std::optional<std::string>& characters,
                                                 ShortcutModifiers modifiers) const;

    // A menu key equivalent in Qt's portable text ("Ctrl+Meta+W"): control is Ctrl, option Alt, shift Shift,
    // command Meta. None for a command without a combination or with a key a menu cannot show.
    std::optional<std::string> menuKey(KeyboardShortcutAction action) const;
    static std::optional<std::string> menuKey(const KeyCombo& combo);
    // The combination as this desktop writes keys ("Ctrl+Alt+W"); a key with no such name in its stored form.
    static std::string display(const KeyCombo& combo);

private:
    std::shared_ptr<platform::Defaults> defaults_;
    KeyboardShortcuts shortcuts_;
};

// Recording a new combination for one command from the next key pressed.
class ShortcutRecorder {
public:
    explicit ShortcutRecorder(ShortcutStore& store) : store_(store) {}

    std::optional<KeyboardShortcutAction> recording() const { return recording_; }
    // A second click on the command being recorded ends recording without change.
    void toggle(KeyboardShortcutAction action);
    void stop() { recording_.reset(); }
    // One key-down while recording: taken, refused (its sentence kept under the command) or cleared (Escape,
    // Delete or Forward Delete alone). Answers whether the key was swallowed.
    bool press(std::uint16_t keyCode, const std::optional<std::string>& characters,
               ShortcutModifiers modifiers);
    void clear(KeyboardShortcutAction action);
    void restoreDefaults();

    // "Type the keys…" while recording, "None" without a combination, else its display text.
    std::string label(KeyboardShortcutAction action) const;
    const std::map<KeyboardShortcutAction, std::string>& refusals() const { return refusals_; }

private:
    ShortcutStore& store_;
    std::optional<KeyboardShortcutAction> recording_;
    std::map<KeyboardShortcutAction, std::string> refusals_;
};

} // namespace quorvane::client
