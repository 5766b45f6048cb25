/*
 * Converts controller samples to JSON and back, and inputs to the words that name them. A sample
 * writes its two sticks as nested objects and its set of pressed inputs as an array, which reading
 * gathers into a set again.
 */
#include "QuorvaneKit/Protocol/ControllerState.hpp"

#include "QuorvaneKit/Base/Json.hpp"

#include <vector>

namespace quorvane {

namespace {

// The order must match the enumerators and allControllerInputs: toString indexes by the enum
// value, and parse turns slot i into allControllerInputs[i]. For example, l2 has value 6 and
// texts[6] is "l2".
constexpr std::array<std::string_view, 17> texts{"south", "east",  "west", "north",   "l1",  "r1",
                                                 "l2",    "r2",    "l3",   "r3",      "up",  "down",
                                                 "left",  "right", "menu", "options", "home"};

} // namespace

std::string_view toString(ControllerInput input) {
    return texts[static_cast<std::size_t>(input)];
}

// On an unknown text the caller's input keeps its old value, so only the result tells whether it
// was set.
bool parse(std::string_view text, ControllerInput& input) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) {
            input = allControllerInputs[i];
            return true;
        }
    }
    return false;
}

json::Value ControllerState::Stick::toJson() const {
    return json::ObjectWriter().set("x", x).set("y", y).done();
}

ControllerState::Stick ControllerState::Stick::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return {r.required<float>("x"), r.required<float>("y")};
}

json::Value ControllerState::toJson() const {
    return json::ObjectWriter()
        .set("leftStick", leftStick)
        .set("rightStick", rightStick)
        .set("l2", l2)
        .set("r2", r2)
        .set("pressed", std::vector<ControllerInput>(pressed.begin(), pressed.end()))
        .done();
}

ControllerState ControllerState::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    ControllerState state;
    state.leftStick = r.required<Stick>("leftStick");
    state.rightStick = r.required<Stick>("rightStick");
    state.l2 = r.required<float>("l2");
    state.r2 = r.required<float>("r2");
    const auto pressed = r.required<std::vector<ControllerInput>>("pressed");
    // An input listed twice counts once, and the order of the array is lost.
    state.pressed = std::set<ControllerInput>(pressed.begin(), pressed.end());
    return state;
}

} // namespace quorvane
