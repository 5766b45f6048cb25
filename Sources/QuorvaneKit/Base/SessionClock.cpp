#include "QuorvaneKit/Base/SessionClock.hpp"

#include "QuorvaneKit/Base/Wire.hpp"

#include <chrono>
#include <cmath>

namespace quorvane {

namespace {

void runAfter(const SessionClock::Queue& queue, double delaySeconds, SessionClock::Work work) {
    // A delay that is not a positive number means "as soon as possible".
    const double delay = std::isfinite(delaySeconds) && delaySeconds > 0 ? delaySeconds : 0;
    queue->asyncAfter(platform::seconds(delay), std::move(work));
}

std::shared_ptr<SessionTimer> runEvery(const SessionClock::Queue& queue, platform::Duration interval,
                                       SessionClock::Work work) {
    // One copy of the work serves both the first run and the repeats, so state it captures is shared.
    auto shared = std::make_shared<SessionClock::Work>(std::move(work));
    auto first = queue->asyncAfter(platform::Duration::zero(), [shared] { (*shared)(); });
    auto repeats = queue->repeating(interval, [shared] { (*shared)(); });
    return std::make_shared<SessionTimer>([first, repeats] {
        first.cancel();
        repeats.cancel();
    });
}

} // namespace

const SessionClock& SessionClock::system() {
    static const SessionClock clock([] { return monotonicMicros(); }, runAfter, runEvery);
    return clock;
}

SessionClock SessionClock::over(std::shared_ptr<platform::Clock> clock) {
    return SessionClock(
        [clock = std::move(clock)] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(clock->now()).count());
        },
        runAfter, runEvery);
}

SessionClock SessionClock::manual(const std::shared_ptr<platform::ManualQueue>& queue) {
    return over(queue->clock());
}

} // namespace quorvane
