#pragma once

// A few threads of its own that take one job at a time, split into bands: the calling thread works on the
// first band and returns when every band is done. Made for work on one picture that must be finished before
// the picture goes on, so the threads sleep between pictures instead of spinning.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::platform {

class RowBands {
public:
    // `threads` bands at most at once, the calling thread included (1: everything on the caller).
    explicit RowBands(int threads);
    ~RowBands();
    RowBands(const RowBands&) = delete;
    RowBands& operator=(const RowBands&) = delete;

    int threads() const { return int(workers_.size()) + 1; }
    // Runs `band(i)` for every i in [0, count), spread over the threads; returns once all have run.
    void run(int count, const std::function<void(int)>& band);

private:
    void work();

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int)>* job_ = nullptr;
    int count_ = 0;
    int next_ = 0;
    int finished_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace quorvane::platform
