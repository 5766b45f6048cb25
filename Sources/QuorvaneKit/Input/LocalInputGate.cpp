/*
 * Sorts local input by the blocking flag, except that the end key's chord ends the session,
 * blocking or not, and its later repeats and release are dropped.
 */
#include "QuorvaneKit/Input/LocalInputGate.hpp"

namespace quorvane {

LocalInputGate::Decision LocalInputGate::decide(Kind kind, std::uint16_t keyCode, Modifiers modifiers,
                                                bool isRepeat, bool fromOwnProcess, bool blocking) {
    const auto otherwise = blocking ? Decision::drop : Decision::pass;
    // Tested first, so the process's own events pass even while blocking and never touch
    // swallowingEndKey.
    if (fromOwnProcess) return Decision::pass;
    if (keyCode != endKey || (kind != Kind::keyDown && kind != Kind::keyUp)) return otherwise;
    if (swallowingEndKey) {
        if (kind == Kind::keyUp) {
            swallowingEndKey = false;
            return Decision::drop;
        }
        if (isRepeat) return Decision::drop;
        // A fresh press: its release was missed, so it may end a session again.
        swallowingEndKey = false;
    } else if (kind == Kind::keyUp) {
        return otherwise;
    }
    // The modifiers must match exactly: with command added they are 0xF, not 0x7.
    if (kind == Kind::keyDown && modifiers == Modifiers::endKeyModifiers) {
        swallowingEndKey = true;
        return Decision::endSession;
    }
    return otherwise;
}

} // namespace quorvane
