#pragma once

#include "Platform/Dispatch.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace quorvane {

// Handle of one repeating timer. Dropping the handle does not stop the timer: whoever holds it calls `stop`.
class SessionTimer {
public:
    explicit SessionTimer(std::function<void()> cancel) : stop(std::move(cancel)) {}
    std::function<void()> stop;
};

// The session engine's only source of time and timers, so that an owner (or a test) can run it on a clock
// of its own. Work handed to `after` and `every` always runs on the queue passed with it.
struct SessionClock {
    using Queue = std::shared_ptr<platform::DispatchQueue>;
    using Work = std::function<void()>;
    using Now = std::function<std::uint64_t()>;
    using After = std::function<void(const Queue&, double delaySeconds, Work)>;
    using Every = std::function<std::shared_ptr<SessionTimer>(const Queue&, platform::Duration, Work)>;

    SessionClock(Now now, After after, Every every)
        : now(std::move(now)), after(std::move(after)), every(std::move(every)) {}

    // Microseconds on a clock that never goes backwards.
    Now now;
    // Runs the work once on the queue when the delay has passed.
    After after;
    // Runs the work on the queue at once and then at every interval until the timer is stopped.
    Every every;

    // The process-wide real clock: the machine's monotonic clock and the queue's own timers.
    static const SessionClock& system();

    // A clock that reads `clock` and schedules on the queue's timers. With a ManualQueue over the same
    // ManualClock, a test moves time and fires the engine's timers by advancing that queue.
    static SessionClock over(std::shared_ptr<platform::Clock> clock);
    static SessionClock manual(const std::shared_ptr<platform::ManualQueue>& queue);
};

} // namespace quorvane
