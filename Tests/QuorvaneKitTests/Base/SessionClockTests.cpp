/*
 * Tests one-shot and repeating timers on three kinds of clock. The manual clock shares its time
 * with a ManualQueue that moves when the test drains or advances it, so run times can be compared
 * exactly. A clock built from hand-written operations shows that calls go straight to those
 * operations. The system clock runs on a real SerialQueue in another thread, so those tests wait
 * with generous timeouts and check order and lower bounds instead of exact times.
 */
#include "QuorvaneKit/Base/SessionClock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace quorvane;
using namespace std::chrono_literals;

TEST(SessionClock, ManualClockFiresAtOnceThenEveryIntervalUntilStopped) {
    auto queue = platform::ManualQueue::make("session");
    auto clock = SessionClock::manual(queue);
    const auto start = clock.now();

    std::vector<std::uint64_t> runs;
    bool onQueue = true;
    auto timer = clock.every(queue, 10ms, [&] {
        onQueue = onQueue && queue->isCurrent();
        // The clock counts microseconds, so a run 10 ms after the start is recorded as 10'000.
        runs.push_back(clock.now() - start);
    });
    EXPECT_TRUE(runs.empty()) << "nothing runs on the caller's thread";
    queue->drain();
    EXPECT_EQ(runs, (std::vector<std::uint64_t>{0}));
    // Runs fall due at 10, 20 and 30 ms. The one at 40 ms lies beyond the 35 ms advanced, which
    // leaves four with the run at 0.
    queue->advance(35ms);
    EXPECT_EQ(runs, (std::vector<std::uint64_t>{0, 10'000, 20'000, 30'000}));
    EXPECT_TRUE(onQueue);

    timer->stop();
    // A second stop must do no harm.
    timer->stop();
    queue->advance(100ms);
    EXPECT_EQ(runs.size(), 4u);
}

TEST(SessionClock, StoppingBeforeTheFirstRunPreventsIt) {
    auto queue = platform::ManualQueue::make("session");
    auto clock = SessionClock::manual(queue);
    int runs = 0;
    // The first run is due at once but waits for the queue, so a stop that comes before the queue
    // moves must cancel that run too.
    clock.every(queue, 10ms, [&] { ++runs; })->stop();
    queue->advance(50ms);
    EXPECT_EQ(runs, 0);
}

TEST(SessionClock, EveryRunsOneSharedCopyOfTheWork) {
    auto queue = platform::ManualQueue::make("session");
    auto clock = SessionClock::manual(queue);
    std::vector<int> seen;
    // The counter lives inside the closure. If the work were copied for each run, the list would
    // read 0, 0, 0 instead of 0, 1, 2.
    auto timer = clock.every(queue, 10ms, [&seen, n = 0]() mutable { seen.push_back(n++); });
    queue->advance(20ms);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    timer->stop();
}

TEST(SessionClock, ManualAfterRunsOnceWhenTheDelayHasPassed) {
    auto queue = platform::ManualQueue::make("session");
    auto clock = SessionClock::manual(queue);
    const auto start = clock.now();
    std::vector<std::uint64_t> runs;
    clock.after(queue, 0.5, [&] { runs.push_back(clock.now() - start); });
    // The delay is in seconds, so 0.5 is 500 ms and this stops one millisecond short.
    queue->advance(499ms);
    EXPECT_TRUE(runs.empty());
    // Although the queue jumps by 10 s, the work must see the time it was due, 500'000
    // microseconds, and not the end of the jump.
    queue->advance(10s);
    EXPECT_EQ(runs, (std::vector<std::uint64_t>{500'000}));
}

TEST(SessionClock, AfterWithANonsenseDelayRunsAtOnce) {
    auto queue = platform::ManualQueue::make("session");
    auto clock = SessionClock::manual(queue);
    int runs = 0;
    // NaN compares false with everything, so a check for "zero or less" alone would not catch it.
    for (double delay : {-1.0, 0.0, std::nan("")})
        clock.after(queue, delay, [&] { ++runs; });
    queue->drain();
    EXPECT_EQ(runs, 3);
}

TEST(SessionClock, DroppingATimerHandleDoesNotStopIt) {
    int stops = 0;
    {
        // The closure is what stop() calls; the destructor must leave it alone.
        SessionTimer timer([&] { ++stops; });
    }
    EXPECT_EQ(stops, 0);

    auto queue = platform::ManualQueue::make("session");
    auto clock = SessionClock::manual(queue);
    int runs = 0;
    // With the only returned handle gone, the timer still runs at 0, 10 and 20 ms.
    clock.every(queue, 10ms, [&] { ++runs; }).reset();
    queue->advance(20ms);
    EXPECT_EQ(runs, 3);
}

TEST(SessionClock, ACustomClockIsDrivenEntirelyByItsOwnOperations) {
    std::vector<double> delays;
    std::vector<platform::Duration> intervals;
    int stops = 0;
    // The three arguments are the operations behind now, after and every. These ones never touch
    // the queue, which is why the calls below can pass nullptr.
    SessionClock clock([] { return std::uint64_t{42}; },
                       [&](const SessionClock::Queue&, double d, SessionClock::Work) { delays.push_back(d); },
                       [&](const SessionClock::Queue&, platform::Duration i, SessionClock::Work) {
                           intervals.push_back(i);
                           return std::make_shared<SessionTimer>([&] { ++stops; });
                       });
    EXPECT_EQ(clock.now(), 42u);
    clock.after(nullptr, 0.25, [] {});
    clock.every(nullptr, 50ms, [] {})->stop();
    EXPECT_EQ(delays, std::vector<double>{0.25});
    EXPECT_EQ(intervals, std::vector<platform::Duration>{50ms});
    EXPECT_EQ(stops, 1);

    // An operation can be replaced after construction, and the next call uses the new one.
    clock.now = [] { return std::uint64_t{7}; };
    EXPECT_EQ(clock.now(), 7u);
}

TEST(SessionClock, SystemClockRunsOnTheGivenQueueAndStops) {
    const auto& clock = SessionClock::system();
    auto a = clock.now();
    EXPECT_LE(a, clock.now());

    auto queue = platform::SerialQueue::make("session");
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    bool onQueue = true;
    auto timer = clock.every(queue, 10ms, [&] {
        // The work runs on the queue's thread while the test reads the same variables from its
        // own, so both sides take the mutex.
        std::lock_guard lock(mutex);
        onQueue = onQueue && queue->isCurrent();
        ++runs;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return runs >= 3; }));
    }
    timer->stop();
    int atStop = 0;
    // The queue is serial, so this block waits for a run that was already under way when stop()
    // was called. Reading the count without it could miss that run and fail the last comparison.
    queue->sync([&] {
        std::lock_guard lock(mutex);
        atStop = runs;
    });
    // Several intervals later (as the queue's own timer sees it), the stopped timer has not run again.
    std::promise<void> later;
    queue->asyncAfter(50ms, [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(runs, atStop);
    EXPECT_TRUE(onQueue);
}

TEST(SessionClock, SystemAfterRunsNoSoonerThanItsDelay) {
    const auto& clock = SessionClock::system();
    auto queue = platform::SerialQueue::make("session");
    std::promise<std::pair<std::uint64_t, bool>> ran;
    const auto start = clock.now();
    // The time and the queue check are taken inside the work and handed over through the promise,
    // so no lock is needed.
    clock.after(queue, 0.05, [&] { ran.set_value({clock.now(), queue->isCurrent()}); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto [at, onQueue] = future.get();
    // 0.05 s is 50'000 microseconds. There is no upper bound, because a busy machine may run the
    // work late.
    EXPECT_GE(at - start, 50'000u);
    EXPECT_TRUE(onQueue);
}
