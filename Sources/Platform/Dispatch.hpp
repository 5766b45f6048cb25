#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::platform {

using Task = std::function<void()>;
using Duration = std::chrono::nanoseconds;

// A monotonic clock. Queues, timers and every time-driven rule read time through one of these so that
// tests can move time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds since an arbitrary fixed point; never decreases.
    virtual Duration now() const = 0;
    // A clock that moves only when told calls `moved` after each move for as long as the returned token
    // lives, so that a waiter can read its deadlines again. A clock that moves by itself returns none.
    virtual std::shared_ptr<void> whenMoved(std::function<void()> moved) {
        (void)moved;
        return nullptr;
    }
};

// The machine's monotonic clock (the one the kernel's timers use).
class SystemClock final : public Clock {
public:
    Duration now() const override;
    static std::shared_ptr<SystemClock> shared();
};

// A clock that moves only when a test says so.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Duration start = std::chrono::seconds(1000)) : now_(start.count()) {}
    Duration now() const override { return Duration(now_.load()); }
    void advance(Duration by);
    void set(Duration to);
    std::shared_ptr<void> whenMoved(std::function<void()> moved) override;

private:
    void tellMoved();
    std::atomic<std::int64_t> now_;
    std::mutex watchersLock_;
    std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

// Blocks the calling thread until `clock` reads `deadline` or later: a timed wait on a clock that moves by
// itself, a wait for the test's moves on a manual one. For test aids that must hold a thread on purpose.
void blockUntil(Clock& clock, Duration deadline);

// Handle of a delayed or repeating task. Cancelling is idempotent and safe from any thread; a task that is
// already running finishes, but it does not fire again.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
    void cancel() const {
        if (cancelled_) cancelled_->store(true);
    }
    bool isCancelled() const { return !cancelled_ || cancelled_->load(); }
    explicit operator bool() const { return cancelled_ != nullptr; }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A serial task queue: tasks run one at a time, in the order they were submitted; timers fire on the queue.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    DispatchQueue(std::string label, std::shared_ptr<Clock> clock);
    virtual ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }
    Duration now() const { return clock_->now(); }

    void async(Task task);
    TimerHandle asyncAfter(Duration delay, Task task);
    // Fires every `interval`, the first time one interval from now, until cancelled.
    TimerHandle repeating(Duration interval, Task task);
    // Runs the task on the queue and waits for it; runs it in place when called from the queue itself.
    virtual void sync(const Task& task) = 0;
    // True when the caller runs on this queue.
    bool isCurrent() const;

    // Stops taking new work. Pending tasks and timers are dropped; a running task finishes.
    virtual void close();
    bool isClosed() const;

protected:
    // The queue's state lives apart from the queue so that a worker thread can outlive a queue that was
    // released from inside one of its own tasks.
    struct Core;
    std::shared_ptr<Core> core_;

    // Runs every task and timer that is ready at the current time; returns how many ran.
    static std::size_t runReady(Core& core, const DispatchQueue* self);

private:
    TimerHandle addTimer(Duration delay, Duration interval, Task task);
    std::string label_;
    std::shared_ptr<Clock> clock_;
};

// A queue with its own thread, named after its label.
class SerialQueue final : public DispatchQueue {
public:
    static std::shared_ptr<SerialQueue> make(std::string label,
                                             std::shared_ptr<Clock> clock = SystemClock::shared());
    ~SerialQueue() override;
    void sync(const Task& task) override;
    void close() override;

private:
    SerialQueue(std::string label, std::shared_ptr<Clock> clock);
    std::thread thread_;
};

// A queue that runs only when a test drains it; time moves with its (usually manual) clock.
class ManualQueue final : public DispatchQueue {
public:
    static std::shared_ptr<ManualQueue> make(std::string label, std::shared_ptr<Clock> clock = nullptr);
    // Runs ready tasks (and tasks they submit) until none is left at the current time; returns the count.
    std::size_t drain();
    // Moves the manual clock forward by `by`, firing timers in time order at their due times.
    std::size_t advance(Duration by);
    void sync(const Task& task) override;
    ManualClock* manualClock() const;

private:
    using DispatchQueue::DispatchQueue;
};

// A queue run by another event loop (an app's main thread). A helper thread waits for due work and calls
// `wake` once per batch, from that helper thread; the loop then calls runReady() on its own thread, which
// runs the batch and lets the helper wait for the next one. `wake` must only post to the loop.
class LoopQueue final : public DispatchQueue {
public:
    static std::shared_ptr<LoopQueue> make(std::string label, std::function<void()> wake,
                                           std::shared_ptr<Clock> clock = SystemClock::shared());
    ~LoopQueue() override;
    // On the loop's thread.
    std::size_t runReady();
    void sync(const Task& task) override;
    void close() override;

private:
    LoopQueue(std::string label, std::shared_ptr<Clock> clock);
    std::thread thread_;
};

// Stops the program, naming the queue and the place: an entry point ran off the queue it belongs to.
[[noreturn]] void offQueue(const DispatchQueue& queue, const char* file, int line);

// A service's entry points that must run on its own queue say so; checked in debug and sanitizer builds
// (QUORVANE_DCHECKS), free elsewhere.
#if QUORVANE_DCHECKS
#define QUORVANE_DCHECK_ON(queue)                                                                            \
    do {                                                                                                     \
        if (!(queue)->isCurrent()) ::quorvane::platform::offQueue(*(queue), __FILE__, __LINE__);             \
    } while (false)
#else
#define QUORVANE_DCHECK_ON(queue) static_cast<void>(0)
#endif

// Runs `task` on `queue` when `owner` is still alive then. An object posts work for itself with
// `weak_from_this()`, which, unlike `shared_from_this()`, is safe while it is being destroyed (the work is
// then dropped).
template <class Owner, class Fn> void asyncWeak(DispatchQueue& queue, std::weak_ptr<Owner> owner, Fn fn) {
    queue.async([weak = std::move(owner), fn = std::move(fn)]() mutable {
        if (auto strong = weak.lock()) fn(*strong);
    });
}
template <class Owner, class Fn>
void asyncWeak(DispatchQueue& queue, const std::shared_ptr<Owner>& owner, Fn fn) {
    asyncWeak(queue, std::weak_ptr<Owner>(owner), std::move(fn));
}

inline Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
inline Duration millis(std::int64_t ms) {
    return std::chrono::milliseconds(ms);
}

} // namespace quorvane::platform
