/*
 * Stands in for a session's input injector: it records the events, releases and pointer state it
 * is given, and a test reads them back. One mutex guards all the state, and readers get copies, so
 * calls may come from different threads. The handlers given to it are kept too; a test fires the
 * move handler itself through `moved`.
 */
#pragma once

#include "Host/Session/SessionInput.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace quorvane::host {

// An injector that keeps what it was given.
class RecordingInjector final : public SessionInjector {
public:
    void handle(const InputEvent& event) override {
        std::lock_guard guard(lock_);
        // Events that come after a release for good are dropped without a count, so `events()`
        // holds just what came before it.
        if (!closed_) events_.push_back(event);
    }
    void releaseAll(bool forGood) override {
        std::lock_guard guard(lock_);
        ++releases_;
        // Nothing sets this back: a later `releaseAll(false)` still adds to the count but does not
        // reopen the injector.
        if (forGood) closed_ = true;
    }
    std::vector<InputEvent> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    int releases() const {
        std::lock_guard guard(lock_);
        return releases_;
    }
    bool closed() const {
        std::lock_guard guard(lock_);
        return closed_;
    }
    void setPointerHeld(bool held) override {
        std::lock_guard guard(lock_);
        pointerHeld_ = held;
    }
    void setOnMove(std::function<void(bool)> onMove) override {
        std::lock_guard guard(lock_);
        onMove_ = std::move(onMove);
    }
    void setOnHotCorner(std::function<void(HotCorners::Corner, std::uint64_t)> onHotCorner) override {
        std::lock_guard guard(lock_);
        onHotCorner_ = std::move(onHotCorner);
    }
    bool hasOnHotCorner() const {
        std::lock_guard guard(lock_);
        return static_cast<bool>(onHotCorner_);
    }
    bool pointerHeld() const {
        std::lock_guard guard(lock_);
        return pointerHeld_;
    }
    // Test side: a posted move was or was not followed.
    void moved(bool followed) {
        // Copied under the lock and called after it is let go: the mutex is not recursive, so a
        // handler that calls back into this object would otherwise deadlock.
        std::function<void(bool)> call;
        {
            std::lock_guard guard(lock_);
            call = onMove_;
        }
        if (call) call(followed);
    }
    bool hasOnMove() const {
        std::lock_guard guard(lock_);
        return static_cast<bool>(onMove_);
    }

private:
    mutable std::mutex lock_;
    std::vector<InputEvent> events_;
    int releases_ = 0;
    bool closed_ = false;
    bool pointerHeld_ = false;
    std::function<void(bool)> onMove_;
    // Kept so that `hasOnHotCorner` can tell whether one is set; it is not called here.
    std::function<void(HotCorners::Corner, std::uint64_t)> onHotCorner_;
};

} // namespace quorvane::host
