#pragma once

// Hands off: while on, the client sends only messages that look, holds back acts on the host, and lets input
// through only as the release of what is still down, so nothing stays stuck over there.

#include "QuorvaneKit/Protocol/ControlMessage.hpp"

#include <cstdint>
#include <optional>
#include <set>

namespace quorvane {

struct WatchOnly {
    enum class Verdict { goes, heldBack, releaseOnly, notOnSession, neverSent };

    static Verdict verdict(const ControlMessage& message);
    // Whether holding this message back deserves a notice to the user.
    static bool worthSaying(const ControlMessage& message);
};

// Owned by one client session and used only on its queue. What is down is tracked with the gate off too,
// so that switching it on later can still release it.
struct WatchOnlyGate {
    bool on = false;
    std::set<std::uint16_t> keysDown;
    std::set<std::uint8_t> buttonsDown;
    bool scrolling = false;
    bool coasting = false;
    bool magnifying = false;
    bool rotating = false;
    std::set<std::uint8_t> padsHeld;

    explicit WatchOnlyGate(bool on = false) : on(on) {}

    // The message to send in place of `message`, or none.
    std::optional<ControlMessage> filter(const ControlMessage& message);

private:
    void note(const InputEvent& event);
    std::optional<InputEvent> releasing(const InputEvent& event) const;
};

} // namespace quorvane
