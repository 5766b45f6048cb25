/*
 * Gives controller mappings their JSON form, their display names and their built-in defaults.
 * Actions and stick modes are variants, written as an object whose single member is named after
 * the case; oneCase finds that member again on reading. ControllerMapping::fromJson fills absent
 * members from standard(), and read() wraps it with a size limit and turns JSON errors into an
 * empty answer. Key names come from one table, keyNames(), which feeds both keyChoices() and
 * displayName().
 */
#include "QuorvaneKit/Input/ControllerMapping.hpp"

#include "QuorvaneKit/Base/Json.hpp"

#include <array>

namespace quorvane {

namespace {

using Modifiers = InputEvent::KeyModifiers;

// Reads the one-member object of an enumeration with payloads: members whose names are no case are ignored,
// and exactly one case must be present.
template <std::size_t N>
std::pair<std::size_t, const json::Value*> oneCase(const json::Value& value,
                                                   const std::array<const char*, N>& names) {
    // {"key": {...}, "other": 1} reads as "key", since the unknown member is passed over. {"key":
    // {...}, "scrollUp": {}} fails with more than one case, and {} fails with no known case.
    if (!value.is_object()) json::fail("expected an object, found " + json::kindName(value));
    std::optional<std::size_t> found;
    const json::Value* payload = nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        const auto it = value.find(names[i]);
        if (it == value.end()) continue;
        if (found) json::fail("more than one case");
        found = i;
        // Points into value, so the result may be used only while value lives.
        payload = &*it;
    }
    if (!found) json::fail("no known case");
    // Holds for cases without data too: {"scrollUp": {}} is read, {"scrollUp": true} is refused.
    if (!payload->is_object()) json::fail(std::string("\"") + names[*found] + "\": expected an object");
    return {*found, payload};
}

// The default payload is an empty object, not null, because oneCase accepts nothing else.
json::Value caseObject(const char* name, json::Value payload = json::Value::object()) {
    json::Value out = json::Value::object();
    out[name] = std::move(payload);
    return out;
}

// The position of a name is the number switched on in the matching fromJson, and the spelling must
// equal what toJson writes. Adding or moving a case means changing all three together.
constexpr std::array<const char*, 5> actionCases{"none", "key", "mouseButton", "scrollUp", "scrollDown"};
constexpr std::array<const char*, 5> stickCases{"none", "mouse", "scroll", "arrows", "wasd"};

} // namespace

// Key{49, 0} becomes {"key": {"code": 49, "modifiers": 0}} and MouseButton{1} becomes
// {"mouseButton": {"_0": 1}}. Stored mappings hold these member names, so renaming one makes them
// unreadable.
json::Value ControllerAction::toJson() const {
    return std::visit(
        [](const auto& c) -> json::Value {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Key>)
                return caseObject(
                    "key", json::ObjectWriter().set("code", c.code).set("modifiers", c.modifiers).done());
            else if constexpr (std::is_same_v<C, MouseButton>)
                return caseObject("mouseButton", json::ObjectWriter().set("_0", c.button).done());
            else if constexpr (std::is_same_v<C, ScrollUp>)
                return caseObject("scrollUp");
            else if constexpr (std::is_same_v<C, ScrollDown>)
                return caseObject("scrollDown");
            else
                return caseObject("none");
        },
        kind);
}

ControllerAction ControllerAction::fromJson(const json::Value& value) {
    const auto [which, payload] = oneCase(value, actionCases);
    json::ObjectReader r(*payload);
    // oneCase has already refused unknown names, so the default branch is reached only for "none",
    // at index 0.
    switch (which) {
    case 1:
        return {Key{r.required<std::uint16_t>("code"), r.required<std::uint8_t>("modifiers")}};
    case 2:
        return {MouseButton{r.required<std::uint8_t>("_0")}};
    case 3:
        return scrollUp();
    case 4:
        return scrollDown();
    default:
        return none();
    }
}

// Built on the first call and kept, so the reference stays good for later callers. The order of
// the entries is also the order of keyChoices().
const std::vector<std::pair<std::string, std::uint16_t>>& ControllerAction::keyNames() {
    static const auto names = [] {
        std::vector<std::pair<std::string, std::uint16_t>> out;
        // Codes do not follow the alphabet, so each is paired with its letter by position: R is at
        // index 17 and gets 15.
        constexpr std::array<std::uint16_t, 26> letters{0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                                        45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
        for (std::size_t i = 0; i < letters.size(); ++i)
            out.emplace_back(std::string(1, char('A' + i)), letters[i]);
        // Runs from 1 to 9 and then 0, so index 9 is the digit 0 with code 29. The codes are out
        // of sequence here too: 5 is 23 and 6 is 22.
        constexpr std::array<std::uint16_t, 10> digits{18, 19, 20, 21, 23, 22, 26, 28, 25, 29};
        for (std::size_t i = 0; i < digits.size(); ++i)
            out.emplace_back(std::string(1, i == 9 ? '0' : char('1' + i)), digits[i]);
        const std::pair<const char*, std::uint16_t> named[] = {
            {"Space", 49},        {"Return", 36},    {"Escape", 53},      {"Tab", 48},
            {"Backspace", 51},    {"Up arrow", 126}, {"Down arrow", 125}, {"Left arrow", 123},
            {"Right arrow", 124}, {"Shift", 56},     {"Ctrl", 59},        {"Alt", 58},
            {"Super", 55}};
        for (const auto& [name, code] : named)
            out.emplace_back(name, code);
        constexpr std::array<std::uint16_t, 12> functions{122, 120, 99,  118, 96,  97,
                                                          98,  100, 101, 109, 103, 111};
        // Index 0 is F1, so F5 takes the fifth code, 96.
        for (std::size_t i = 0; i < functions.size(); ++i)
            out.emplace_back("F" + std::to_string(i + 1), functions[i]);
        return out;
    }();
    return names;
}

const std::vector<std::pair<std::string, ControllerAction>>& ControllerAction::keyChoices() {
    static const auto choices = [] {
        std::vector<std::pair<std::string, ControllerAction>> out;
        // The "Key " prefix belongs to these choices; displayName() puts it only before codes that
        // the table does not name.
        for (const auto& [name, code] : keyNames())
            out.emplace_back("Key " + name, key(code));
        return out;
    }();
    return choices;
}

std::string ControllerAction::displayName() const {
    if (const auto* k = as<Key>()) {
        // Modifiers are written in a fixed order whatever their bits, so control and shift with
        // code 49 read "Ctrl + Shift + Space".
        const Modifiers m(k->modifiers);
        std::string out;
        // The keys as this desktop's keyboards name them.
        if (m.contains(Modifiers::control)) out += "Ctrl + ";
        if (m.contains(Modifiers::option)) out += "Alt + ";
        if (m.contains(Modifiers::shift)) out += "Shift + ";
        if (m.contains(Modifiers::command)) out += "Super + ";
        for (const auto& [name, code] : keyNames())
            if (code == k->code) return out + name;
        // A code outside the table still gets a readable name with its modifiers kept, as in "Ctrl
        // + Key 200".
        return out + "Key " + std::to_string(k->code);
    }
    if (const auto* b = as<MouseButton>()) {
        static constexpr std::array<const char*, 5> clicks{"Left click", "Right click", "Middle click",
                                                           "Back click", "Forward click"};
        // Buttons 0 to 4 have names; 5 and above fall through to their number, as in "Mouse button
        // 5".
        if (b->button < clicks.size()) return clicks[b->button];
        return "Mouse button " + std::to_string(b->button);
    }
    if (as<ScrollUp>()) return "Scroll up";
    if (as<ScrollDown>()) return "Scroll down";
    return "None";
}

// Same shape as an action. Only the mouse and scroll modes carry a speed, as in {"mouse":
// {"speed": 1400}}; the others have an empty payload.
json::Value StickMode::toJson() const {
    return std::visit(
        [](const auto& c) -> json::Value {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Mouse>)
                return caseObject("mouse", json::ObjectWriter().set("speed", c.speed).done());
            else if constexpr (std::is_same_v<C, Scroll>)
                return caseObject("scroll", json::ObjectWriter().set("speed", c.speed).done());
            else if constexpr (std::is_same_v<C, Arrows>)
                return caseObject("arrows");
            else if constexpr (std::is_same_v<C, Wasd>)
                return caseObject("wasd");
            else
                return caseObject("none");
        },
        kind);
}

// The numbers follow stickCases. A mouse or scroll mode without its speed is an error; no default
// is filled in here.
StickMode StickMode::fromJson(const json::Value& value) {
    const auto [which, payload] = oneCase(value, stickCases);
    json::ObjectReader r(*payload);
    switch (which) {
    case 1:
        return mouse(r.required<float>("speed"));
    case 2:
        return scroll(r.required<float>("speed"));
    case 3:
        return arrows();
    case 4:
        return wasd();
    default:
        return none();
    }
}

json::Value StickMapping::toJson() const {
    return json::ObjectWriter().set("mode", mode).set("deadZone", deadZone).done();
}

// Both members are required. A mapping may leave out a whole stick and get the standard one, but a
// stick that is present without its dead zone makes the whole mapping fail.
StickMapping StickMapping::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return {r.required<StickMode>("mode"), r.required<float>("deadZone")};
}

ControllerAction ControllerMapping::action(ControllerInput input) const {
    // Answered before the lookup, so home does nothing even when the map holds an action for it.
    // An input missing from the map also gives none.
    if (input == ControllerInput::home) return ControllerAction::none();
    const auto it = actions.find(input);
    return it == actions.end() ? ControllerAction::none() : it->second;
}

// Serves as the source of defaults for fromJson as well, so a change here also changes how stored
// mappings with absent members are read.
const ControllerMapping& ControllerMapping::standard() {
    static const ControllerMapping mapping = [] {
        using I = ControllerInput;
        using A = ControllerAction;
        ControllerMapping m;
        m.enabled = true;
        // The codes are those of keyNames(): south is Space (49), east and menu are both Escape
        // (53), north is Tab (48), l3 is Shift (56) and options is Return (36). Mouse buttons
        // count from 0 for the left click, so r2 clicks left and l2 clicks right.
        m.actions = {{I::south, A::key(49)},     {I::east, A::key(53)},      {I::west, A::key(MacKey::r)},
                     {I::north, A::key(48)},     {I::l1, A::key(MacKey::q)}, {I::r1, A::key(MacKey::e)},
                     {I::l2, A::mouseButton(1)}, {I::r2, A::mouseButton(0)}, {I::l3, A::key(56)},
                     {I::r3, A::mouseButton(2)}, {I::up, A::key(126)},       {I::down, A::key(125)},
                     {I::left, A::key(123)},     {I::right, A::key(124)},    {I::menu, A::key(53)},
                     {I::options, A::key(36)}};
        m.leftStick = {StickMode::wasd(), 0.15f};
        m.rightStick = {StickMode::mouse(1400), 0.15f};
        m.triggerPress = 0.5f;
        m.triggerRelease = 0.3f;
        return m;
    }();
    return mapping;
}

json::Value ControllerMapping::toJson() const {
    json::Value list = json::Value::object();
    // Inputs become member names through toString, and fromJson turns them back with parse. A name
    // that parse does not know would be dropped on reading.
    for (const auto& [input, action] : actions)
        list[std::string(toString(input))] = action.toJson();
    auto out = json::ObjectWriter()
                   .set("enabled", enabled)
                   .set("leftStick", leftStick)
                   .set("rightStick", rightStick)
                   .set("triggerPress", triggerPress)
                   .set("triggerRelease", triggerRelease)
                   .done();
    out["actions"] = std::move(list);
    return out;
}

ControllerMapping ControllerMapping::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    // Only absent members fall back to these values; a present member whose own reading fails is
    // an error.
    const auto& base = standard();
    ControllerMapping m;
    m.enabled = r.optional<bool>("enabled", base.enabled);
    if (const json::Value* list = r.find("actions")) {
        if (!list->is_object()) json::fail("\"actions\": expected an object, found " + json::kindName(*list));
        // A present "actions" replaces the standard set and is not merged with it: {"actions": {}}
        // leaves every input without an action, while leaving the member out gives all the
        // standard ones.
        m.actions.clear();
        for (auto it = list->begin(); it != list->end(); ++it) {
            ControllerInput input{};
            // An unknown input name is skipped with its action unread, so one strange entry does
            // not lose the rest. A known input with an unreadable action does fail the whole
            // mapping.
            if (!parse(it.key(), input)) continue;
            try {
                m.actions[input] = ControllerAction::fromJson(it.value());
            } catch (const json::JsonError& e) {
                // Puts the input's name before the message, since the inner error knows only about
                // the action.
                throw json::JsonError("\"actions\": \"" + it.key() + "\": " + e.what());
            }
        }
    } else {
        m.actions = base.actions;
    }
    m.leftStick = r.optional<StickMapping>("leftStick", base.leftStick);
    m.rightStick = r.optional<StickMapping>("rightStick", base.rightStick);
    m.triggerPress = r.optional<float>("triggerPress", base.triggerPress);
    m.triggerRelease = r.optional<float>("triggerRelease", base.triggerRelease);
    return m;
}

std::optional<ControllerMapping> ControllerMapping::read(ByteView stored) {
    // Checked before parsing, so oversized data costs no parse. Exactly maxStoredBytes is still
    // accepted.
    if (stored.size() > maxStoredBytes) return std::nullopt;
    try {
        return fromJson(json::parse(stored));
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

std::string displayName(ControllerInput input) {
    static constexpr std::array<const char*, 17> names{
        "A / Cross",  "B / Circle",  "X / Square",       "Y / Triangle",      "L1 / LB",  "R1 / RB",
        "L2 / LT",    "R2 / RT",     "Left stick press", "Right stick press", "D-pad up", "D-pad down",
        "D-pad left", "D-pad right", "Menu / Options",   "View / Share",      "Home"};
    // Indexed by the input's numeric value, so the names must stand in the order of those values
    // and the value must be below 17. A new input needs its name at the same position.
    return names[static_cast<std::size_t>(input)];
}

} // namespace quorvane
