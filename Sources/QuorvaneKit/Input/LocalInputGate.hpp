#pragma once

#include "QuorvaneKit/Base/OptionSet.hpp"

#include <cstdint>

namespace quorvane {

// What happens to an input event of the host's own hardware while the local input blocker is in place: it
// passes, is dropped, or (the end key, Control-Option-Shift-D) ends the session.
struct LocalInputGate {
    enum class Kind { keyDown, keyUp, flagsChanged, mouse, scroll, other };
    enum class Decision { pass, drop, endSession };

    // These bits are the gate's own, not the wire's key modifiers.
    struct Modifiers : OptionSet<Modifiers, std::uint8_t> {
        using OptionSet::OptionSet;
        static const Modifiers control, option, shift, command, endKeyModifiers;
    };

    // The key position of D.
    static constexpr std::uint16_t macD = 2;

    std::uint16_t endKey = macD;
    // Set when the end key ended a session, until its release: its repeats and release are swallowed.
    bool swallowingEndKey = false;

    explicit LocalInputGate(std::uint16_t endKey = macD) : endKey(endKey) {}

    Decision decide(Kind kind, std::uint16_t keyCode, Modifiers modifiers, bool isRepeat, bool fromOwnProcess,
                    bool blocking);
};

inline constexpr LocalInputGate::Modifiers LocalInputGate::Modifiers::control{0x1u};
inline constexpr LocalInputGate::Modifiers LocalInputGate::Modifiers::option{0x2u};
inline constexpr LocalInputGate::Modifiers LocalInputGate::Modifiers::shift{0x4u};
inline constexpr LocalInputGate::Modifiers LocalInputGate::Modifiers::command{0x8u};
inline constexpr LocalInputGate::Modifiers LocalInputGate::Modifiers::endKeyModifiers{0x7u};

} // namespace quorvane
