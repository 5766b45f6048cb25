#pragma once

// Makes jobs on the main queue take turns: a job is handed a Turn and no other job gets one until that Turn
// is given up, however often the job waits in between. Waiting jobs get their turn in the order they asked.

#include "Platform/Dispatch.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace quorvane {

class OneAtATime {
    struct State;

public:
    // The right to run. Giving it up (done(), or dropping it) happens exactly once, so a job that ends early,
    // throws or forgets cannot hold the gate for ever. Move it along with the job's later steps.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { done(); }

        void done();
        bool holds() const { return held_; }

    private:
        friend class OneAtATime;
        explicit Turn(std::weak_ptr<State> state) : state_(std::move(state)), held_(true) {}
        std::weak_ptr<State> state_;
        bool held_ = false;
    };

    using Job = std::function<void(Turn)>;

    // `main` is the queue every job runs on (the app's main queue; a ManualQueue in tests).
    explicit OneAtATime(std::shared_ptr<platform::DispatchQueue> main);
    OneAtATime(const OneAtATime&) = delete;
    OneAtATime& operator=(const OneAtATime&) = delete;

    // Call on the main queue. On a free gate the job runs at once, inside this call; otherwise it waits and
    // is later started from the main queue when the turn is handed to it.
    void begin(Job job);

    bool busy() const;
    std::size_t waitingCount() const;

private:
    std::shared_ptr<State> state_;
};

} // namespace quorvane
