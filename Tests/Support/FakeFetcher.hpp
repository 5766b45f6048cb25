#pragma once

#include "Platform/Fetch/Fetcher.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace quorvane::testing {

// A fetcher that answers from a list the test fills, and keeps every request it was given. With nothing
// queued it answers as a network failure.
class FakeFetcher final : public platform::Fetcher {
public:
    platform::FetchAnswer get(const platform::FetchRequest& request) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (answers_.empty()) return failure("no network in this test");
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

    void answer(platform::FetchAnswer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    void answerBody(std::string_view body, long status = 200) {
        platform::FetchAnswer a;
        a.status = status;
        a.body.assign(body.begin(), body.end());
        answer(std::move(a));
    }
    static platform::FetchAnswer failure(std::string text) {
        platform::FetchAnswer a;
        a.error = std::move(text);
        return a;
    }
    std::vector<platform::FetchRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<platform::FetchAnswer> answers_;
    std::vector<platform::FetchRequest> requests_;
};

} // namespace quorvane::testing
