/*
 * Covers system actions and how each one is carried out on macOS. An action travels as text in a
 * SystemActionRequest, and fallbackEvents turns it into plain key events. The MacShortcuts tests
 * build stored shortcut preferences as JSON values, read single entries with hotKey, and then let
 * route choose between the user's keys, a Dock notification, fallback keys and opening the apps.
 * The label tests cover how a key code and its modifiers are shown as text.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Protocol/SystemActions.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::MacShortcuts;
using json::Value;

namespace {

// Builds one stored shortcut in the nested shape hotKey reads: an enabled flag beside a value
// holding the type and parameters. enabled is a Value because both numbers and booleans must be
// accepted there. Callers place the result under the shortcut's id written as a string, such as
// "79".
Value entry(Value enabled, std::vector<Value> parameters, std::string type = "standard") {
    Value value = {{"parameters", parameters}, {"type", type}};
    return {{"enabled", enabled}, {"value", value}};
}

} // namespace

TEST(SystemAction, TextsAndRequests) {
    for (auto action : allSystemActions) {
        SystemAction back{};
        // The assertion stops the test here on failure, because back holds a parsed action only
        // when parse succeeds.
        ASSERT_TRUE(parse(toString(action), back));
        EXPECT_EQ(back, action);
        const SystemActionRequest request(action);
        const auto decoded = json::decodePayload<SystemActionRequest>(json::encodePayload(request));
        EXPECT_EQ(decoded.known(), action);
    }
    EXPECT_EQ(toString(SystemAction::missionControl), "missionControl");
    EXPECT_EQ(json::writeText(SystemActionRequest(SystemAction::apps).toJson()), R"({"action":"apps"})");

    // Unknown texts decode but name no action; a missing or non-text action does not decode.
    for (const char* text : {R"({"action":"missioncontrol"})", R"({"action":"launchRockets","x":1})"}) {
        // Matching is case-sensitive, so "missioncontrol" names no action, and the extra key "x"
        // does not stop decoding.
        const auto request = json::decodePayload<SystemActionRequest>(asBytes(text));
        EXPECT_EQ(request.known(), std::nullopt) << text;
    }
    for (const char* text : {R"({})", R"({"action":null})", R"({"action":3})"})
        EXPECT_THROW(json::decodePayload<SystemActionRequest>(asBytes(text)), json::JsonError) << text;
}

TEST(SystemAction, FallbackEventsUseWireModifiers) {
    using Mods = InputEvent::KeyModifiers;
    EXPECT_TRUE(fallbackEvents(SystemAction::apps).empty());
    // Each fallback is a key press followed by its release. Where a modifier is needed, as for
    // missionControl below, both events carry it.
    EXPECT_EQ(fallbackEvents(SystemAction::showDesktop),
              (std::vector<InputEvent>{InputEvent::key(103, true), InputEvent::key(103, false)}));
    EXPECT_EQ(fallbackEvents(SystemAction::missionControl),
              (std::vector<InputEvent>{InputEvent::key(126, true, Mods::control),
                                       InputEvent::key(126, false, Mods::control)}));
    // The wire's control bit, not the event-flag mask.
    EXPECT_EQ(fallbackKeys(SystemAction::spaceRight), std::pair(std::uint16_t(124), Mods(Mods::control)));
    EXPECT_EQ(fallbackKeys(SystemAction::appWindows)->first, 125);
}

TEST(MacShortcuts, HotKeyReadsThePreferences) {
    // Expected wherever the stored data says nothing usable about id 32. The decimal 8650752 used
    // in entries below is the same number as 0x840000.
    const SymbolicHotKey missionDefault{true, 126, 0x840000};
    struct Case {
        const char* what;
        int id;
        std::optional<Value> preferences;
        std::optional<SymbolicHotKey> expected;
    };
    // Once non-numbers are dropped, the second parameter is the key code and the third the
    // modifiers. {"x", 65535, 122, null, 0x40000} therefore becomes {65535, 122, 0x40000} and
    // gives key 122. Parameters that are present but unusable (too few, key code 300, another
    // type) leave the shortcut enabled with no key and modifiers 0, rather than bringing back the
    // default keys. A missing value does keep the default keys, and a missing enabled counts as
    // true.
    const std::vector<Case> cases{
        {"no preferences", 32, std::nullopt, missionDefault},
        {"no preferences, unknown id", 7, std::nullopt, std::nullopt},
        {"entry missing", 32, Value::object(), missionDefault},
        {"entry not a dictionary", 32, Value{{"32", 5}}, missionDefault},
        {"preferences not a dictionary", 32, Value::array(), missionDefault},
        {"user shortcut", 79, Value{{"79", entry(1, {65535, 123, 8650752})}},
         SymbolicHotKey{true, 123, 8650752}},
        {"disabled, true and false spelt as flags", 79, Value{{"79", entry(false, {65535, 18, 0x100000})}},
         SymbolicHotKey{false, 18, 0x100000}},
        {"no value keeps the default keys", 32, Value{{"32", {{"enabled", 0}}}},
         SymbolicHotKey{false, 126, 0x840000}},
        {"enabled of another kind keeps the default flag", 32, Value{{"32", {{"enabled", "no"}}}},
         missionDefault},
        {"two parameters", 32, Value{{"32", entry(1, {65535, 123})}}, SymbolicHotKey{true, std::nullopt, 0}},
        {"key code 300", 32, Value{{"32", entry(1, {65535, 300, 0})}}, SymbolicHotKey{true, std::nullopt, 0}},
        {"another type", 32, Value{{"32", entry(1, {65535, 123, 0}, "other")}},
         SymbolicHotKey{true, std::nullopt, 0}},
        {"non-numbers dropped", 32, Value{{"32", entry(1, {"x", 65535, 122, Value(), 0x40000})}},
         SymbolicHotKey{true, 122, 0x40000}},
        {"negative modifiers", 32, Value{{"32", entry(1, {65535, 122, -5})}}, SymbolicHotKey{true, 122, 0}},
        {"type absent is standard", 32, Value{{"32", {{"value", {{"parameters", {65535, 99, 0x20000}}}}}}},
         SymbolicHotKey{true, 99, 0x20000}},
        {"entry without a default", 500, Value{{"500", {{"enabled", 0}}}},
         SymbolicHotKey{false, std::nullopt, 0}},
        {"entry without a default, with keys", 500, Value{{"500", {{"value", {{"parameters", {1, 2, 3}}}}}}},
         SymbolicHotKey{true, 2, 3}},
    };
    // A null pointer stands for no preferences at all, which is a different input from an empty
    // object or an array.
    for (const auto& c : cases)
        EXPECT_EQ(hotKey(c.id, c.preferences ? &*c.preferences : nullptr), c.expected) << c.what;
    EXPECT_EQ(defaults().at(190), (SymbolicHotKey{true, 12, 0x800000}));
}

TEST(MacShortcuts, RouteFollowsUserKeysThenDefaultsThenDock) {
    const Value userLeft{{"79", entry(1, {65535, 123, 8650752})}};
    // These ids belong to spaceLeft (79), missionControl (32) and showDesktop (36).
    const Value disabled{{"79", entry(0, {65535, 123, 8650752})},
                         {"32", entry(0, {65535, 126, 8650752})},
                         {"36", entry(0, {65535, 103, 8388608})}};
    struct Case {
        const char* what;
        SystemAction action;
        const Value* preferences;
        bool dock;
        Route expected;
    };
    // An enabled shortcut wins. When it is disabled, the Dock is used if it is available and the
    // action has a notification; otherwise the fallback keys are sent. spaceLeft goes to keys even
    // with the Dock present. The modifiers tell the two key routes apart: 0x840000 comes from a
    // shortcut, 0x40000 from the fallback. apps does not depend on the preferences or the Dock.
    const std::vector<Case> cases{
        {"user key", SystemAction::spaceLeft, &userLeft, true, Route::keys(123, 0x840000)},
        {"disabled space, Dock", SystemAction::spaceLeft, &disabled, true, Route::keys(123, 0x40000)},
        {"disabled, Dock", SystemAction::missionControl, &disabled, true,
         Route::dock("com.apple.expose.awake")},
        {"disabled, no Dock", SystemAction::missionControl, &disabled, false, Route::keys(126, 0x40000)},
        {"disabled desktop, no Dock", SystemAction::showDesktop, &disabled, false, Route::keys(103, 0)},
        {"disabled desktop, Dock", SystemAction::showDesktop, &disabled, true,
         Route::dock("com.apple.showdesktop.awake")},
        {"defaults when nothing is stored", SystemAction::showDesktop, nullptr, false,
         Route::keys(103, 0x800000)},
        {"defaults for app windows", SystemAction::appWindows, nullptr, true, Route::keys(125, 0x840000)},
        {"apps", SystemAction::apps, &disabled, false, Route::openApps()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route(c.action, c.preferences, c.dock), c.expected) << c.what;

    // Flags outside the key-modifier bits are dropped from a user shortcut.
    const Value noisy{{"81", entry(1, {65535, 124, 0x40000 | 0x100 | 0x1000000})}};
    EXPECT_EQ(route(SystemAction::spaceRight, &noisy, true), Route::keys(124, 0x40000));
}

TEST(MacShortcuts, HeldModifiersThatWouldChangeAShortcut) {
    // 0x140000 is control (0x40000) plus command (0x100000).
    const Value user{{"32", entry(1, {65535, 126, 0x140000})}, {"81", entry(1, {65535, 124, 0x140000})}};
    // A held shift is not part of the shortcut and would turn it into another one, so the keys
    // cannot be sent. missionControl can still go through the Dock; without the Dock, or for
    // spaceRight, there is no route and the result is empty.
    EXPECT_EQ(route(SystemAction::missionControl, &user, true, shift), Route::dock("com.apple.expose.awake"));
    EXPECT_EQ(route(SystemAction::missionControl, &user, false, shift), std::nullopt);
    EXPECT_EQ(route(SystemAction::spaceRight, &user, true, shift), std::nullopt);
    // Command is already part of this shortcut, so holding it adds nothing and the keys still
    // work.
    EXPECT_EQ(route(SystemAction::spaceRight, &user, true, command), Route::keys(124, 0x140000));
    // Only shift, control, option and command count as held.
    EXPECT_EQ(route(SystemAction::spaceRight, &user, true, function | numericPad),
              Route::keys(124, 0x140000));
    // Held modifiers matter only to routes that send keys. Opening the apps and the Dock
    // notification below go ahead with all four held.
    EXPECT_EQ(route(SystemAction::apps, nullptr, false, 0x1E0000), Route::openApps());
    const Value disabled{{"32", entry(0, {65535, 126, 0})}};
    EXPECT_EQ(route(SystemAction::missionControl, &disabled, true, 0x1E0000),
              Route::dock("com.apple.expose.awake"));

    // Held modifiers come first, the shortcut's own second. Taking control (0x40000) out of
    // 0x1E0000 leaves 0x1A0000, and function is ignored on either side.
    EXPECT_EQ(addedModifiers(0x1E0000 | function, control), 0x1A0000u);
    EXPECT_EQ(addedModifiers(control, control | function), 0u);
}

TEST(MacShortcuts, LabelsAndKeyNames) {
    // Modifier glyphs appear in a fixed order (control, option, shift, command), followed by the
    // key.
    EXPECT_EQ(label(126, 0x1E0000), "\u2303\u2325\u21E7\u2318\u2191");
    EXPECT_EQ(label(126, control), "\u2303\u2191");
    // A key without a known name is shown by its number, which is why keyName(0) is empty while
    // label(0, 0) still gives text.
    EXPECT_EQ(label(12, command), "\u2318key 12");
    EXPECT_EQ(label(0, 0), "key 0");
    // U+FE0E asks for the text form of the arrow instead of the emoji form, so it has to stay in
    // the string.
    EXPECT_EQ(label(36, 0), "\u21A9\uFE0E");
    EXPECT_EQ(label(111, function), "F12"); // function has no glyph
    EXPECT_EQ(keyName(117)->name, "Forward Delete");
    EXPECT_EQ(keyName(103)->glyph, "F11");
    EXPECT_EQ(keyName(0), std::nullopt);
    EXPECT_EQ(dockNotification(SystemAction::appWindows), "com.apple.expose.front.awake");
    EXPECT_EQ(hotKeyID(SystemAction::apps), std::nullopt);
}
