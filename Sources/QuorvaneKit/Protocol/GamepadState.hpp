#pragma once

#include "QuorvaneKit/Base/OptionSet.hpp"
#include "QuorvaneKit/Protocol/ControllerState.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quorvane {

// The pressed buttons of one virtual pad. The bits travel on the wire as they are; bits 16-31 have no name
// but are kept and compared.
struct GamepadButtons : OptionSet<GamepadButtons, std::uint32_t> {
    using OptionSet::OptionSet;
    constexpr GamepadButtons() = default;
    // The button of one controller input; the analogue triggers have none (they travel as values).
    explicit GamepadButtons(ControllerInput input);
    static const GamepadButtons south, east, west, north, l1, r1, l3, r3, up, down, left, right, menu,
        options, home, touchpad;
};

inline constexpr GamepadButtons GamepadButtons::south{0x0001u};
inline constexpr GamepadButtons GamepadButtons::east{0x0002u};
inline constexpr GamepadButtons GamepadButtons::west{0x0004u};
inline constexpr GamepadButtons GamepadButtons::north{0x0008u};
inline constexpr GamepadButtons GamepadButtons::l1{0x0010u};
inline constexpr GamepadButtons GamepadButtons::r1{0x0020u};
inline constexpr GamepadButtons GamepadButtons::l3{0x0040u};
inline constexpr GamepadButtons GamepadButtons::r3{0x0080u};
inline constexpr GamepadButtons GamepadButtons::up{0x0100u};
inline constexpr GamepadButtons GamepadButtons::down{0x0200u};
inline constexpr GamepadButtons GamepadButtons::left{0x0400u};
inline constexpr GamepadButtons GamepadButtons::right{0x0800u};
inline constexpr GamepadButtons GamepadButtons::menu{0x1000u};
inline constexpr GamepadButtons GamepadButtons::options{0x2000u};
inline constexpr GamepadButtons GamepadButtons::home{0x4000u};
inline constexpr GamepadButtons GamepadButtons::touchpad{0x8000u};

// The complete state of one virtual pad at one moment. Sticks never hold -32768, so every stick is
// symmetric around 0.
struct GamepadState {
    static constexpr std::uint8_t maxPad = 3;
    static constexpr std::int16_t stickMin = -32767;

    std::uint8_t pad = 0;
    GamepadButtons buttons;
    std::int16_t leftX = 0;
    std::int16_t leftY = 0;
    std::int16_t rightX = 0;
    std::int16_t rightY = 0;
    std::uint8_t l2 = 0;
    std::uint8_t r2 = 0;

    constexpr GamepadState() = default;
    // The pad number is kept as given; a stick below -32767 is raised to it.
    constexpr GamepadState(std::uint8_t pad, GamepadButtons buttons, std::int16_t leftX, std::int16_t leftY,
                           std::int16_t rightX, std::int16_t rightY, std::uint8_t l2, std::uint8_t r2)
        : pad(pad), buttons(buttons), leftX(floor(leftX)), leftY(floor(leftY)), rightX(floor(rightX)),
          rightY(floor(rightY)), l2(l2), r2(r2) {}

    // From a controller sample: buttons from `pressed`, sticks and triggers scaled by axis() and trigger().
    GamepadState(std::uint8_t pad, const ControllerState& state);

    static constexpr GamepadState neutral(std::uint8_t pad) {
        return GamepadState(pad, {}, 0, 0, 0, 0, 0, 0);
    }

    // Released: no button, sticks centred, triggers at rest, whatever the pad number.
    constexpr bool isNeutral() const {
        return buttons.isEmpty() && leftX == 0 && leftY == 0 && rightX == 0 && rightY == 0 && l2 == 0 &&
               r2 == 0;
    }

    // A stick position in -1...1 as a wire value; NaN is centred, anything beyond the ends is held there.
    static std::int16_t axis(float value);
    // A trigger travel in 0...1 as a wire value; NaN is released.
    static std::uint8_t trigger(float value);

    bool operator==(const GamepadState&) const = default;

private:
    static constexpr std::int16_t floor(std::int16_t v) { return v < stickMin ? stickMin : v; }
};

} // namespace quorvane

template <> struct std::hash<quorvane::GamepadButtons> {
    std::size_t operator()(quorvane::GamepadButtons b) const noexcept {
        return std::hash<std::uint32_t>{}(b.rawValue);
    }
};
