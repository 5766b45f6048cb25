#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane::platform {

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

enum class BusKind { system, session };

// The machine's system bus or the user's session bus (at its address without the first daemon's identity, so
// that a daemon started again there is reached too), or the bus at `address` when one is given (tests stand
// up their own); null when it cannot be reached.
Bus openBus(BusKind kind, const std::string& address);

// Reads a bus's messages on a thread of its own, so that the signal handlers matched on it run there, until
// the pump is destroyed (which stops and joins the thread, then closes the bus). A watch keeps its pump as
// its last member, so that the thread ends before anything its handlers reach.
//
// When the bus hangs up, a plain pump logs `goneLine` once and ends. One made with a `Rejoin` waits for the
// session bus to come back (BusReturn), connects again and hands the new bus to `attach`, then logs
// `backLine`.
class BusPump {
public:
    struct Rejoin {
        // The session bus whose socket tells when to try again (empty: this session's).
        std::string sessionBus;
        // A new connection, or null while there is none yet.
        std::function<Bus()> open;
        // Sets the owner up on the new bus, on the pump's thread; false: not yet, the tries go on.
        std::function<bool(sd_bus*)> attach;
        std::string backLine;
    };

    BusPump(Bus bus, std::string goneLine);
    BusPump(Bus bus, Rejoin rejoin);
    ~BusPump();
    BusPump(const BusPump&) = delete;
    BusPump& operator=(const BusPump&) = delete;

    // The bus now: before start(), or on the pump's thread (null there while it waits for the bus's return).
    sd_bus* bus() const { return bus_.get(); }
    // Starts reading; false (and no thread) when the thread's stop signal cannot be made.
    bool start();
    // Runs `job` on the pump's thread and waits for it (at once when called there); the job reads bus().
    // Without a running pump it runs on the caller's thread.
    void perform(const std::function<void()>& job);

private:
    void run();
    // Serves the bus until it hangs up (false) or the pump is stopped (true).
    bool serve();
    // Waits for the bus to come back; false when the pump was stopped first.
    bool rejoin();
    void runJobs();

    Bus bus_;
    std::string goneLine_;
    std::unique_ptr<Rejoin> rejoin_;
    int stop_ = -1;
    int wake_ = -1;
    std::atomic<std::thread::id> threadId_{};
    std::mutex jobsLock_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
};

} // namespace quorvane::platform
