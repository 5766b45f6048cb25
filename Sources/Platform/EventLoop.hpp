#pragma once

#include "Platform/Dispatch.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvane::platform {

// What the loop saw on one descriptor.
struct IoEvents {
    bool readable = false;
    bool writable = false;
    bool error = false;  // the socket has a pending error
    bool hangup = false; // both directions are closed
};

// One thread that waits on many descriptors at once (epoll), woken by an eventfd for posted work and by a
// timerfd for the earliest timer. Timers read the loop's clock, so a test can drive them by hand.
// Handlers and posted tasks run on the loop's thread, one at a time; they must not block.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    using Id = std::uint64_t;
    using IoHandler = std::function<void(IoEvents)>;
    // `edge`: readiness is reported once per change (the owner reads and writes until the system says to
    // wait).
    enum Interest : unsigned { none = 0, read = 1, write = 2, edge = 4 };

    static std::shared_ptr<EventLoop> make(std::string name,
                                           std::shared_ptr<Clock> clock = SystemClock::shared());
    // The process's loop for its sockets; made on first use and kept to the end.
    static std::shared_ptr<EventLoop> shared();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Watches `fd` for `interest` (an or of Interest); 0 and the error number in `error` when it cannot.
    Id add(int fd, unsigned interest, IoHandler handler, int& error);
    // Changes what a registration waits for; does nothing for one that is gone.
    void modify(Id id, unsigned interest);
    // Forgets a registration before its descriptor is closed. A handler that already runs on the loop
    // finishes: owners check under their own lock that their descriptor is still theirs.
    void remove(Id id);
    // Live registrations, for tests that check that everything ended.
    int registrations() const;

    void post(Task task);
    // Runs `task` on the loop once `delay` has passed on the loop's clock.
    TimerHandle after(Duration delay, Task task);

    bool isCurrent() const;
    const std::shared_ptr<Clock>& clock() const { return clock_; }

private:
    struct State;
    EventLoop(std::string name, std::shared_ptr<Clock> clock);
    void run();

    const std::shared_ptr<Clock> clock_;
    std::shared_ptr<State> state_;
};

} // namespace quorvane::platform
