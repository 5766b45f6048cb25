/*
 * Picks the pause before each reconnect attempt and decides whether a run of attempts carries on.
 */
#include "QuorvaneKit/Pairing/ReconnectPolicy.hpp"

#include <algorithm>
#include <array>

namespace quorvane {

namespace {
constexpr std::array<double, 5> pauses{0.3, 1, 2, 3, 5};
}

std::optional<double> ReconnectPolicy::delay(int attempt, double elapsed, double within) {
    if (attempt < 1 || elapsed >= within) return std::nullopt;
    // Attempts past the fifth reuse the last pause: attempt 1 gives 0.3, attempts 5 and 9 give 5.
    return pauses[static_cast<std::size_t>(std::min(attempt, 5) - 1)];
}

std::optional<ReconnectPolicy::Run> ReconnectPolicy::run(const std::optional<Run>& after,
                                                         bool receivedMedia) {
    if (receivedMedia) return std::nullopt;
    return after;
}

} // namespace quorvane
