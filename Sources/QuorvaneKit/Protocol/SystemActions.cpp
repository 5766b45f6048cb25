/*
 * Maps named desktop actions to the way they are carried out, from one constant table with a row
 * per action. On the host, route takes the effective hot key first, then a Dock notification, then
 * the row's own keys; hotKey gets the first of these by laying the stored preferences over
 * defaults(). The route overload with held modifiers runs the plain one and then rejects or
 * replaces a key press they would alter. A client instead uses fallbackEvents, which takes wire
 * modifiers from the same row. Preferences are passed in with each call and nothing is cached.
 */
#include "QuorvaneKit/Protocol/SystemActions.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Protocol/KeyCodes.hpp"

#include <limits>

namespace quorvane {

namespace {

// Only the row for apps may leave hotKeyID and code empty: route returns early for that action and
// dereferences both for the others.
struct ActionRow {
    SystemAction action;
    std::string_view text;
    std::optional<int> hotKeyID;
    // The system's own keys for the action, in both vocabularies: event flags for the host, wire
    // modifiers for the client's fallback.
    std::optional<std::uint16_t> code;
    // Event-flag bits, used by route for its last resort. They must not be mixed with
    // wireModifiers, which go into InputEvents.
    std::uint64_t flags;
    InputEvent::KeyModifiers wireModifiers;
    std::optional<std::string_view> dock;
};

using Mods = InputEvent::KeyModifiers;

// Rows are found by searching, not by enum value, but the last place matters because row() falls
// back to it.
const std::array<ActionRow, 6> rows{{
    {SystemAction::spaceLeft, "spaceLeft", 79, KeyCodes::left, MacShortcuts::control, Mods::control,
     std::nullopt},
    {SystemAction::spaceRight, "spaceRight", 81, KeyCodes::right, MacShortcuts::control, Mods::control,
     std::nullopt},
    {SystemAction::missionControl, "missionControl", 32, KeyCodes::up, MacShortcuts::control, Mods::control,
     "com.apple.expose.awake"},
    {SystemAction::appWindows, "appWindows", 33, KeyCodes::down, MacShortcuts::control, Mods::control,
     "com.apple.expose.front.awake"},
    {SystemAction::showDesktop, "showDesktop", 36, 103 /* F11 */, 0, Mods{}, "com.apple.showdesktop.awake"},
    {SystemAction::apps, "apps", std::nullopt, std::nullopt, 0, Mods{}, std::nullopt},
}};

const ActionRow& row(SystemAction action) {
    for (const auto& r : rows)
        if (r.action == action) return r;
    // Reached only for a value that no row lists. As the last row is apps, such a value has the
    // text "apps" and no fallback keys.
    return rows.back();
}

std::optional<std::int64_t> asInt64(const json::Value& v) {
    // Unsigned values are tested first so that one above the int64 maximum is clamped here and
    // does not reach the plain conversion below: 2^63 becomes 2^63 - 1.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The limits lie just inside the int64 range of about 9.223e18 either way, so larger
        // values and infinities are clamped before the cast. Smaller ones lose their fraction:
        // 123.9 becomes 123.
        if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Stored preferences spell flags as numbers, or as true and false.
std::optional<bool> asFlag(const json::Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return std::nullopt;
}

struct NamedKey {
    std::uint16_t code;
    MacShortcuts::KeyName name;
};

// The codes follow no order, so keyName searches the list. The array size must match the entries:
// a spare element would have code 0 and an empty glyph, and keyName(0) would return it.
const std::array<NamedKey, 26> keyNames{{
    {36, {"Return", "\u21A9\uFE0E"}},
    {48, {"Tab", "\u21E5"}},
    {49, {"Space", "Space"}},
    {51, {"Delete", "\u232B"}},
    {117, {"Forward Delete", "\u2326"}},
    {53, {"Escape", "\u238B"}},
    {123, {"Left", "\u2190"}},
    {124, {"Right", "\u2192"}},
    {126, {"Up", "\u2191"}},
    {125, {"Down", "\u2193"}},
    {115, {"Home", "\u2196"}},
    {119, {"End", "\u2198"}},
    {116, {"Page Up", "\u21DE"}},
    {121, {"Page Down", "\u21DF"}},
    {122, {"F1", "F1"}},
    {120, {"F2", "F2"}},
    {99, {"F3", "F3"}},
    {118, {"F4", "F4"}},
    {96, {"F5", "F5"}},
    {97, {"F6", "F6"}},
    {98, {"F7", "F7"}},
    {100, {"F8", "F8"}},
    {101, {"F9", "F9"}},
    {109, {"F10", "F10"}},
    {103, {"F11", "F11"}},
    {111, {"F12", "F12"}},
}};

} // namespace

std::string_view toString(SystemAction action) {
    return row(action).text;
}

// On failure action is left untouched, so callers must look at the result before using it.
bool parse(std::string_view text, SystemAction& action) {
    for (const auto& r : rows) {
        if (r.text == text) {
            action = r.action;
            return true;
        }
    }
    return false;
}

std::vector<InputEvent> fallbackEvents(SystemAction action) {
    const auto keys = MacShortcuts::fallbackKeys(action);
    if (!keys) return {};
    // The same key and modifiers twice, first down and then up, so the key is not left held. For
    // spaceLeft that is KeyCodes::left with control.
    return {InputEvent::key(keys->first, true, keys->second),
            InputEvent::key(keys->first, false, keys->second)};
}

std::optional<SystemAction> SystemActionRequest::known() const {
    SystemAction a{};
    // The starting value of a equals spaceLeft, so it must not be returned unless parse succeeded.
    if (!parse(action, a)) return std::nullopt;
    return a;
}

json::Value SystemActionRequest::toJson() const {
    return json::ObjectWriter().set("action", action).done();
}

SystemActionRequest SystemActionRequest::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    SystemActionRequest request;
    // An unknown word is stored like any other; known() sorts it out later.
    request.action = cutPeerText(r.required<std::string>("action"));
    return request;
}

namespace MacShortcuts {

const std::map<int, SymbolicHotKey>& defaults() {
    // Built on the first call and then shared by reference. Five ids match the hotKeyID values in
    // rows; 190 belongs to no action and is reached only through hotKey.
    static const std::map<int, SymbolicHotKey> table{
        {32, {true, KeyCodes::up, control | function}},
        {33, {true, KeyCodes::down, control | function}},
        {36, {true, 103, function}},
        {79, {true, KeyCodes::left, control | function}},
        {81, {true, KeyCodes::right, control | function}},
        {190, {true, 12, function}}, // Quick Note
    };
    return table;
}

std::optional<std::pair<std::uint16_t, InputEvent::KeyModifiers>> fallbackKeys(SystemAction action) {
    const ActionRow& r = row(action);
    if (!r.code) return std::nullopt;
    return std::pair{*r.code, r.wireModifiers};
}

std::optional<int> hotKeyID(SystemAction action) {
    return row(action).hotKeyID;
}

std::optional<std::string_view> dockNotification(SystemAction action) {
    return row(action).dock;
}

std::optional<SymbolicHotKey> hotKey(int id, const json::Value* preferences) {
    std::optional<SymbolicHotKey> base;
    // An id without a default leaves base empty, and stays so unless the preferences hold an entry
    // for it.
    if (auto it = defaults().find(id); it != defaults().end()) base = it->second;
    if (!preferences || !preferences->is_object()) return base;

    const auto entryIt = preferences->find(std::to_string(id));
    if (entryIt == preferences->end() || !entryIt->is_object()) return base;
    const json::Value& entry = *entryIt;

    // An entry without a readable "enabled" keeps the default's state, or counts as enabled when
    // there is no default.
    bool enabled = base ? base->enabled : true;
    if (auto it = entry.find("enabled"); it != entry.end())
        if (auto flag = asFlag(*it)) enabled = *flag;

    const auto valueIt = entry.find("value");
    // An entry that only switches the shortcut on or off keeps the default key. For id 79,
    // {"enabled": false} gives the default left key, disabled, and route then passes it over.
    if (valueIt == entry.end() || !valueIt->is_object()) {
        if (!base) return SymbolicHotKey{enabled, std::nullopt, 0};
        return SymbolicHotKey{enabled, base->keyCode, base->modifiers};
    }
    const json::Value& value = *valueIt;

    // Elements that are not numbers are dropped, so [65, "x", 0] shrinks to two and fails the size
    // test below.
    std::vector<std::int64_t> parameters;
    if (auto it = value.find("parameters"); it != value.end() && it->is_array())
        for (const auto& p : *it)
            if (auto n = asInt64(p)) parameters.push_back(*n);
    std::string type = "standard";
    if (auto it = value.find("type"); it != value.end() && it->is_string()) type = it->get<std::string>();

    // The first parameter is the character the shortcut types; only the key position matters here.
    if (type == "standard" && parameters.size() == 3 && parameters[1] >= 0 && parameters[1] <= 255) {
        // Casting a negative number directly would set the high bits, so it counts as no
        // modifiers.
        const std::uint64_t modifiers = parameters[2] < 0 ? 0 : static_cast<std::uint64_t>(parameters[2]);
        return SymbolicHotKey{enabled, static_cast<std::uint16_t>(parameters[1]), modifiers};
    }
    // Here the default key is not restored: a value that describes no usable key means the entry
    // has none, and route goes on to the Dock or the row's keys.
    return SymbolicHotKey{enabled, std::nullopt, 0};
}

Route route(SystemAction action, const json::Value* preferences, bool dockAvailable) {
    const ActionRow& r = row(action);
    // Must come before the hot key lookup, since the row for apps has no id to dereference.
    if (action == SystemAction::apps) return Route::openApps();
    if (auto key = hotKey(*r.hotKeyID, preferences); key && key->keyCode && key->enabled)
        return Route::keys(*key->keyCode, key->modifiers & keyModifierBits);
    if (dockAvailable && r.dock) return Route::dock(std::string(*r.dock));
    // For showDesktop with its shortcut disabled and no Dock this gives key 103 without modifiers.
    return Route::keys(*r.code, r.flags);
}

std::optional<Route> route(SystemAction action, const json::Value* preferences, bool dockAvailable,
                           std::uint64_t held) {
    Route chosen = route(action, preferences, dockAvailable);
    const auto* keys = std::get_if<Route::Keys>(&chosen.way);
    // With shift held, spaceLeft's default of control and function gains 0x20000 and is refused,
    // while held control adds nothing because the route already has it.
    if (!keys || addedModifiers(held, keys->modifiers) == 0) return chosen;
    // Held keys would turn the shortcut into another one.
    if (const auto dock = dockNotification(action); dockAvailable && dock)
        return Route::dock(std::string(*dock));
    // spaceLeft and spaceRight have no Dock notification, so they end here whenever a held key
    // interferes.
    return std::nullopt;
}

std::uint64_t addedModifiers(std::uint64_t held, std::uint64_t routeModifiers) {
    // The last mask drops function and numericPad, so these never count as added.
    return held & ~routeModifiers & heldModifierBits;
}

std::optional<KeyName> keyName(std::uint16_t code) {
    for (const auto& k : keyNames)
        if (k.code == code) return k.name;
    return std::nullopt;
}

std::string label(std::uint16_t code, std::uint64_t modifiers) {
    std::string out;
    if (modifiers & control) out += "\u2303";
    if (modifiers & option) out += "\u2325";
    if (modifiers & shift) out += "\u21E7";
    if (modifiers & command) out += "\u2318";
    if (auto name = keyName(code))
        out += name->glyph;
    else
        out += "key " + std::to_string(code);
    return out;
}

} // namespace MacShortcuts

} // namespace quorvane
