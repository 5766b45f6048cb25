/*
 * Spreads the numbered bands of a job over a fixed set of threads, the caller among them. run()
 * publishes the job under lock_ and wakes the workers; caller and workers then draw the next band
 * number under that same lock and run the band unlocked, until finished_ reaches count_.
 */
#include "Platform/Video/RowBands.hpp"

#include <algorithm>

namespace quorvane::platform {

RowBands::RowBands(int threads) {
    // Starts at 1 because the caller is one of the threads: 4 gives three workers, 1 or less gives
    // none.
    for (int i = 1; i < std::clamp(threads, 1, 16); ++i)
        workers_.emplace_back([this] { work(); });
}

RowBands::~RowBands() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_)
        t.join();
}

void RowBands::run(int count, const std::function<void(int)>& band) {
    if (count <= 0) return;
    if (workers_.empty() || count == 1) {
        for (int i = 0; i < count; ++i)
            band(i);
        return;
    }
    std::unique_lock guard(lock_);
    job_ = &band;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    ++generation_;
    guard.unlock();
    wake_.notify_all();
    // The caller takes bands too: a job is never slower than on the caller alone.
    for (;;) {
        guard.lock();
        // Leaves the loop with the lock held, which the wait on done_ below needs.
        if (next_ >= count_) break;
        const int i = next_++;
        guard.unlock();
        band(i);
        guard.lock();
        ++finished_;
        guard.unlock();
    }
    done_.wait(guard, [&] { return finished_ == count_; });
    job_ = nullptr;
}

void RowBands::work() {
    std::uint64_t seen = 0;
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || (generation_ != seen && job_ && next_ < count_); });
        if (stopping_) return;
        seen = generation_;
        while (job_ && next_ < count_) {
            const int i = next_++;
            const auto* job = job_;
            guard.unlock();
            (*job)(i);
            guard.lock();
            if (++finished_ == count_) done_.notify_all();
        }
    }
}

} // namespace quorvane::platform
