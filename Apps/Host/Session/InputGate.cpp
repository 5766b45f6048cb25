#include "Host/Session/InputGate.hpp"

#include "Host/Input/DesktopActions.hpp"
#include "Host/Input/PasswordPromptWatcher.hpp"
#include "Host/Input/PointerHoldWatcher.hpp"
#include "Host/Input/PowerKeeper.hpp"
#include "Host/Input/VirtualGamepads.hpp"
#include "Host/Server/HostPreferences.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Desktop/PasswordTyping.hpp"

#include <fmt/format.h>

namespace quorvane::host {

std::shared_ptr<InputGate> InputGate::make(Parts parts) {
    return std::shared_ptr<InputGate>(new InputGate(std::move(parts)));
}

InputGate::InputGate(Parts parts)
    : peer_(std::move(parts.peer)), queue_(std::move(parts.queue)), injector_(std::move(parts.injector)),
      gamepads_(std::move(parts.gamepads)), pointerHold_(std::move(parts.pointerHold)),
      lock_(std::move(parts.lock)), power_(std::move(parts.power)), actions_(std::move(parts.actions)),
      prompt_(std::move(parts.prompt)), preferences_(std::move(parts.preferences)),
      inputPossible_(parts.inputPossible), afterClick_(std::move(parts.afterClick)) {}

InputGate::~InputGate() {
    refusalLine_.cancel();
    // A session dropped without its end still lets go of its pads.
    if (gamepads_) gamepads_->removeAll(false);
}

std::uint64_t InputGate::now() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue_->now()).count());
}

void InputGate::start() {
    const std::weak_ptr<InputGate> weak = weak_from_this();
    if (injector_) {
        // A repeat tick and each keystroke of a typed password ask again whether the device may still give
        // input here; once the gate is gone it may not.
        injector_->setStillAllowed([weak] {
            const auto self = weak.lock();
            return self && self->peer_->verdict(DeviceAct::input) == DeviceVerdict::allowed;
        });
        const auto prefs = preferences_;
        const auto prompt = prompt_;
        injector_->setTypingChecks([prefs] { return prefs && prefs->remoteUnlock(); },
                                   [prompt] { return prompt && prompt->readNow(); });
    }
    if (!pointerHold_ || !injector_) {
        peer_->say("pointer lock: off (this desktop does not say whether the pointer is hidden)");
    } else {
        const bool clientTakesIt = peer_->hello.moreCaps().contains(MoreCapabilities::pointerLock);
        // On the watcher's queue: the injector and the channel take it from there.
        pointerHold_->setOnChange([weak, clientTakesIt](bool held) {
            const auto self = weak.lock();
            if (!self) return;
            const auto& p = self->peer_;
            self->injector_->setPointerHeld(held);
            p->say(
                std::string(held ? "pointer lock: the app in front hides and holds the pointer: moves go as "
                                   "movement only"
                                 : "pointer lock: the app in front let the pointer go") +
                (clientTakesIt ? ", client told" : ""));
            if (clientTakesIt) p->send(ControlMessage(PointerHeld{held}));
        });
        const std::weak_ptr<PointerHoldWatcher> watcher = pointerHold_;
        injector_->setOnMove([watcher](bool followed) {
            if (const auto w = watcher.lock()) w->clientMoved(followed);
        });
        pointerHold_->start();
    }
    refusalLine_ = queue_->repeating(platform::seconds(refusalLineSeconds), [weak] {
        if (const auto self = weak.lock()) self->sayRefusals();
    });
}

void InputGate::takeHotCorners(bool on) {
    if (on == hotCornersOn_.exchange(on)) return;
    peer_->say(std::string("hot corners: ") + (on ? "on" : "off") + ", as the client asks" +
               (on && peer_->secondDisplay ? " (none on a second display)" : ""));
    if (!injector_) return;
    if (!on) return injector_->setOnHotCorner(nullptr);
    const std::weak_ptr<InputGate> weak = weak_from_this();
    injector_->setOnHotCorner([weak](HotCorners::Corner corner, std::uint64_t held) {
        if (const auto self = weak.lock()) self->hotCorner(corner, held);
    });
}

void InputGate::close() {
    refusalLine_.cancel();
    if (injector_) injector_->releaseAll(true);
    if (gamepads_) gamepads_->removeAll(false);
    if (injector_) injector_->setOnMove(nullptr);
    if (pointerHold_) {
        const auto peer = peer_;
        pointerHold_->stop([peer] { peer->say("pointer lock: let go (the session ended)"); });
    }
}

// MARK: input

void InputGate::handle(const InputEvent& event) {
    QUORVANE_DCHECK_ON(queue_);
    if (event.is<InputEvent::GamepadGone>() || event.is<InputEvent::Gamepad>()) return gamepadInput(event);
    const auto v = peer_->verdict(DeviceAct::input);
    if (v == DeviceVerdict::notAllowed) return refused(v);
    // Typing the password at the lock screen is the one input a locked screen takes, when the device may
    // control this machine apart from the lock and the watcher agrees it is locked.
    const bool lockScreenTyping = event.is<InputEvent::LockScreenText>() && lock_ && peer_->permissions &&
                                  LockScreenPassword::hostTypes(peer_->verdict(DeviceAct::input, false),
                                                                lock_->read(), lock_->locked());
    if (v != DeviceVerdict::allowed && !lockScreenTyping) return refused(DeviceVerdict::locked);
    if (!inputPossible_) return;
    if (power_) power_->clientInput();
    if (injector_) injector_->handle(event);
    if (event.is<InputEvent::Button>() || event.is<InputEvent::Key>() || event.is<InputEvent::Text>() ||
        event.is<InputEvent::Character>() || event.is<InputEvent::LockScreenText>() ||
        event.is<InputEvent::PasswordPromptText>())
        lastAction_ = now();
    if (const auto* button = event.as<InputEvent::Button>(); button && !button->down && afterClick_)
        afterClick_();
}

void InputGate::heard() {
    if (injector_) injector_->heard();
}

void InputGate::refused(DeviceVerdict verdict) {
    if (verdict == DeviceVerdict::notAllowed)
        ++refusedNotAllowed_;
    else
        ++refusedWhileLocked_;
}

void InputGate::gamepadInput(const InputEvent& event) {
    // Without virtual pads on this host, pad input is ignored.
    if (!gamepads_) return;
    if (const auto* gone = event.as<InputEvent::GamepadGone>()) return gamepads_->remove(gone->pad);
    const auto* pad = event.as<InputEvent::Gamepad>();
    if (!pad) return;
    const std::weak_ptr<InputGate> weak = weak_from_this();
    // Asked on the pads' queue for every state, so a permission or lock change takes effect at once.
    gamepads_->update(pad->state, [weak] {
        const auto self = weak.lock();
        return self && self->padAllowed();
    });
}

// On the pads' queue.
bool InputGate::padAllowed() {
    // The watcher's last report, or when it says unlocked, the lock as it is now.
    const bool locked = lock_ && (lock_->locked() || lock_->read());
    const auto v = peer_->verdict(DeviceAct::gameController, locked);
    if (v == DeviceVerdict::allowed) {
        if (power_) power_->clientInput();
        return true;
    }
    platform::asyncWeak(*queue_, weak_from_this(), [v](InputGate& self) { self.refused(v); });
    return false;
}

void InputGate::sayRefusals() {
    if (refusedWhileLocked_ > 0) {
        peer_->say(
            fmt::format("input: {} events refused because this computer is locked and unlocking from a "
                        "client is switched off",
                        refusedWhileLocked_));
        refusedWhileLocked_ = 0;
    }
    if (refusedNotAllowed_ > 0) {
        peer_->say(
            fmt::format("input: {} events refused because this device may only watch", refusedNotAllowed_));
        refusedNotAllowed_ = 0;
    }
}

// MARK: actions

std::function<DeviceVerdict(DeviceAct)> InputGate::verdictForActions() {
    const std::weak_ptr<InputGate> weak = weak_from_this();
    return [weak](DeviceAct act) {
        const auto self = weak.lock();
        return self ? self->peer_->verdict(act) : DeviceVerdict::notAllowed;
    };
}

void InputGate::hostAction(const HostAction& action) {
    QUORVANE_DCHECK_ON(queue_);
    if (!action.isLock()) return;
    if (peer_->verdict(DeviceAct::lockMac) != DeviceVerdict::allowed)
        return peer_->say(
            "the client asked to lock this computer: refused, it may not control this computer");
    peer_->say("the client asked to lock this computer");
    if (lock_) lock_->lockForDevice();
}

void InputGate::systemAction(const SystemActionRequest& request) {
    QUORVANE_DCHECK_ON(queue_);
    if (!actions_) return;
    if (const auto known = request.known()) return actions_->perform(*known, verdictForActions());
    if (peer_->verdict(DeviceAct::systemAction) == DeviceVerdict::notAllowed) return;
    // A newer device may name actions this build has not heard of; a flood of them says so a few times only.
    if (unknownActionsLogged_ >= mostUnknownActionsLogged) return;
    if (++unknownActionsLogged_ == mostUnknownActionsLogged)
        return peer_->say("system action " + cutPeerText(request.action, 40) +
                          ": not known to this build, skipped (further ones are skipped without a word)");
    peer_->say("system action " + cutPeerText(request.action, 40) + ": not known to this build, skipped");
}

// On the injector's queue.
void InputGate::hotCorner(HotCorners::Corner corner, std::uint64_t held) {
    // A second display is the device's own desktop: this machine's corners do nothing there.
    if (!actions_ || peer_->secondDisplay) return;
    const auto action = actions_->action(corner, held);
    if (!action) return;
    actions_->perform(*action, corner, held, verdictForActions());
}

// MARK: from other queues

void InputGate::pointAt(std::optional<std::uint32_t> display) {
    if (injector_) injector_->pointAt(display, !peer_->secondDisplay);
}

void InputGate::lockChanged(bool locked) {
    if (locked && gamepads_) gamepads_->releaseAll();
}

void InputGate::permissionsChanged() {
    if (gamepads_ && peer_->verdict(DeviceAct::gameController) != DeviceVerdict::allowed)
        gamepads_->releaseAll();
    // Nothing the device held stays down once it may no longer control this machine; what it sends later is
    // judged as it comes.
    if (injector_ && peer_->verdict(DeviceAct::input) == DeviceVerdict::notAllowed)
        injector_->releaseAll(false);
}

void InputGate::removePadsNow() {
    if (gamepads_) gamepads_->removeAll(true);
}

} // namespace quorvane::host
