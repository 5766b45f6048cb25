/*
 * Runs a thread that sleeps in epoll_wait and calls descriptor handlers, posted tasks and due
 * timers one after another. Calls from any thread change a shared State under its lock and write
 * to an eventfd when the sleeping thread has to look again. Each round takes the due work out
 * under the lock, runs it unlocked, arms the timerfd for the next timer and waits. The thread
 * holds its own reference to the State, so the State outlives a loop object that is destroyed on
 * that thread.
 */
#include "Platform/EventLoop.hpp"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace quorvane::platform {

namespace {

thread_local const EventLoop* currentLoop = nullptr;

// Keys of the two descriptors the loop owns; registrations count up from 1.
constexpr std::uint64_t wakeKey = ~std::uint64_t(0);
constexpr std::uint64_t timerKey = ~std::uint64_t(0) - 1;

// EPOLLRDHUP goes with read so that a peer closing its sending side wakes a reader. With no
// interest at all the kernel still reports errors and hangups.
std::uint32_t epollBits(unsigned interest) {
    std::uint32_t bits = 0;
    if (interest & EventLoop::read) bits |= EPOLLIN | EPOLLRDHUP;
    if (interest & EventLoop::write) bits |= EPOLLOUT;
    if (interest & EventLoop::edge) bits |= EPOLLET;
    return bits;
}

} // namespace

struct EventLoop::State {
    // The handler is shared so that run can copy the pointer and call it unlocked, even while
    // remove drops this entry.
    struct Watch {
        int fd;
        std::shared_ptr<IoHandler> handler;
    };
    struct Timer {
        std::shared_ptr<std::atomic<bool>> cancelled;
        Task task;
    };

    std::string name;
    int epoll = -1;
    int wake = -1;
    int timer = -1;
    std::thread thread;

    // Guards stopping, nextId, watches, posted and timers. The name, the descriptors and
    // clockWatch are set before the thread starts.
    mutable std::mutex lock;
    bool stopping = false;
    // Starts at 1 because add returns 0 for failure.
    Id nextId = 1;
    std::unordered_map<Id, Watch> watches;
    std::vector<Task> posted;
    // Keyed by absolute due time; timers with equal times keep the order in which they were added.
    std::multimap<Duration, Timer> timers;
    std::shared_ptr<void> clockWatch;

    ~State() {
        for (int fd : {epoll, wake, timer})
            if (fd >= 0) ::close(fd);
    }

    void poke() const {
        const std::uint64_t one = 1;
        while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
};

std::shared_ptr<EventLoop> EventLoop::make(std::string name, std::shared_ptr<Clock> clock) {
    auto loop = std::shared_ptr<EventLoop>(new EventLoop(std::move(name), std::move(clock)));
    State& state = *loop->state_;
    std::weak_ptr<State> weak = loop->state_;
    // Has to come before the thread starts, since run reads clockWatch once without the lock. The
    // weak pointer keeps the callback from owning the State that holds clockWatch.
    state.clockWatch = loop->clock_->whenMoved([weak] {
        if (auto s = weak.lock()) s->poke();
    });
    state.thread = std::thread([loop = loop.get()] { loop->run(); });
    return loop;
}

std::shared_ptr<EventLoop> EventLoop::shared() {
    // Never destroyed: sockets may still be registered while the process ends, and their owners' statics
    // go away in no set order.
    static const auto* loop = new std::shared_ptr<EventLoop>(make("Quorvane sockets"));
    return *loop;
}

EventLoop::EventLoop(std::string name, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    state_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state_->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = wakeKey;
    ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->wake, &wake);
    epoll_event timer{};
    timer.events = EPOLLIN;
    timer.data.u64 = timerKey;
    ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->timer, &timer);
}

EventLoop::~EventLoop() {
    {
        std::lock_guard lock(state_->lock);
        state_->stopping = true;
    }
    state_->poke();
    if (state_->thread.joinable()) {
        // A task or handler may drop the last reference on the loop's own thread, which cannot
        // join itself. It is detached instead, and run finishes on its own copies of the State and
        // clock.
        if (state_->thread.get_id() == std::this_thread::get_id())
            state_->thread.detach();
        else
            state_->thread.join();
    }
}

EventLoop::Id EventLoop::add(int fd, unsigned interest, IoHandler handler, int& error) {
    std::lock_guard lock(state_->lock);
    const Id id = state_->nextId++;
    epoll_event event{};
    event.events = epollBits(interest);
    event.data.u64 = id;
    // The lock stays held until the entry is stored, so when an event fires at once, run waits for
    // the lock and then finds the handler. A failed call still uses up its id.
    if (::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        error = errno;
        return 0;
    }
    state_->watches.emplace(id, State::Watch{fd, std::make_shared<IoHandler>(std::move(handler))});
    return id;
}

void EventLoop::modify(Id id, unsigned interest) {
    std::lock_guard lock(state_->lock);
    const auto it = state_->watches.find(id);
    if (it == state_->watches.end()) return;
    epoll_event event{};
    event.events = epollBits(interest);
    event.data.u64 = id;
    ::epoll_ctl(state_->epoll, EPOLL_CTL_MOD, it->second.fd, &event);
}

void EventLoop::remove(Id id) {
    std::shared_ptr<IoHandler> handler; // released outside the lock: it may own the caller
    {
        std::lock_guard lock(state_->lock);
        const auto it = state_->watches.find(id);
        if (it == state_->watches.end()) return;
        ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
        handler = std::move(it->second.handler);
        state_->watches.erase(it);
    }
}

int EventLoop::registrations() const {
    std::lock_guard lock(state_->lock);
    return static_cast<int>(state_->watches.size());
}

void EventLoop::post(Task task) {
    bool first;
    {
        std::lock_guard lock(state_->lock);
        if (state_->stopping) return;
        // Only the task that finds the list empty wakes the loop: run takes the whole list at
        // once, so later tasks ride on the same wake-up.
        first = state_->posted.empty();
        state_->posted.push_back(std::move(task));
    }
    if (first) state_->poke();
}

TimerHandle EventLoop::after(Duration delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const Duration due = clock_->now() + std::max(delay, Duration::zero());
    bool earliest;
    {
        std::lock_guard lock(state_->lock);
        if (state_->stopping) {
            cancelled->store(true);
            return TimerHandle(cancelled);
        }
        // With the next timer due at 50, a new one due at 30 must wake the loop to shorten its
        // wait; one due at 50 or 70 need not.
        earliest = state_->timers.empty() || due < state_->timers.begin()->first;
        state_->timers.emplace(due, State::Timer{cancelled, std::move(task)});
    }
    if (earliest) state_->poke();
    return TimerHandle(cancelled);
}

bool EventLoop::isCurrent() const {
    return currentLoop == this;
}

void EventLoop::run() {
    // Only the state is kept alive here: the loop object itself waits for this thread in its destructor.
    const std::shared_ptr<State> state = state_;
    const std::shared_ptr<Clock> clock = clock_;
    currentLoop = this;
    // Linux takes at most 15 characters plus the terminator and refuses longer names: "Quorvane
    // sockets" has 16 and becomes "Quorvane socket".
    pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
    const bool clockMovesByItself = state->clockWatch == nullptr;
    epoll_event events[64];
    for (;;) {
        // Work that is due: posted tasks, then timers whose time has come.
        std::vector<Task> ready;
        std::optional<Duration> nextDue;
        {
            std::lock_guard lock(state->lock);
            // Checked before the list is taken, so tasks still queued when the loop stops are
            // dropped, not run.
            if (state->stopping) break;
            ready.swap(state->posted);
            const Duration now = clock->now();
            while (!state->timers.empty() && state->timers.begin()->first <= now) {
                auto node = state->timers.extract(state->timers.begin());
                // A cancelled timer stays in the map until it is due and is dropped here. Setting
                // the flag later no longer holds the task back.
                if (!node.mapped().cancelled->load()) ready.push_back(std::move(node.mapped().task));
            }
            if (!state->timers.empty()) nextDue = state->timers.begin()->first - now;
        }
        // The lock is free here, so a task can call post, after, add or remove without deadlock.
        for (auto& task : ready)
            task();
        // Releases what the tasks captured now; otherwise it would live on through the wait below.
        ready.clear();
        {
            std::lock_guard lock(state->lock);
            // The tasks may have posted more or run until another timer fell due; another round
            // handles that without sleeping.
            if (!state->posted.empty()) continue;
            if (!state->timers.empty() && state->timers.begin()->first <= clock->now()) continue;
        }
        // The timerfd stands for the earliest timer on a clock that moves by itself; a hand-moved clock
        // wakes the loop through the eventfd instead.
        itimerspec spec{};
        if (nextDue && clockMovesByItself) {
            // A zero time would disarm the timerfd, hence at least 1. A wait of 1500000000 becomes
            // 1 s and 500000000 ns; with no timer, spec stays zero and disarms it on purpose.
            const auto ns = std::max<std::int64_t>(nextDue->count(), 1);
            spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        ::timerfd_settime(state->timer, 0, &spec, nullptr);

        const int n = ::epoll_wait(state->epoll, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == wakeKey || key == timerKey) {
                std::uint64_t count = 0;
                // Reading resets the count. Left unread, the descriptor would stay ready and
                // epoll_wait would keep returning at once.
                while (::read(key == wakeKey ? state->wake : state->timer, &count, sizeof count) < 0 &&
                       errno == EINTR) {
                }
                continue;
            }
            std::shared_ptr<IoHandler> handler;
            {
                std::lock_guard lock(state->lock);
                // The key is the registration's id, not its descriptor, so a stale event cannot
                // reach a newer registration that reuses the same number.
                const auto it = state->watches.find(key);
                if (it == state->watches.end()) continue; // removed after the wait returned
                handler = it->second.handler;
            }
            const std::uint32_t bits = events[i].events;
            IoEvents seen;
            // An error or hangup counts as both readable and writable, so an owner waiting for
            // either direction gets called. EPOLLHUP alone gives readable, writable and hangup,
            // but not error.
            seen.readable = (bits & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
            seen.writable = (bits & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
            seen.error = (bits & EPOLLERR) != 0;
            seen.hangup = (bits & EPOLLHUP) != 0;
            (*handler)(seen);
        }
    }
    currentLoop = nullptr;
}

} // namespace quorvane::platform
