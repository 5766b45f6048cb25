#include "Platform/Dispatch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace quorvane::platform {
namespace {

// A stand-in for an app's event loop: wakes are counted, and the "loop" runs the queue when told.
struct Loop {
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    void wake() {
        std::lock_guard lock(mutex);
        ++wakes;
        woken.notify_all();
    }
    bool waitForWake(int count) {
        std::unique_lock lock(mutex);
        return woken.wait_for(lock, std::chrono::seconds(10), [&] { return wakes >= count; });
    }
};

TEST(LoopQueue, WakesItsLoopOncePerBatchAndRunsInOrderOnTheLoopThread) {
    Loop loop;
    auto queue = LoopQueue::make("main", [&] { loop.wake(); });
    std::vector<int> ran;
    bool current = false;
    queue->async([&] { ran.push_back(1); });
    queue->async([&] {
        ran.push_back(2);
        current = queue->isCurrent();
    });
    ASSERT_TRUE(loop.waitForWake(1));
    EXPECT_EQ(queue->runReady(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_TRUE(current);
    // A due timer wakes the loop again.
    queue->asyncAfter(Duration::zero(), [&] { ran.push_back(3); });
    ASSERT_TRUE(loop.waitForWake(2));
    queue->runReady();
    EXPECT_EQ(ran.back(), 3);
    queue->close();
}

} // namespace
} // namespace quorvane::platform
