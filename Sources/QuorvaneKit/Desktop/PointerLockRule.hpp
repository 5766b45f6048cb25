#pragma once

#include <optional>

namespace quorvane {

// Decides when the viewer's pointer is locked (hidden, parked in the picture, sending relative moves). It
// only answers; the caller carries the change out.
struct PointerLockRule {
    enum class Origin { host, hand, click };
    enum class Change { lock, release };

    std::optional<Origin> origin;
    bool hostHeld = false;
    // The host holds its pointer but this side has not locked: the next qualifying click locks.
    bool waitsForClick = false;
    bool alwaysRelative = false;

    explicit PointerLockRule(bool alwaysRelative = false) : alwaysRelative(alwaysRelative) {}

    bool locked() const { return origin.has_value(); }

    std::optional<Change> host(bool held, bool canLock);
    std::optional<Change> click(bool canLock);
    std::optional<Change> toggle(bool canLock);
    std::optional<Change> forceRelease();
    std::optional<Change> reset();

    bool operator==(const PointerLockRule&) const = default;
};

} // namespace quorvane
