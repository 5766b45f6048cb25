/*
 * Opens bus connections and serves one on a thread of its own, which alternates between queued
 * jobs, bus messages and a poll. Other threads reach that connection through perform(), which
 * queues a job, wakes the poll through an eventfd and blocks until the job is done. A second
 * eventfd ends the thread. When the bus hangs up, the thread either goes on answering jobs without
 * a bus or tries to connect again, depending on whether it was given a Rejoin.
 */
#include "Platform/Session/BusPump.hpp"

#include "Platform/Log.hpp"
#include "Platform/Session/SessionBus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <optional>

namespace quorvane::platform {

namespace {

// One read sets the eventfd's counter back to zero, however many wakes were written. The
// descriptor is non-blocking, so a read with nothing pending returns at once.
void drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
}

} // namespace

Bus openBus(BusKind kind, const std::string& address) {
    sd_bus* bus = nullptr;
    if (address.empty() && kind == BusKind::system) return sd_bus_open_system(&bus) < 0 ? nullptr : Bus(bus);
    const std::string at = kind == BusKind::session ? sessionBusAddress(address) : address;
    if (sd_bus_new(&bus) < 0) return nullptr;
    // Owned before the set-up calls, so that each failure below releases the connection.
    Bus owned(bus);
    if (sd_bus_set_address(bus, at.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
        return nullptr;
    return owned;
}

BusPump::BusPump(Bus bus, std::string goneLine) : bus_(std::move(bus)), goneLine_(std::move(goneLine)) {}

BusPump::BusPump(Bus bus, Rejoin rejoin)
    : bus_(std::move(bus)), rejoin_(std::make_unique<Rejoin>(std::move(rejoin))) {}

BusPump::~BusPump() {
    if (thread_.joinable()) {
        // The stop eventfd is never drained: it stays readable, so whichever poll the thread
        // reaches next ends it. The descriptors are closed only after the join, since the thread
        // polls them until then. A job or handler must not destroy the pump, as a thread cannot
        // join itself.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
        thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    if (wake_ >= 0) ::close(wake_);
}

bool BusPump::start() {
    if (!bus_ || thread_.joinable()) return false;
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0 || wake_ < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void BusPump::perform(const std::function<void()>& job) {
    // A job that calls perform() again has to run in place: queued, it would wait for the very
    // thread it is blocking.
    if (!thread_.joinable() || std::this_thread::get_id() == threadId_.load()) return job();
    std::promise<void> done;
    auto finished = done.get_future();
    {
        std::lock_guard guard(jobsLock_);
        // Capturing by reference holds because this call does not return before the job has run.
        jobs_.emplace_back([&job, &done] {
            job();
            done.set_value();
        });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    finished.wait();
}

void BusPump::runJobs() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard guard(jobsLock_);
            if (jobs_.empty()) return;
            // Taken out under the lock but run without it, so that other threads can queue more
            // meanwhile.
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void BusPump::run() {
    threadId_ = std::this_thread::get_id();
    while (!serve()) {
        if (!rejoin_) {
            platformLog(goneLine_);
            // Asks made from now on still get their answer (of no bus), until the pump is stopped.
            for (;;) {
                pollfd fds[2] = {{stop_, POLLIN, 0}, {wake_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
                if (fds[0].revents) break;
                drain(wake_);
                runJobs();
            }
            break;
        }
        if (!rejoin()) break;
    }
    // A job queued just before the stop still has a caller waiting for it.
    runJobs();
}

bool BusPump::serve() {
    sd_bus* bus = bus_.get();
    for (;;) {
        // Jobs come before the bus is processed: a blocking call in a job can leave signals in
        // sd-bus's own queue, where poll() on the socket would not show them.
        runJobs();
        int r = 0;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0 || sd_bus_is_open(bus) <= 0) return false;
        pollfd fds[3] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {stop_, POLLIN, 0},
                         {wake_, POLLIN, 0}};
        std::uint64_t until = 0;
        int wait = -1;
        // sd-bus's own deadline (a pending reply), on the monotonic clock.
        if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const std::uint64_t now = std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
            // Rounded up, so that the poll does not end just short of the deadline and spin: 1500
            // microseconds left give 2 ms. A deadline already past gives 0, and a wait cut off at
            // 60 seconds only goes round the loop once more.
            wait = until > now ? int(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000)) : 0;
        }
        if (::poll(fds, 3, wait) < 0 && errno != EINTR) return true;
        if (fds[1].revents) return true;
        if (fds[2].revents) drain(wake_);
        if (fds[0].revents & (POLLHUP | POLLERR)) return false;
    }
}

bool BusPump::rejoin() {
    // Whatever the owner matched on the old bus goes with it.
    bus_.reset();
    BusReturn back(sessionBusAddress(rejoin_->sessionBus));
    using Clock = std::chrono::steady_clock;
    // The first try is made at once. Afterwards an empty `nextTry` means that no try is due and
    // only a descriptor can wake the poll.
    std::optional<Clock::time_point> nextTry = Clock::now();
    for (;;) {
        runJobs();
        if (nextTry && Clock::now() >= *nextTry) {
            if (Bus again = rejoin_->open()) {
                // In place before attach() runs, so that bus() already gives the new connection
                // there. If attach() declines, it is closed again and jobs see null.
                bus_ = std::move(again);
                if (rejoin_->attach(bus_.get())) {
                    platformLog(rejoin_->backLine);
                    return true;
                }
                bus_.reset();
            }
            const int wait = back.nextTry();
            nextTry.reset();
            if (wait >= 0) nextTry = Clock::now() + std::chrono::milliseconds(wait);
        }
        int timeout = -1;
        if (nextTry) {
            // Rounded up like the wait in serve(): 0.4 ms left become 1 ms, not a run of zero
            // waits.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nextTry - Clock::now()).count();
            timeout = int(std::max<std::int64_t>(left, 0));
        }
        pollfd fds[3] = {{stop_, POLLIN, 0}, {wake_, POLLIN, 0}, {back.fd(), POLLIN, 0}};
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return false;
        if (fds[0].revents) return false;
        if (fds[1].revents) drain(wake_);
        if (fds[2].revents && back.madeAgain()) nextTry = Clock::now();
    }
}

} // namespace quorvane::platform
