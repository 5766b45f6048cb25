/*
 * Turns a controller sample of floats and a set of inputs into the integer state of a virtual pad.
 * Buttons become bits, while sticks and triggers are limited to their range, scaled and rounded.
 */
#include "QuorvaneKit/Protocol/GamepadState.hpp"

#include <cmath>

namespace quorvane {

GamepadButtons::GamepadButtons(ControllerInput input) {
    switch (input) {
    case ControllerInput::south:
        *this = south;
        break;
    case ControllerInput::east:
        *this = east;
        break;
    case ControllerInput::west:
        *this = west;
        break;
    case ControllerInput::north:
        *this = north;
        break;
    case ControllerInput::l1:
        *this = l1;
        break;
    case ControllerInput::r1:
        *this = r1;
        break;
    // The triggers leave the set empty, so a pressed l2 or r2 adds no bit; their travel is carried
    // by the pad's own l2 and r2.
    case ControllerInput::l2:
    case ControllerInput::r2:
        break;
    case ControllerInput::l3:
        *this = l3;
        break;
    case ControllerInput::r3:
        *this = r3;
        break;
    case ControllerInput::up:
        *this = up;
        break;
    case ControllerInput::down:
        *this = down;
        break;
    case ControllerInput::left:
        *this = left;
        break;
    case ControllerInput::right:
        *this = right;
        break;
    case ControllerInput::menu:
        *this = menu;
        break;
    case ControllerInput::options:
        *this = options;
        break;
    case ControllerInput::home:
        *this = home;
        break;
    }
}

GamepadState::GamepadState(std::uint8_t pad, const ControllerState& state)
    : GamepadState(pad, {}, axis(state.leftStick.x), axis(state.leftStick.y), axis(state.rightStick.x),
                   axis(state.rightStick.y), trigger(state.l2), trigger(state.r2)) {
    // The constructor delegated to has already set the sticks and triggers and left the buttons
    // empty.
    for (ControllerInput input : state.pressed)
        buttons.insert(GamepadButtons(input));
}

std::int16_t GamepadState::axis(float value) {
    // Must come first: fmin returns the other operand for NaN, so NaN would end up as a full push.
    if (std::isnan(value)) return 0;
    if (value <= -1.0f) return stickMin;
    const float scaled = std::fmin(value, 1.0f) * 32767.0f;
    // Halves round away from zero, so both directions match: 0.5 gives 16383.5 and then 16384, and
    // -0.5 gives -16384.
    return static_cast<std::int16_t>(std::lround(scaled));
}

std::uint8_t GamepadState::trigger(float value) {
    if (std::isnan(value) || value <= 0.0f) return 0;
    // Half travel gives 127.5, which rounds to 128; anything above 1 gives 255.
    const float scaled = std::fmin(value, 1.0f) * 255.0f;
    return static_cast<std::uint8_t>(std::lround(scaled));
}

} // namespace quorvane
