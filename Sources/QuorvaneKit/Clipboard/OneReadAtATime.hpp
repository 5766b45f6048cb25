#pragma once

// Lets at most one clipboard read run at a time however often changes and asks arrive: a change or an ask
// during a read costs one more read in total, whose result answers every waiting asker. No locking: every
// call comes from one serial queue.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane {

template <class T> class OneReadAtATime {
public:
    using Completion = std::function<void(std::optional<T>)>;
    // Starts one real read; `again` is true for a repeat read. Must call the completion exactly once.
    using Begin = std::function<void(bool again, Completion done)>;
    using Report = std::function<void(const T&)>;

    // At most this many askers wait; the oldest is answered with nothing when one more comes.
    static constexpr std::size_t maxWaiting = 8;

    OneReadAtATime(Begin begin, Report report) : begin_(std::move(begin)), report_(std::move(report)) {}

    // A change was noticed.
    void changed() {
        if (reading_)
            readAgain_ = true;
        else
            start(true, false);
    }

    // Someone asks for the current content.
    void read(Completion completion) {
        wait(std::move(completion));
        if (reading_)
            readAgain_ = true;
        else
            start(false, false);
    }

    bool reading() const { return reading_; }

private:
    void start(bool reporting, bool again) {
        reading_ = true;
        reports_ = reporting;
        begin_(again, [this](std::optional<T> result) { finished(std::move(result)); });
    }

    void wait(Completion completion) {
        if (waiting_.size() >= maxWaiting) {
            auto oldest = std::move(waiting_.front());
            waiting_.erase(waiting_.begin());
            oldest(std::nullopt);
        }
        waiting_.push_back(std::move(completion));
    }

    void finished(std::optional<T> result) {
        reading_ = false;
        if (readAgain_) {
            readAgain_ = false;
            start(true, true);
            return;
        }
        auto waiting = std::move(waiting_);
        waiting_.clear();
        const bool reports = reports_;
        reports_ = false;
        if (reports && result) report_(*result);
        for (auto& completion : waiting)
            completion(result);
    }

    Begin begin_;
    Report report_;
    bool reading_ = false;
    bool readAgain_ = false;
    bool reports_ = false;
    std::vector<Completion> waiting_;
};

} // namespace quorvane
