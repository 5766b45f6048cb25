/*
 * Pins down the behaviour of the two task queues. `ManualQueue` runs nothing by itself: `drain()`
 * runs the ready tasks and `advance()` moves its clock and fires the timers that come due, so
 * order and times can be checked exactly. `SerialQueue` has its own thread, and tests meet it
 * through `sync` or a promise before they read results.
 */
#include "Platform/Dispatch.hpp"

#include <future>
#include <gtest/gtest.h>

using namespace quorvane::platform;
using namespace std::chrono_literals;

TEST(ManualQueue, RunsTasksInOrderAndTimersAtTheirTimes) {
    auto queue = ManualQueue::make("quorvane.test");
    std::vector<std::string> log;
    queue->asyncAfter(30ms, [&] { log.push_back("after 30"); });
    queue->asyncAfter(10ms, [&] { log.push_back("after 10"); });
    queue->async([&] { log.push_back("a"); });
    queue->async([&] {
        log.push_back("b");
        queue->async([&] { log.push_back("c"); });
    });
    // The count includes "c", which was queued while the drain was running. Timers are left alone,
    // as no time has passed.
    EXPECT_EQ(queue->drain(), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    queue->advance(9ms);
    EXPECT_EQ(log.size(), 3u);
    // The clock now stands at 9 + 25 = 34 ms, past both timers. They fire by due time, although
    // the one for 30 ms was set first.
    queue->advance(25ms);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "after 10", "after 30"}));
}

TEST(ManualQueue, RepeatingTimerFiresEachIntervalUntilCancelled) {
    auto queue = ManualQueue::make("quorvane.test");
    std::vector<std::int64_t> firedAt;
    const auto start = queue->now();
    auto timer = queue->repeating(10ms, [&] {
        firedAt.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(queue->now() - start).count());
    });
    queue->advance(35ms);
    // One move of 35 ms fires three times, and during each run `now()` shows that firing's due
    // time, not the end of the move.
    EXPECT_EQ(firedAt, (std::vector<std::int64_t>{10, 20, 30}));
    timer.cancel();
    queue->advance(50ms);
    EXPECT_EQ(firedAt.size(), 3u);
}

TEST(ManualQueue, CancelledOneShotNeverRunsAndClosedQueueDropsWork) {
    auto queue = ManualQueue::make("quorvane.test");
    int runs = 0;
    auto timer = queue->asyncAfter(5ms, [&] { ++runs; });
    timer.cancel();
    queue->advance(10ms);
    EXPECT_EQ(runs, 0);
    // A closed queue accepts the call and drops the task without an error.
    queue->close();
    queue->async([&] { ++runs; });
    queue->drain();
    EXPECT_EQ(runs, 0);
}

TEST(ManualQueue, KnowsWhenItIsCurrent) {
    auto queue = ManualQueue::make("quorvane.test");
    bool inside = false;
    queue->async([&] { inside = queue->isCurrent(); });
    EXPECT_FALSE(queue->isCurrent());
    queue->drain();
    EXPECT_TRUE(inside);
}

TEST(SerialQueue, RunsOnItsOwnThreadInOrderAndSyncWaits) {
    auto queue = SerialQueue::make("quorvane.test");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i)
        queue->async([&seen, i] { seen.push_back(i); });
    bool onQueue = false;
    // `sync` queues behind the 100 tasks and returns after them. That is why `seen` can be read
    // here without a lock.
    queue->sync([&] { onQueue = queue->isCurrent(); });
    EXPECT_TRUE(onQueue);
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, TimerFiresOnTheQueue) {
    auto queue = SerialQueue::make("quorvane.test");
    std::promise<bool> fired;
    queue->asyncAfter(1ms, [&] { fired.set_value(queue->isCurrent()); });
    EXPECT_TRUE(fired.get_future().get());
}

TEST(SerialQueue, MayBeReleasedFromOneOfItsOwnTasks) {
    auto queue = SerialQueue::make("quorvane.test");
    std::promise<void> done;
    auto* raw = queue.get();
    std::shared_ptr<SerialQueue> holder = std::move(queue);
    raw->async([&] {
        // The test's last reference goes away on the queue's own thread, where a destructor that
        // joined that thread would wait for itself.
        holder.reset();
        done.set_value();
    });
    done.get_future().get();
}

TEST(ManualQueue, ClosingDropsWorkWhoseDestructorCallsBackIntoTheQueue) {
    auto queue = ManualQueue::make("quorvane.test");
    // Stands for a captured object that uses the queue again while it is being destroyed.
    struct CallsBack {
        std::shared_ptr<ManualQueue> queue;
        ~CallsBack() {
            if (queue) queue->async([] {});
        }
    };
    auto guard = std::make_shared<CallsBack>(CallsBack{queue});
    queue->async([guard] {});
    // Now the queued task is the only owner of the object, so dropping the task runs the
    // destructor inside `close()`. The object also holds the queue, a cycle that the close breaks.
    guard.reset();
    queue->close(); // would deadlock if the task were destroyed under the queue's lock
    EXPECT_TRUE(queue->isClosed());
}
