/*
 * Compares bytes sent with the client's acknowledged total, pausing above 262144 outstanding and
 * resuming at 65536 or fewer.
 */
#include "QuorvaneKit/Terminal/TermFlow.hpp"

namespace quorvane {

bool TermFlow::sentBytes(std::uint64_t count) {
    sent += count;
    if (paused) return false;
    if (sent >= taken && sent - taken > high) {
        paused = true;
        return true;
    }
    return false;
}

bool TermFlow::acknowledged(std::uint64_t total) {
    // Refused first, so the subtraction below cannot wrap.
    if (total > sent || total < taken) return false;
    taken = total;
    if (paused && sent - total <= low) {
        paused = false;
        return true;
    }
    return false;
}

} // namespace quorvane
