#pragma once

// Where a session hands the device's input: the host's input injector stands behind this.

#include "QuorvaneKit/Desktop/TextFocusTap.hpp"
#include "QuorvaneKit/Input/HotCorners.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvane::host {

class SessionInjector {
public:
    virtual ~SessionInjector() = default;
    // One event the device may make; called on the session's channel queue.
    virtual void handle(const InputEvent& event) = 0;
    // Lets go of every held key and button; with `forGood`, later input is ignored.
    virtual void releaseAll(bool forGood) = 0;
    // The display pointer input acts on: a virtual display by its identifier, or the whole screen.
    virtual void pointAt(std::optional<std::uint32_t> display) { (void)display; }
    // The corner the pointer dwelt in, with the device's held modifier flags.
    virtual void setOnHotCorner(std::function<void(HotCorners::Corner, std::uint64_t held)> onHotCorner) {
        (void)onHotCorner;
    }
    // Told of the device's presses, clicks and typing (for the text-focus watcher).
    virtual void setOnDoing(std::function<void(const TextFocusTap::Doing&)> onDoing) { (void)onDoing; }
    // What typing at the lock screen or a password prompt checks before each keystroke.
    virtual void setTypingChecks(std::function<bool()> remoteUnlock, std::function<bool()> promptHasFocus) {
        (void)remoteUnlock;
        (void)promptHasFocus;
    }
    // The app in front holds the pointer: moves then travel as movement only.
    virtual void setPointerHeld(bool held) { (void)held; }
    // Told after each posted move whether the pointer followed it; none to stop.
    virtual void setOnMove(std::function<void(bool followed)> onMove) { (void)onMove; }
};

// Keeps what it was given, for tests and for a host built without input.
class RecordingInjector final : public SessionInjector {
public:
    void handle(const InputEvent& event) override {
        std::lock_guard guard(lock_);
        if (!closed_) events_.push_back(event);
    }
    void releaseAll(bool forGood) override {
        std::lock_guard guard(lock_);
        ++releases_;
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
    bool pointerHeld() const {
        std::lock_guard guard(lock_);
        return pointerHeld_;
    }
    // Test side: a posted move was or was not followed.
    void moved(bool followed) {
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
};

} // namespace quorvane::host
