#pragma once

// The host's one connection to the session bus for the compositor's services, read on a thread of its own
// (where the compositor's signals are handled). Every use of the bus holds the lock; a call wakes the reader,
// since a reply's wait may have read signals the reader has not handled yet.

#include "Platform/Session/BusPump.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::platform {

class MutterConnection {
public:
    // Kept for the process once made; null with the reason in `why`.
    static std::shared_ptr<MutterConnection> shared(std::string& why);
    ~MutterConnection();

    std::recursive_mutex& lock() { return lock_; }
    sd_bus* bus() const { return bus_.get(); }
    void wake();
    // Runs `work` on the reader's thread once the messages read now are handled (and `after` has passed),
    // outside the lock: a signal handler hands over what calls the bus again, which it may not do from inside
    // the handling.
    void later(std::function<void()> work, std::chrono::milliseconds after = {});

private:
    explicit MutterConnection(Bus bus) : bus_(std::move(bus)) {}
    bool start();
    void run();

    Bus bus_;
    std::recursive_mutex lock_;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex laterLock_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> later_;
    std::thread thread_;
};

} // namespace quorvane::platform
