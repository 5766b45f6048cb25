#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace quorvane::platform {
class DispatchQueue;
}

namespace quorvane::client {

// The observers of one part of the viewer's model. Changes are told once per turn of the main queue, however
// many came during it, so an observer always reads a part whose action has finished. An observer is called
// until the subscription it was given is dropped.
class Observers {
public:
    using Subscription = std::shared_ptr<void>;

    explicit Observers(std::shared_ptr<platform::DispatchQueue> main);

    [[nodiscard]] Subscription subscribe(std::function<void()> observer);
    void notify();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace quorvane::client
