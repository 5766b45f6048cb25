#include "QuorvaneKit/Protocol/TermKeeping.hpp"

namespace quorvane::TermKeeping {

std::string words(std::int64_t seconds) {
    if (seconds < 60) return "less than a minute";
    if (seconds == 60) return "1 minute";
    if (seconds == 3600) return "1 hour";
    // Rounded by quotient and remainder so that a huge count from a peer cannot overflow.
    if (seconds < 7200) return std::to_string(seconds / 60 + (seconds % 60 != 0 ? 1 : 0)) + " minutes";
    return std::to_string(seconds / 3600 + (seconds % 3600 >= 1801 ? 1 : 0)) + " hours";
}

} // namespace quorvane::TermKeeping
