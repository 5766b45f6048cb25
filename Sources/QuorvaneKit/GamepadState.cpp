/*
 * Scales float stick and trigger positions to integers, clamping what is out of range and reading
 * NaN as zero.
 */
#include "QuorvaneKit/GamepadState.hpp"

#include <cmath>

namespace quorvane {

std::int16_t GamepadState::axis(float value) {
    if (std::isnan(value)) return 0;
    if (value <= -1.0f) return stickMin;
    const float scaled = std::fmin(value, 1.0f) * 32767.0f;
    // Halves round away from zero: 0.5 gives 16383.5, then 16384.
    return static_cast<std::int16_t>(std::lround(scaled));
}

std::uint8_t GamepadState::trigger(float value) {
    if (std::isnan(value) || value <= 0.0f) return 0;
    const float scaled = std::fmin(value, 1.0f) * 255.0f;
    return static_cast<std::uint8_t>(std::lround(scaled));
}

} // namespace quorvane
