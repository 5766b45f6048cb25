/*
 * Follows the host's hardware events from opening the devices to closing them, keeping the grab on
 * those devices in step with one blocking flag. Each event is sorted into a gate kind, folded into
 * the set of held modifiers and put to the gate, whose answer goes back to the caller. When that
 * answer ends the session, the grab is dropped first and the registered callback runs after. One
 * mutex guards the flags, gate, modifiers and callback; blocking takes hold only after a
 * successful install.
 */
#include "Host/Input/LocalInputBlocker.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

namespace quorvane::host {

namespace {

// Left and right keys fold into one modifier, while the held set keeps raw codes: with both Shifts
// down, letting one go still leaves shift set.
LocalInputGate::Modifiers modifiersOf(const std::set<std::uint16_t>& held) {
    namespace K = platform::EvdevKeys;
    LocalInputGate::Modifiers m;
    for (const auto code : held) {
        if (code == K::leftControl || code == K::rightControl)
            m.insert(LocalInputGate::Modifiers::control);
        else if (code == K::leftAlt || code == K::rightAlt)
            m.insert(LocalInputGate::Modifiers::option);
        else if (code == K::leftShift || code == K::rightShift)
            m.insert(LocalInputGate::Modifiers::shift);
        else if (code == K::leftMeta || code == K::rightMeta)
            m.insert(LocalInputGate::Modifiers::command);
    }
    return m;
}

bool isModifier(std::uint16_t code) {
    namespace K = platform::EvdevKeys;
    for (const auto m : {K::leftControl, K::rightControl, K::leftAlt, K::rightAlt, K::leftShift,
                         K::rightShift, K::leftMeta, K::rightMeta})
        if (code == m) return true;
    return false;
}

} // namespace

LocalInputBlocker::LocalInputBlocker(std::shared_ptr<platform::LocalDevices> devices)
    : devices_(std::move(devices)) {}

LocalInputBlocker::~LocalInputBlocker() {
    // The callback given to `open` holds a bare `this`, so the devices are closed before the
    // members go.
    if (devices_) devices_->close();
}

bool LocalInputBlocker::install() {
    {
        std::lock_guard lock(lock_);
        if (installed_) return true;
    }
    // Opened with the mutex free, because `handle` takes it and it is not recursive. A null
    // `devices_` counts as a failed open.
    const bool open = devices_ && devices_->open([this](const platform::LocalEvent& e) { handle(e); });
    if (!open) {
        qlog(
            "local input: the event tap could not be made (the keyboards and mice under /dev/input cannot be "
            "read); this computer's keyboard and mouse cannot be blocked, and the key at this computer "
            "(Ctrl+Alt+Shift+D) does nothing");
        return false;
    }
    {
        std::lock_guard lock(lock_);
        installed_ = true;
        // Each install starts with a fresh gate and no held modifiers, so a key whose release went
        // unseen while the devices were closed does not count as down.
        gate_ = LocalInputGate(LocalInputGate::macD);
        heldModifiers_.clear();
    }
    qlog("local input: event tap in (the key at this computer, Ctrl+Alt+Shift+D, ends a session)");
    return true;
}

void LocalInputBlocker::setBlocking(bool on) {
    bool changed = false, noTap = false;
    {
        std::lock_guard lock(lock_);
        // Without an install the request comes to false: asking for on then changes nothing,
        // leaves the devices alone and only logs that there is no tap.
        const bool value = on && installed_;
        changed = value != blocking_;
        blocking_ = value;
        noTap = on && !installed_;
        // Grabbed under the lock, so the flag and the grab change together. A change implies an
        // earlier successful install, hence a non-null `devices_`.
        if (changed) devices_->setGrabbed(value);
    }
    if (changed)
        qlog(
            std::string("local input: blocking ") +
            (on ? "on: this computer's own keyboard and mouse are blocked (Ctrl+Alt+Shift+D at this computer "
                  "ends the "
                  "session)"
                : "off"));
    else if (noTap)
        qlog("local input: blocking asked for, but the event tap is not in; this computer's keyboard and "
             "mouse "
             "are not "
             "blocked");
}

void LocalInputBlocker::uninstall() {
    bool wasBlocking = false;
    {
        std::lock_guard lock(lock_);
        if (!installed_) return;
        wasBlocking = blocking_;
        if (blocking_) devices_->setGrabbed(false);
        blocking_ = false;
        installed_ = false;
    }
    if (wasBlocking) qlog("local input: blocking off");
    // Closed after the lock is let go, as events may still be arriving in `handle`, which needs
    // it.
    devices_->close();
    qlog("local input: event tap out");
}

void LocalInputBlocker::setOnKeyAtMac(std::function<void()> callback) {
    std::lock_guard lock(lock_);
    onKeyAtMac_ = std::move(callback);
}

bool LocalInputBlocker::blocking() const {
    std::lock_guard lock(lock_);
    return blocking_;
}

LocalInputGate::Decision LocalInputBlocker::handle(const platform::LocalEvent& event) {
    using Kind = LocalInputGate::Kind;
    Kind kind = Kind::other;
    switch (event.kind) {
    case platform::LocalEvent::Kind::keyDown:
        kind = isModifier(event.code) ? Kind::flagsChanged : Kind::keyDown;
        break;
    case platform::LocalEvent::Kind::keyUp:
        kind = isModifier(event.code) ? Kind::flagsChanged : Kind::keyUp;
        break;
    case platform::LocalEvent::Kind::mouse:
        kind = Kind::mouse;
        break;
    case platform::LocalEvent::Kind::scroll:
        kind = Kind::scroll;
        break;
    case platform::LocalEvent::Kind::other:
        break;
    }
    std::function<void()> call;
    LocalInputGate::Decision decision;
    {
        std::lock_guard lock(lock_);
        // Updated before the gate is asked, so a modifier's own press already counts in its
        // decision and its release no longer does.
        if (isModifier(event.code) && (event.kind == platform::LocalEvent::Kind::keyDown ||
                                       event.kind == platform::LocalEvent::Kind::keyUp)) {
            if (event.kind == platform::LocalEvent::Kind::keyDown)
                heldModifiers_.insert(event.code);
            else
                heldModifiers_.erase(event.code);
        }
        // Only the position of D matters to the gate; every other key stands apart from it.
        const std::uint16_t code = event.code == platform::EvdevKeys::d ? LocalInputGate::macD : 0xFFFF;
        const bool isKey = kind == Kind::keyDown || kind == Kind::keyUp;
        // With left Ctrl, left Alt and right Shift held, D arrives as `macD` with control, option
        // and shift.
        decision =
            gate_.decide(kind, isKey ? code : 0, modifiersOf(heldModifiers_), event.repeat, false, blocking_);
        if (decision == LocalInputGate::Decision::endSession) {
            // The person at the machine has the keyboard back at once.
            if (blocking_) devices_->setGrabbed(false);
            // Cleared along with the grab, so a later `setBlocking(true)` counts as a change and
            // grabs again.
            blocking_ = false;
            call = onKeyAtMac_;
        }
    }
    // Called from a copy once the lock is released, so the callback can itself call `setBlocking`
    // or `blocking` without deadlocking.
    if (call) call();
    return decision;
}

} // namespace quorvane::host
