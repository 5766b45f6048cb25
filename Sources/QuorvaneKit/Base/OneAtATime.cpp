#include "QuorvaneKit/Base/OneAtATime.hpp"

namespace quorvane {

struct OneAtATime::State : std::enable_shared_from_this<State> {
    std::weak_ptr<platform::DispatchQueue> main;
    bool busy = false;
    std::deque<Job> waiting;

    void release() {
        if (waiting.empty()) {
            busy = false;
            return;
        }
        // The turn passes straight to the first waiter, so no newcomer can slip in before it runs. The job
        // starts from the queue rather than inside done(), which may run deep in the previous job's code.
        auto next = std::move(waiting.front());
        waiting.pop_front();
        auto queue = main.lock();
        if (!queue) return;
        std::weak_ptr<State> weak = weak_from_this();
        queue->async([weak, next = std::move(next)] {
            if (weak.lock()) next(Turn(weak));
        });
    }
};

OneAtATime::Turn::Turn(Turn&& other) noexcept : state_(std::move(other.state_)), held_(other.held_) {
    other.held_ = false;
}

OneAtATime::Turn& OneAtATime::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        done();
        state_ = std::move(other.state_);
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void OneAtATime::Turn::done() {
    if (!held_) return;
    held_ = false;
    if (auto state = state_.lock()) state->release();
    state_.reset();
}

OneAtATime::OneAtATime(std::shared_ptr<platform::DispatchQueue> main) : state_(std::make_shared<State>()) {
    state_->main = main;
}

void OneAtATime::begin(Job job) {
    if (state_->busy) {
        state_->waiting.push_back(std::move(job));
        return;
    }
    state_->busy = true;
    job(Turn(state_));
}

bool OneAtATime::busy() const {
    return state_->busy;
}

std::size_t OneAtATime::waitingCount() const {
    return state_->waiting.size();
}

} // namespace quorvane
