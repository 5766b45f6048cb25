#pragma once

#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace quorvane::client {

// What the host says of itself during a session: whether it is locked (and whether it has said so yet in this
// attempt), an administrator's window in front that takes no input from here, where its text focus is and
// whether that is secret text, its front app holding the pointer, whether it can act on input from here at
// all (none until its answer to the hello says), and the features it says it offers besides those of its
// hello (said as soon as the attempt's session is made). Forgotten at each connect attempt.
// Its observers hear each change; the connection's do not. Main queue only.
class HostSays {
public:
    struct State {
        bool locked = false;
        bool lockHeard = false;
        bool adminWindowBlocks = false;
        bool textFocused = false;
        bool secureText = false;
        bool holdsPointer = false;
        std::optional<bool> inputAllowed{};
        Capabilities offers{};
        bool operator==(const State&) const = default;
    };

    explicit HostSays(std::shared_ptr<platform::DispatchQueue> main) : changed_(std::move(main)) {}

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    const State& state() const { return state_; }
    bool locked() const { return state_.locked; }
    bool lockHeard() const { return state_.lockHeard; }
    bool adminWindowBlocks() const { return state_.adminWindowBlocks; }
    bool textFocused() const { return state_.textFocused; }
    bool secureText() const { return state_.secureText; }
    // The viewer's pointer lock follows this.
    bool holdsPointer() const { return state_.holdsPointer; }
    // False when the host said it cannot post input (its display takes none, or it was started without
    // input); none until it says.
    std::optional<bool> inputAllowed() const { return state_.inputAllowed; }
    // Whether it says it offers every feature of `features`.
    bool offers(Capabilities features) const {
        return !features.isEmpty() && state_.offers.contains(features);
    }

    void lockReported(bool locked) {
        update([&](State& s) {
            s.locked = locked;
            s.lockHeard = true;
        });
    }
    void adminWindowReported(bool blocks) {
        update([&](State& s) { s.adminWindowBlocks = blocks; });
    }
    void textFocusReported(bool focused, bool secure) {
        update([&](State& s) {
            s.textFocused = focused;
            s.secureText = secure;
        });
    }
    void pointerHeldReported(bool held) {
        update([&](State& s) { s.holdsPointer = held; });
    }
    void inputAllowedReported(std::optional<bool> allowed) {
        update([&](State& s) { s.inputAllowed = allowed; });
    }
    void offersReported(Capabilities features) {
        update([&](State& s) { s.offers = s.offers | features; });
    }
    void forget() {
        update([](State& s) { s = State{}; });
    }

private:
    template <class Change> void update(const Change& change) {
        State next = state_;
        change(next);
        if (next == state_) return;
        state_ = next;
        changed_.notify();
    }

    State state_;
    Observers changed_;
};

} // namespace quorvane::client
