#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::testing {

// Collects what callbacks on other threads hand over; a test waits for what it expects, with a generous
// limit: a minute, as each wait returns once what it waits for has come, and on a busy machine (a loaded CI
// runner, two tests at once) servers and programs can take many seconds to answer.
template <class T> class Inbox {
public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        changed_.notify_all();
    }
    // True once `ready(items)` holds; false when it did not within the limit.
    bool waitUntil(const std::function<bool(const std::vector<T>&)>& ready,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ready(items_); });
    }
    bool waitCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return waitUntil([count](const std::vector<T>& items) { return items.size() >= count; }, limit);
    }
    // True once an item that `matches` has come.
    bool waitForAny(const std::function<bool(const T&)>& matches,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return waitUntil(
            [&](const std::vector<T>& items) { return std::any_of(items.begin(), items.end(), matches); },
            limit);
    }
    bool waitFor(const T& value, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return waitForAny([&](const T& item) { return item == value; }, limit);
    }
    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

// For conditions nobody signals (counts of ended threads): checks again every few milliseconds until it holds
// or the generous limit has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace quorvane::testing
