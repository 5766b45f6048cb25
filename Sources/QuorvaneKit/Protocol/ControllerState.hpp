#pragma once

#include "QuorvaneKit/Base/JsonValue.hpp"

#include <array>
#include <set>
#include <string_view>

namespace quorvane {

// The named inputs of a game controller. Walks over the inputs follow allControllerInputs.
enum class ControllerInput {
    south,
    east,
    west,
    north,
    l1,
    r1,
    l2,
    r2,
    l3,
    r3,
    up,
    down,
    left,
    right,
    menu,
    options,
    home
};

inline constexpr std::array<ControllerInput, 17> allControllerInputs{
    ControllerInput::south, ControllerInput::east,  ControllerInput::west, ControllerInput::north,
    ControllerInput::l1,    ControllerInput::r1,    ControllerInput::l2,   ControllerInput::r2,
    ControllerInput::l3,    ControllerInput::r3,    ControllerInput::up,   ControllerInput::down,
    ControllerInput::left,  ControllerInput::right, ControllerInput::menu, ControllerInput::options,
    ControllerInput::home};

std::string_view toString(ControllerInput input);
// Exact, case-sensitive match of the text.
bool parse(std::string_view text, ControllerInput& input);
// The analogue triggers, whose travel is read from the state's l2 and r2 rather than from `pressed`.
constexpr bool isTrigger(ControllerInput input) {
    return input == ControllerInput::l2 || input == ControllerInput::r2;
}

// One sample of a controller.
struct ControllerState {
    // Each axis from -1 to 1; x grows to the right, y grows when the stick is pushed up.
    struct Stick {
        float x = 0;
        float y = 0;
        bool operator==(const Stick&) const = default;
        json::Value toJson() const;
        static Stick fromJson(const json::Value& value);
    };

    Stick leftStick;
    Stick rightStick;
    // Trigger travel, 0 released up to 1 fully pulled.
    float l2 = 0;
    float r2 = 0;
    std::set<ControllerInput> pressed;

    bool operator==(const ControllerState&) const = default;
    json::Value toJson() const;
    static ControllerState fromJson(const json::Value& value);
};

} // namespace quorvane
