/*
 * Tracks why the pointer is locked, with an empty origin meaning unlocked. Each method updates
 * that state and returns the change the caller must carry out, or nothing if there is none. The
 * origin matters later, because the host letting go undoes just a lock that it caused.
 */
#include "QuorvaneKit/Desktop/PointerLockRule.hpp"

namespace quorvane {

std::optional<PointerLockRule::Change> PointerLockRule::host(bool held, bool canLock) {
    if (held == hostHeld) return std::nullopt;
    hostHeld = held;
    if (!held) {
        waitsForClick = false;
        // A lock taken by hand or by a click under alwaysRelative outlasts the host's hold.
        if (origin == Origin::host && !alwaysRelative) {
            origin.reset();
            return Change::release;
        }
        return std::nullopt;
    }
    if (locked()) return std::nullopt;
    if (canLock) {
        origin = Origin::host;
        return Change::lock;
    }
    waitsForClick = true;
    return std::nullopt;
}

std::optional<PointerLockRule::Change> PointerLockRule::click(bool canLock) {
    if (locked() || !canLock) return std::nullopt;
    if (alwaysRelative)
        origin = Origin::click;
    else if (hostHeld)
        origin = Origin::host;
    else
        return std::nullopt;
    waitsForClick = false;
    return Change::lock;
}

std::optional<PointerLockRule::Change> PointerLockRule::toggle(bool canLock) {
    if (!locked()) {
        if (!canLock) return std::nullopt;
        origin = Origin::hand;
        waitsForClick = false;
        return Change::lock;
    }
    origin.reset();
    // The host still holds its pointer and a repeated host(true) is ignored as no change, so a
    // click has to be able to lock again.
    if (hostHeld) waitsForClick = true;
    return Change::release;
}

std::optional<PointerLockRule::Change> PointerLockRule::forceRelease() {
    if (!locked()) return std::nullopt;
    origin.reset();
    if (hostHeld) waitsForClick = true;
    return Change::release;
}

std::optional<PointerLockRule::Change> PointerLockRule::reset() {
    // Read before the origin is cleared, or the release would never be reported.
    const bool was = locked();
    origin.reset();
    hostHeld = false;
    waitsForClick = false;
    if (was) return Change::release;
    return std::nullopt;
}

} // namespace quorvane
