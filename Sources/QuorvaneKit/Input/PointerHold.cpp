/*
 * Detects a held pointer from cursor sightings and moves that were not followed, and turns
 * absolute places into whole steps. seen() and moved() share the counters, and either can start a
 * hold.
 */
#include "QuorvaneKit/Input/PointerHold.hpp"

#include <cmath>

namespace quorvane {

bool PointerHoldRule::holdStarts(std::uint64_t now) const {
    // The order check keeps the unsigned subtraction from wrapping when a time lies before the
    // first move.
    return movesWhileHidden >= movesNeeded && firstMoveWhileHidden && now >= *firstMoveWhileHidden &&
           now - *firstMoveWhileHidden >= hiddenThroughMicros;
}

std::optional<bool> PointerHoldRule::seen(bool isHidden, std::uint64_t at) {
    if (isHidden) {
        hidden = true;
        if (held || movesWhileHidden == 0) return std::nullopt;
        // Three quick moves are too early by themselves; a later sighting at 250,000 microseconds
        // still starts the hold.
        if (holdStarts(at)) {
            held = true;
            return true;
        }
        return std::nullopt;
    }
    hidden = false;
    firstMoveWhileHidden.reset();
    movesWhileHidden = 0;
    if (held) {
        held = false;
        return false;
    }
    return std::nullopt;
}

std::optional<bool> PointerHoldRule::moved(bool followed, std::uint64_t at) {
    if (!hidden || held) return std::nullopt;
    // One followed move shows the pointer is free, so the count starts again.
    if (followed) {
        firstMoveWhileHidden.reset();
        movesWhileHidden = 0;
        return std::nullopt;
    }
    if (!firstMoveWhileHidden) firstMoveWhileHidden = at;
    ++movesWhileHidden;
    if (holdStarts(at)) {
        held = true;
        return true;
    }
    return std::nullopt;
}

std::optional<bool> PointerHoldRule::reset() {
    const bool was = held;
    *this = PointerHoldRule{};
    if (was) return false;
    return std::nullopt;
}

std::optional<std::pair<double, double>> HeldPlaceSteps::step(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    if (!previous) {
        previous = {x, y};
        return std::nullopt;
    }
    remainder.first += x - previous->first;
    remainder.second += y - previous->second;
    previous = {x, y};
    // The fraction is carried over: from 10.0, a place of 10.6 gives no step, then 11.2 gives 1
    // and leaves about 0.2. Truncation treats both directions alike.
    const double wx = std::trunc(remainder.first);
    const double wy = std::trunc(remainder.second);
    if (wx == 0 && wy == 0) return std::nullopt;
    remainder.first -= wx;
    remainder.second -= wy;
    return std::pair{wx, wy};
}

void HeldPlaceSteps::reset() {
    previous.reset();
    remainder = {0, 0};
}

} // namespace quorvane
