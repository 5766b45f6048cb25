/*
 * Gathers notify() calls into one block on the main queue, which then calls the observers still
 * subscribed. The list holds weak pointers, so dropping the subscription handed out ends the
 * calls. The queued block holds the shared state weakly too, so Observers may go away while a
 * block waits.
 */
#include "Client/Core/Observers.hpp"

#include "Platform/Dispatch.hpp"

namespace quorvane::client {

struct Observers::State {
    std::shared_ptr<platform::DispatchQueue> main;
    std::vector<std::weak_ptr<std::function<void()>>> observers;
    bool told = false;
};

Observers::Observers(std::shared_ptr<platform::DispatchQueue> main) : state_(std::make_shared<State>()) {
    state_->main = std::move(main);
}

Observers::Subscription Observers::subscribe(std::function<void()> observer) {
    auto held = std::make_shared<std::function<void()>>(std::move(observer));
    state_->observers.push_back(held);
    return held;
}

void Observers::notify() {
    if (state_->told || state_->observers.empty()) return;
    state_->told = true;
    std::weak_ptr<State> weak = state_;
    state_->main->async([weak] {
        const auto state = weak.lock();
        if (!state) return;
        // Cleared before the observers run, so a notify() from one of them queues another turn
        // instead of being lost.
        state->told = false;
        std::erase_if(state->observers, [](const auto& observer) { return observer.expired(); });
        // A copy: an observer may subscribe another or drop its own subscription.
        const auto observers = state->observers;
        // Locked one by one: an observer dropped by an earlier one in this round is no longer
        // called.
        for (const auto& observer : observers)
            if (const auto call = observer.lock()) (*call)();
    });
}

} // namespace quorvane::client
