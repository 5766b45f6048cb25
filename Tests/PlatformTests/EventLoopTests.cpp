/*
 * Tests the event loop, and the serial queue on a clock that moves only by hand. No test sleeps:
 * time passes through `advance()`, and results cross from the loop's thread through an `Inbox`
 * that can be waited on. To show that something did not happen, a test first lets the loop catch
 * up and then looks at the count. Inboxes are held by shared pointers, so a late task still finds
 * them alive.
 */
#include "Platform/EventLoop.hpp"
#include "Support/Inbox.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

using namespace quorvane::platform;
using quorvane::testing::Inbox;
using namespace std::chrono_literals;

namespace {

// A loop on a hand-moved clock; `settled()` returns once the loop has run everything posted before it.
struct ManualLoop {
    // Must stand before `loop`, whose initializer uses it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<EventLoop> loop = EventLoop::make("test loop", clock);
    void settled() {
        auto done = std::make_shared<Inbox<int>>();
        // Tasks run in the order they were posted, so this one arrives after all earlier ones.
        loop->post([done] { done->put(1); });
        EXPECT_TRUE(done->waitCount(1));
    }
};

} // namespace

TEST(EventLoop, TimersFollowTheLoopsClockInDueOrderAndCancelledOnesNeverRun) {
    ManualLoop m;
    auto fired = std::make_shared<Inbox<std::string>>();
    m.loop->after(2s, [fired] { fired->put("two"); });
    m.loop->after(1s, [fired] { fired->put("one"); });
    const auto never = m.loop->after(1500ms, [fired] { fired->put("cancelled"); });
    never.cancel();
    // One millisecond short of the first timer.
    m.clock->advance(999ms);
    m.settled();
    EXPECT_EQ(fired->size(), 0u);
    // The clock reaches 2999 ms, past the cancelled timer's 1500 ms as well. The second
    // `settled()` gives that timer its chance to fire wrongly before the list is compared.
    m.clock->advance(2s);
    ASSERT_TRUE(fired->waitCount(2));
    m.settled();
    EXPECT_EQ(fired->items(), (std::vector<std::string>{"one", "two"}));
}

TEST(EventLoop, PostedTasksRunOnTheLoopInOrder) {
    ManualLoop m;
    auto seen = std::make_shared<Inbox<int>>();
    // A task that ran off the loop would put -1, so one comparison checks both thread and order.
    for (int i = 0; i < 50; ++i)
        m.loop->post([seen, i, loop = m.loop.get()] { seen->put(loop->isCurrent() ? i : -1); });
    ASSERT_TRUE(seen->waitCount(50));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(seen->items()[i], i);
    EXPECT_FALSE(m.loop->isCurrent());
}

TEST(EventLoop, ReportsReadinessUntilTheRegistrationIsRemoved) {
    ManualLoop m;
    // An eventfd holds a counter: writes add to it, and a read returns the sum in 8 bytes and sets
    // it back to zero.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto reads = std::make_shared<Inbox<std::uint64_t>>();
    int error = 0;
    const auto id = m.loop->add(
        fd, EventLoop::read | EventLoop::edge,
        [fd, reads](IoEvents events) {
            std::uint64_t value = 0;
            if (events.readable && ::read(fd, &value, sizeof value) == sizeof value) reads->put(value);
        },
        error);
    // An id of 0 means the registration failed, with the reason in `error`; the call with
    // descriptor -1 below shows that case.
    ASSERT_NE(id, 0u);
    EXPECT_EQ(m.loop->registrations(), 1);
    const std::uint64_t three = 3;
    ASSERT_EQ(::write(fd, &three, sizeof three), 8);
    ASSERT_TRUE(reads->waitCount(1));
    EXPECT_EQ(reads->items()[0], 3u);

    m.loop->remove(id);
    m.loop->remove(id); // once only
    EXPECT_EQ(m.loop->registrations(), 0);
    // The descriptor becomes readable again, but nobody is registered, so the count of reads stays
    // at 1.
    ASSERT_EQ(::write(fd, &three, sizeof three), 8);
    m.settled();
    EXPECT_EQ(reads->size(), 1u);
    ::close(fd);

    EXPECT_EQ(m.loop->add(
                  -1, EventLoop::read, [](IoEvents) {}, error),
              0u);
    EXPECT_EQ(error, EBADF);
}

TEST(SerialQueue, TimersOnAHandMovedClockFireWhenItMoves) {
    auto clock = std::make_shared<ManualClock>();
    auto queue = SerialQueue::make("quorvane.test", clock);
    auto fired = std::make_shared<Inbox<int>>();
    queue->asyncAfter(5s, [fired] { fired->put(1); });
    // An empty task passes through the queue first, so the zero below does not merely mean that
    // the queue had no time to run.
    queue->sync([] {});
    EXPECT_EQ(fired->size(), 0u);
    clock->advance(5s);
    EXPECT_TRUE(fired->waitCount(1));
}

TEST(SerialQueue, SyncOnAClosedQueueReturns) {
    auto queue = SerialQueue::make("quorvane.test");
    queue->close();
    bool ran = false;
    // The call must neither wait for a thread that no longer takes work nor run the task on the
    // caller's thread.
    queue->sync([&] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(ManualClock, AThreadHeldUntilADeadlineGoesOnOnlyOnceTheClockReachesIt) {
    auto clock = std::make_shared<ManualClock>();
    const auto deadline = clock->now() + 2s;
    auto released = std::make_shared<Inbox<int>>();
    // The thread uses the test's variables by reference, so it is joined before they go out of
    // scope.
    std::thread held([&] {
        blockUntil(*clock, deadline);
        released->put(1);
    });
    clock->advance(1s);
    clock->advance(500ms);
    // A short move does not let it go; the move that reaches the deadline does.
    EXPECT_EQ(released->size(), 0u);
    // 1 s + 500 ms + 500 ms is exactly the deadline, which already counts as reached.
    clock->advance(500ms);
    EXPECT_TRUE(released->waitCount(1));
    held.join();
    // A deadline already passed returns at once.
    blockUntil(*clock, deadline);
}
