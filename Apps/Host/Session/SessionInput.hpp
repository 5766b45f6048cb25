#pragma once

// Where a session hands the device's input: the host's input injector stands behind this.

#include "QuorvaneKit/Desktop/TextFocusTap.hpp"
#include "QuorvaneKit/Input/HotCorners.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvane::host {

class SessionInjector {
public:
    virtual ~SessionInjector() = default;
    // One event the device may make; called on the session's channel queue.
    virtual void handle(const InputEvent& event) = 0;
    // Lets go of every held key and button; with `forGood`, later input is ignored.
    virtual void releaseAll(bool forGood) = 0;
    // The display pointer input acts on: a virtual display by its identifier, or the whole screen. A
    // session's own virtual display is where the desktop lives (`desktop`): all input acts and its corners
    // are hot; a second display takes other input only while the pointer is on it.
    virtual void pointAt(std::optional<std::uint32_t> display, bool desktop) {
        (void)display;
        (void)desktop;
    }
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
    // Asked before a repeat tick and before each keystroke of a typed password: whether this device's input
    // is still taken.
    virtual void setStillAllowed(std::function<bool()> allowed) { (void)allowed; }
    // The device was heard now (any control message): its held key may go on repeating.
    virtual void heard() {}
    // The app in front holds the pointer: moves then travel as movement only.
    virtual void setPointerHeld(bool held) { (void)held; }
    // Told after each posted move whether the pointer followed it; none to stop.
    virtual void setOnMove(std::function<void(bool followed)> onMove) { (void)onMove; }
};

// Input for a display that takes none from devices (no XTEST): what the device sends goes nowhere. Whoever
// chooses it says why in the log.
class NoInjector final : public SessionInjector {
public:
    void handle(const InputEvent&) override {}
    void releaseAll(bool) override {}
};

} // namespace quorvane::host
