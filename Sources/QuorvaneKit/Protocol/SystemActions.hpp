#pragma once

#include "QuorvaneKit/Base/JsonValue.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane {

// A named desktop action a client may ask of the host Mac. Its text is the case name.
enum class SystemAction { spaceLeft, spaceRight, missionControl, appWindows, showDesktop, apps };

inline constexpr std::array<SystemAction, 6> allSystemActions{
    SystemAction::spaceLeft,  SystemAction::spaceRight,  SystemAction::missionControl,
    SystemAction::appWindows, SystemAction::showDesktop, SystemAction::apps};

std::string_view toString(SystemAction action);
// Exact, case-sensitive match of the text.
bool parse(std::string_view text, SystemAction& action);

// The plain key presses a client sends instead when the host cannot perform actions itself; empty for `apps`.
std::vector<InputEvent> fallbackEvents(SystemAction action);

// The payload of the `systemAction` message. The text is kept as sent, so a newer peer's action reads
// fine and is simply not known here.
struct SystemActionRequest {
    std::string action;

    SystemActionRequest() = default;
    explicit SystemActionRequest(SystemAction a) : action(toString(a)) {}

    std::optional<SystemAction> known() const;

    json::Value toJson() const;
    static SystemActionRequest fromJson(const json::Value& value);
    bool operator==(const SystemActionRequest&) const = default;
};

// One entry of the Mac's keyboard-shortcut preferences.
struct SymbolicHotKey {
    bool enabled = true;
    // A Mac virtual key code; absent when the entry names no key.
    std::optional<std::uint16_t> keyCode;
    // Event-flag bits (MacShortcuts' masks), not InputEvent::KeyModifiers.
    std::uint64_t modifiers = 0;
    bool operator==(const SymbolicHotKey&) const = default;
};

// How the host performs a system action: the user's own shortcut, the system's default keys, a Dock
// notification or the app launcher.
namespace MacShortcuts {

// The system's event-flag masks of posted events and of stored shortcuts.
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t numericPad = 0x200000;
inline constexpr std::uint64_t function = 0x800000;
inline constexpr std::uint64_t keyModifierBits = 0xBE0000;
// The modifiers a person holds: shift, control, option, command.
inline constexpr std::uint64_t heldModifierBits = 0x1E0000;

struct Route {
    struct Keys {
        std::uint16_t code = 0;
        std::uint64_t modifiers = 0;
        bool operator==(const Keys&) const = default;
    };
    struct Dock {
        std::string notification;
        bool operator==(const Dock&) const = default;
    };
    struct OpenApps {
        bool operator==(const OpenApps&) const = default;
    };

    std::variant<Keys, Dock, OpenApps> way;

    static Route keys(std::uint16_t code, std::uint64_t modifiers) { return {Keys{code, modifiers}}; }
    static Route dock(std::string notification) { return {Dock{std::move(notification)}}; }
    static Route openApps() { return {OpenApps{}}; }
    bool operator==(const Route&) const = default;
};

// The system's default hot keys by id, all enabled.
const std::map<int, SymbolicHotKey>& defaults();

std::optional<std::pair<std::uint16_t, InputEvent::KeyModifiers>> fallbackKeys(SystemAction action);
std::optional<int> hotKeyID(SystemAction action);
std::optional<std::string_view> dockNotification(SystemAction action);

// The effective hot key for an id. `preferences` is the keyboard-shortcut dictionary (ids as decimal text
// keys) as a JSON value, or null when there is none; entries of an unexpected shape fall back to the default.
std::optional<SymbolicHotKey> hotKey(int id, const json::Value* preferences);

Route route(SystemAction action, const json::Value* preferences, bool dockAvailable);
// The same, when the client holds the modifiers `held` (event flags): none when a key press would be
// changed by them and there is no Dock route to take instead.
std::optional<Route> route(SystemAction action, const json::Value* preferences, bool dockAvailable,
                           std::uint64_t held);

// Shift, control, option and command that are held but not part of `routeModifiers`.
std::uint64_t addedModifiers(std::uint64_t held, std::uint64_t routeModifiers);

struct KeyName {
    std::string_view name;
    std::string_view glyph;
};
// The readable name and glyph of the keys that have one.
std::optional<KeyName> keyName(std::uint16_t code);

// A short label for logs: modifier glyphs in the order control, option, shift, command, then the key.
std::string label(std::uint16_t code, std::uint64_t modifiers);

} // namespace MacShortcuts

} // namespace quorvane
