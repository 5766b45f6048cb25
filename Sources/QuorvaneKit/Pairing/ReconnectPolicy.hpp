#pragma once

#include <chrono>
#include <optional>

namespace quorvane {

// When the client connects again on its own after losing a session: a pause per attempt that grows to 5 s,
// and a limit on the whole run of attempts.
struct ReconnectPolicy {
    using Clock = std::chrono::system_clock;

    // The length of a run after which no further attempt is made, in seconds.
    static constexpr double giveUpAfter = 180;

    // Where a run of attempts stands: the last attempt made and when the run began.
    struct Run {
        int attempt = 0;
        Clock::time_point since;
        Run(int attempt, Clock::time_point since) : attempt(attempt), since(since) {}
        bool operator==(const Run&) const = default;
    };

    // The pause in seconds before attempt `attempt` (from 1), or none once `elapsed` reaches `within`.
    static std::optional<double> delay(int attempt, double elapsed, double within);
    // The run to carry on after an answered session ends; none when it received media (a new run starts).
    static std::optional<Run> run(const std::optional<Run>& after, bool receivedMedia);
};

} // namespace quorvane
