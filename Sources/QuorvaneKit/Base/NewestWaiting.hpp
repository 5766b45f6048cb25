#pragma once

// A mailbox of one between two queues, where only the newest matters (a clipboard): what is put replaces
// whatever still waits, and the taker hops over once however often values are put meanwhile. A flood then
// costs one value waiting and one hop, never a queue of them. Safe from any thread.

#include <mutex>
#include <optional>
#include <utility>

namespace quorvane {

template <class T> class NewestWaiting {
public:
    // Keeps `value` in place of one not taken yet; true when nothing waited, so the caller hops to take().
    bool put(T value) {
        std::lock_guard lock(lock_);
        const bool hop = !waiting_.has_value();
        waiting_ = std::move(value);
        return hop;
    }
    // What waits, if anything; nothing waits after it.
    std::optional<T> take() {
        std::lock_guard lock(lock_);
        return std::exchange(waiting_, std::nullopt);
    }

private:
    std::mutex lock_;
    std::optional<T> waiting_;
};

} // namespace quorvane
