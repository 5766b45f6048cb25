/*
 * Tracks the one key that repeats, where a new repeatable press replaces or ends the old repeat
 * and each such change makes earlier timers stale.
 */
#include "QuorvaneKit/Input/KeyRepeat.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

bool KeyRepeat::isNeverRepeated(std::uint16_t code) {
    return std::find(neverRepeated.begin(), neverRepeated.end(), code) != neverRepeated.end();
}

bool KeyRepeat::down(std::uint16_t code, bool wanted) {
    // A modifier press leaves another key's repeat running.
    if (isNeverRepeated(code)) return false;
    // A second press of the repeating key keeps the generation, so its running timer stays valid.
    if (wanted && key == code) return false;
    ++generation;
    key = wanted ? std::optional<std::uint16_t>(code) : std::nullopt;
    return wanted;
}

void KeyRepeat::up(std::uint16_t code) {
    if (key == code) {
        key.reset();
        ++generation;
    }
}

void KeyRepeat::stop() {
    if (key) {
        key.reset();
        ++generation;
    }
}

std::optional<std::pair<double, double>> KeyRepeat::timing(double delay, double interval) {
    if (!std::isfinite(delay) || delay <= 0 || delay > 5 || !std::isfinite(interval) || interval <= 0 ||
        interval > 5)
        return std::nullopt;
    // Very short times are raised, not refused: 0.02 and 0.001 become 0.1 and 1/120.
    return std::pair{std::max(delay, 0.1), std::max(interval, 1.0 / 120.0)};
}

} // namespace quorvane
