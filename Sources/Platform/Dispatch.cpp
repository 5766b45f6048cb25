/*
 * Runs tasks and timers on queues that share one state block, Core, and differ in who runs the
 * work: a SerialQueue's own thread, another event loop for a LoopQueue, or the caller for a
 * ManualQueue. async and addTimer put work into the Core under its mutex and notify; runReady
 * takes it out one piece at a time through takeOne and runs it with the mutex free. Closing a
 * queue empties its Core, and work submitted later is dropped. The queue's clock decides when
 * timers are due, and a ManualClock tells its watchers whenever it is moved.
 */
#include "Platform/Dispatch.hpp"

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <time.h>
#include <vector>

namespace quorvane::platform {

namespace {

struct Timed {
    Duration due;
    std::uint64_t order;
    Duration interval; // zero for a one-shot
    std::shared_ptr<Task> task;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

// The standard heap functions keep the greatest element in front, so the comparison is reversed to
// bring the earliest due time there. Equal due times fall back to order, so timers due together
// fire in the order they were queued.
struct TimedLater {
    bool operator()(const Timed& a, const Timed& b) const {
        return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
};

// The queue whose work this thread is running at the moment, or null; isCurrent compares against
// it.
thread_local const DispatchQueue* currentQueue = nullptr;

// Restores the previous value rather than null because runs can nest: a task on one queue may
// drain a ManualQueue and must afterwards still count as running on the first.
struct CurrentQueueScope {
    const DispatchQueue* saved;
    explicit CurrentQueueScope(const DispatchQueue* q) : saved(currentQueue) { currentQueue = q; }
    ~CurrentQueueScope() { currentQueue = saved; }
};

} // namespace

struct DispatchQueue::Core {
    explicit Core(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

    std::shared_ptr<Clock> clock;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    std::vector<Task> tasks;
    // Index of the next task to run. Advancing it avoids shifting the vector for each task; the
    // used slots are cleared once the last task has been taken.
    std::size_t taskHead = 0;
    std::vector<Timed> timers; // a min-heap on (due, order)
    std::uint64_t nextOrder = 0;
    // A LoopQueue's helper asked its loop to run and waits for that run.
    bool woken = false;

    bool hasTasks() const { return taskHead < tasks.size(); }

    // Takes the next runnable piece of work under the lock: queued tasks first, then the earliest due timer.
    bool takeOne(Task& out, Duration now) {
        if (taskHead < tasks.size()) {
            out = std::move(tasks[taskHead++]);
            if (taskHead == tasks.size()) {
                tasks.clear();
                taskHead = 0;
            }
            return true;
        }
        while (!timers.empty() && timers.front().due <= now) {
            std::pop_heap(timers.begin(), timers.end(), TimedLater{});
            Timed timed = std::move(timers.back());
            timers.pop_back();
            // Cancelling only sets the flag and leaves the timer in the heap, so it is discarded
            // here when its time comes.
            if (timed.cancelled->load()) continue;
            if (timed.interval > Duration::zero()) {
                // Periods missed while the queue was busy are skipped, not replayed in a burst.
                Timed next = timed;
                // Stepping from the old due time keeps the period from drifting. A timer due at 10
                // with interval 5 that is picked up at 22 runs once, and next.due goes 15, 20, 25.
                next.due = timed.due + timed.interval;
                while (next.due <= now)
                    next.due += timed.interval;
                // A fresh order puts the repeat behind timers already waiting for the same due
                // time.
                next.order = nextOrder++;
                timers.push_back(next);
                std::push_heap(timers.begin(), timers.end(), TimedLater{});
            }
            // The flag is read again when the work runs, since a cancel may arrive after the timer
            // was taken. The task is shared with the rescheduled copy, so a callable that keeps
            // state finds it again at the next firing.
            out = [task = timed.task, cancelled = timed.cancelled] {
                if (!cancelled->load()) (*task)();
            };
            return true;
        }
        return false;
    }

    void close() {
        // Dropped work is destroyed outside the lock: a captured object's destructor may well call back
        // into this queue.
        std::vector<Task> droppedTasks;
        std::vector<Timed> droppedTimers;
        {
            std::lock_guard lock(mutex);
            closed = true;
            droppedTasks.swap(tasks);
            taskHead = 0;
            // Handles still held by callers then report the dropped timers as cancelled.
            for (auto& t : timers)
                t.cancelled->store(true);
            droppedTimers.swap(timers);
        }
        changed.notify_all();
    }
};

Duration SystemClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void ManualClock::advance(Duration by) {
    now_ += by.count();
    tellMoved();
}

void ManualClock::set(Duration to) {
    now_ = to.count();
    tellMoved();
}

void blockUntil(Clock& clock, Duration deadline) {
    struct Wait {
        std::mutex lock;
        std::condition_variable moved;
    };
    // Shared with the callback because a clock move on another thread may still be running it
    // after this function has returned.
    auto wait = std::make_shared<Wait>();
    // The callback takes the lock for a moment before notifying. Otherwise a move could land
    // between this thread's clock reading and its wait, and the notification would be lost.
    auto token = clock.whenMoved([wait] {
        { std::lock_guard hold(wait->lock); }
        wait->moved.notify_all();
    });
    std::unique_lock hold(wait->lock);
    for (Duration now = clock.now(); now < deadline; now = clock.now()) {
        // With a token, the time left on the clock says nothing about real time, so only a move
        // can end the wait.
        if (token)
            wait->moved.wait(hold);
        else
            wait->moved.wait_for(hold, deadline - now);
    }
}

std::shared_ptr<void> ManualClock::whenMoved(std::function<void()> moved) {
    auto token = std::make_shared<std::function<void()>>(std::move(moved));
    std::lock_guard lock(watchersLock_);
    // Dropped tokens leave expired entries behind; they are swept out at each new registration.
    watchers_.erase(
        std::remove_if(watchers_.begin(), watchers_.end(), [](const auto& w) { return w.expired(); }),
        watchers_.end());
    watchers_.push_back(token);
    return token;
}

// Calls the watchers after releasing watchersLock_, so one of them may register another without
// deadlock. The strong copies keep each callback alive until it has returned, even if its token is
// dropped meanwhile.
void ManualClock::tellMoved() {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
        std::lock_guard lock(watchersLock_);
        for (const auto& w : watchers_)
            if (auto l = w.lock()) live.push_back(std::move(l));
    }
    for (const auto& l : live)
        (*l)();
}

std::shared_ptr<SystemClock> SystemClock::shared() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

// Members are initialised in declaration order, core_ first, so the core copies clock before
// clock_ moves it away. Declaring clock_ ahead of core_ would leave the core with a null clock.
DispatchQueue::DispatchQueue(std::string label, std::shared_ptr<Clock> clock)
    : core_(std::make_shared<Core>(clock)), label_(std::move(label)), clock_(std::move(clock)) {}

DispatchQueue::~DispatchQueue() {
    core_->close();
}

void DispatchQueue::async(Task task) {
    // Once the lock is released a task on the worker may release this queue; the copy keeps the core (and
    // its condition variable) alive until the notify is done.
    const auto core = core_;
    {
        std::lock_guard lock(core->mutex);
        // The task is destroyed unrun, which is also what ends the wait in runAndWait when the
        // queue is already closed.
        if (core->closed) return;
        core->tasks.push_back(std::move(task));
    }
    core->changed.notify_all();
}

TimerHandle DispatchQueue::addTimer(Duration delay, Duration interval, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto core = core_; // as in async: the queue may go while this runs
    {
        std::lock_guard lock(core->mutex);
        if (core->closed) {
            cancelled->store(true);
            return TimerHandle(cancelled);
        }
        // A negative delay counts as zero: the timer is due at once but still runs after the tasks
        // already queued, as takeOne prefers those.
        core->timers.push_back(Timed{clock_->now() + std::max(delay, Duration::zero()), core->nextOrder++,
                                     interval, std::make_shared<Task>(std::move(task)), cancelled});
        std::push_heap(core->timers.begin(), core->timers.end(), TimedLater{});
    }
    core->changed.notify_all();
    return TimerHandle(cancelled);
}

TimerHandle DispatchQueue::asyncAfter(Duration delay, Task task) {
    return addTimer(delay, Duration::zero(), std::move(task));
}

TimerHandle DispatchQueue::repeating(Duration interval, Task task) {
    // An interval of zero marks a one-shot, so a repeating timer gets at least one nanosecond.
    return addTimer(interval, std::max(interval, Duration(1)), std::move(task));
}

bool DispatchQueue::isCurrent() const {
    return currentQueue == this;
}

void offQueue(const DispatchQueue& queue, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: not on the queue %s\n", file, line, queue.label().c_str());
    std::abort();
}

void DispatchQueue::close() {
    core_->close();
}

bool DispatchQueue::isClosed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed;
}

// The clock is read again for each piece of work, so a timer that falls due during the batch still
// belongs to it. Closing the queue from a task ends the batch after that task.
std::size_t DispatchQueue::runReady(Core& core, const DispatchQueue* self) {
    std::size_t ran = 0;
    CurrentQueueScope scope(self);
    for (;;) {
        // Declared outside the locked block so that the task runs, and its captures are destroyed,
        // with the mutex free; either may post to this queue.
        Task task;
        {
            std::lock_guard lock(core.mutex);
            if (core.closed || !core.takeOne(task, core.clock->now())) break;
        }
        task();
        ++ran;
    }
    return ran;
}

// SerialQueue

SerialQueue::SerialQueue(std::string label, std::shared_ptr<Clock> clock)
    : DispatchQueue(std::move(label), std::move(clock)) {}

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label, std::shared_ptr<Clock> clock) {
    auto queue = std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), std::move(clock)));
    // The worker keeps only the core alive, so it can finish after the queue itself is gone.
    // A clock that moves only when told wakes the worker when it moves; the token lives as long as the
    // worker.
    std::weak_ptr<Core> weakCore = queue->core_;
    // The brief lock keeps a clock move from slipping in between the worker's clock reading and
    // its wait, as in blockUntil.
    auto moved = queue->clock()->whenMoved([weakCore] {
        if (auto core = weakCore.lock()) {
            { std::lock_guard lock(core->mutex); }
            core->changed.notify_all();
        }
    });
    // self is only stored in and compared with currentQueue, not dereferenced, since the queue may
    // be gone while the worker finishes. Linux limits a thread name to 15 bytes plus the
    // terminator, hence the cut.
    queue->thread_ = std::thread([core = queue->core_, self = queue.get(),
                                  name = queue->label().substr(0, 15), moved = std::move(moved)] {
        pthread_setname_np(pthread_self(), name.c_str());
        for (;;) {
            runReady(*core, self);
            std::unique_lock lock(core->mutex);
            if (core->closed) return;
            // The mutex was free after runReady finished, so work may have come in since; waiting
            // without this check would miss its notification.
            if (core->hasTasks()) continue;
            if (!core->timers.empty()) {
                const Duration wait = core->timers.front().due - core->clock->now();
                if (wait <= Duration::zero()) continue;
                if (moved)
                    core->changed.wait(lock);
                else
                    core->changed.wait_for(lock, wait);
            } else {
                core->changed.wait(lock);
            }
        }
    });
    return queue;
}

SerialQueue::~SerialQueue() {
    // Closing has to come first: the worker leaves its loop only when it sees closed, so the join
    // below would otherwise not return.
    core_->close();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // released from one of its own tasks: the worker ends after that task
    else
        thread_.join();
}

void SerialQueue::close() {
    core_->close();
}

namespace {

// Runs the task on a queue that is not the caller's and waits for it.
void runAndWait(DispatchQueue& queue, const Task& task) {
    // The waiter is told when the task has run or when it was dropped unrun (a queue closed before it ran
    // destroys it), so the wait always ends.
    struct Finished {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    // Held through a shared_ptr because std::function needs a copyable callable; the destructor
    // reports once, when the last copy lets go.
    struct Teller {
        std::shared_ptr<Finished> finished;
        ~Teller() {
            {
                std::lock_guard lock(finished->lock);
                finished->done = true;
            }
            finished->changed.notify_all();
        }
    };
    // Shared so that the mutex and condition variable outlive the notify even if the waiter has
    // already seen done and returned.
    auto finished = std::make_shared<Finished>();
    auto teller = std::shared_ptr<Teller>(new Teller{finished});
    // The task can be captured by reference because this function returns only after it has run or
    // the lambda has been destroyed. Resetting teller ends the wait right after the task.
    queue.async([&task, teller = std::move(teller)]() mutable {
        task();
        teller.reset();
    });
    std::unique_lock lock(finished->lock);
    finished->changed.wait(lock, [&] { return finished->done; });
}

} // namespace

void SerialQueue::sync(const Task& task) {
    // Waiting here would block the very thread that has to run the task.
    if (isCurrent()) return task();
    runAndWait(*this, task);
}

// LoopQueue

LoopQueue::LoopQueue(std::string label, std::shared_ptr<Clock> clock)
    : DispatchQueue(std::move(label), std::move(clock)) {}

std::shared_ptr<LoopQueue> LoopQueue::make(std::string label, std::function<void()> wake,
                                           std::shared_ptr<Clock> clock) {
    auto queue = std::shared_ptr<LoopQueue>(new LoopQueue(std::move(label), std::move(clock)));
    queue->thread_ = std::thread([core = queue->core_, wake = std::move(wake)] {
        pthread_setname_np(pthread_self(), "loop-waker");
        std::unique_lock lock(core->mutex);
        for (;;) {
            if (core->closed) return;
            // One wake per batch: until runReady clears the flag, further work just waits for the
            // run already asked for.
            if (core->woken) {
                core->changed.wait(lock);
                continue;
            }
            const Duration now = core->clock->now();
            const bool due = core->hasTasks() || (!core->timers.empty() && core->timers.front().due <= now);
            if (due) {
                // Set before unlocking, because the loop may finish runReady before wake has even
                // returned. Setting it afterwards would overwrite that reset and leave the helper
                // waiting for a run that has already happened.
                core->woken = true;
                lock.unlock();
                wake();
                lock.lock();
                continue;
            }
            if (core->timers.empty()) {
                core->changed.wait(lock);
            } else {
                core->changed.wait_for(lock, core->timers.front().due - now);
            }
        }
    });
    return queue;
}

LoopQueue::~LoopQueue() {
    core_->close();
    if (thread_.joinable()) thread_.join();
}

std::size_t LoopQueue::runReady() {
    const std::size_t ran = DispatchQueue::runReady(*core_, this);
    {
        std::lock_guard lock(core_->mutex);
        // Cleared even if work arrived after the batch ended; the helper then finds it ready and
        // calls wake again.
        core_->woken = false;
    }
    core_->changed.notify_all();
    return ran;
}

void LoopQueue::close() {
    core_->close();
}

void LoopQueue::sync(const Task& task) {
    if (isCurrent()) return task();
    // The wait ends when the loop next runs the queue or the queue closes, so the loop's own
    // thread must not get here from outside runReady.
    runAndWait(*this, task);
}

// ManualQueue

std::shared_ptr<ManualQueue> ManualQueue::make(std::string label, std::shared_ptr<Clock> clock) {
    if (!clock) clock = std::make_shared<ManualClock>();
    return std::shared_ptr<ManualQueue>(new ManualQueue(std::move(label), std::move(clock)));
}

ManualClock* ManualQueue::manualClock() const {
    // Null when the queue was made with another kind of clock; advance then only drains.
    return dynamic_cast<ManualClock*>(clock().get());
}

std::size_t ManualQueue::drain() {
    return runReady(*core_, this);
}

// Steps the clock from one due time to the next instead of jumping, so each timer sees its own
// time and timers added on the way can still fire. With the clock at 1000 s, timers at 1001 s and
// 1003 s and by = 2 s, the clock is set to 1001 s, the first fires, and the clock ends at 1002 s
// with the second still waiting.
std::size_t ManualQueue::advance(Duration by) {
    auto* manual = manualClock();
    std::size_t ran = drain();
    if (!manual) return ran;
    const Duration target = manual->now() + by;
    for (;;) {
        Duration due;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->timers.empty() || core_->timers.front().due > target) break;
            due = core_->timers.front().due;
        }
        // A task may have moved the clock past this due time already; it must not be set back.
        if (due > manual->now()) manual->set(due);
        ran += drain();
    }
    if (manual->now() < target) manual->set(target);
    ran += drain();
    return ran;
}

void ManualQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    // Ready tasks submitted earlier run first in the same drain, so the order holds, and all of
    // them run on the caller's thread.
    async(task);
    drain();
}

} // namespace quorvane::platform
