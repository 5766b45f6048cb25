// Control messages of a session: what each may do, asked of the device's permissions when it arrives.

#include "Host/Session/HostSession.hpp"

#include "QuorvaneKit/Desktop/PasswordTyping.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::host {

void HostSession::dispatch(const ControlMessage& message) {
    onQueue([](HostSession& self) { self.lastHeardMicros_ = self.now(); });
    if (const auto* ping = message.as<Ping>()) {
        if (p_.channel) p_.channel->send(ControlMessage(Pong::answering(*ping, now())));
    } else if (const auto* bye = message.as<Bye>()) {
        const auto reason = bye->reason;
        onQueue([reason](HostSession& self) {
            if (reason == Bye::clientQuit) {
                self.graceOnEnd_ = 0;
                if (!self.ended_) self.leftOnPurpose_ = true;
            }
            self.finish(std::nullopt, "client left (" + reason + ")");
        });
    } else if (const auto* viewport = message.as<Viewport>()) {
        const auto v = *viewport;
        onQueue([v](HostSession& self) { self.viewportChanged(v); });
    } else if (const auto* options = message.as<ClientOptions>()) {
        const auto o = *options;
        onQueue([o](HostSession& self) { self.options(o); });
    } else if (const auto* event = message.as<InputEvent>()) {
        input(*event);
    } else if (const auto* clipboard = message.as<ClipboardContent>()) {
        const auto c = *clipboard;
        onQueue([c](HostSession& self) { self.clipboardIn(c); });
    } else if (const auto* action = message.as<HostAction>()) {
        if (!action->isLock()) return;
        if (verdict(DeviceAct::lockMac) != DeviceVerdict::allowed) {
            log("the client asked to lock this Mac: refused, it may not control this Mac");
            return;
        }
        log("the client asked to lock this Mac");
        if (s_.lock) s_.lock->lockForDevice();
    } else if (const auto* request = message.as<SystemActionRequest>()) {
        if (!s_.actions) return;
        if (const auto known = request->known()) {
            const auto weak = weak_from_this();
            s_.actions->perform(*known, [weak](DeviceAct act) {
                const auto self = weak.lock();
                return self ? self->verdict(act) : DeviceVerdict::notAllowed;
            });
        }
    }
    // Everything else travels on side connections or is the host's own to send: ignored.
}

void HostSession::input(const InputEvent& event) {
    if (event.is<InputEvent::GamepadGone>() || event.is<InputEvent::Gamepad>()) return gamepadInput(event);
    const auto v = verdict(DeviceAct::input);
    if (v == DeviceVerdict::notAllowed) {
        onQueue([](HostSession& self) { ++self.refusedNotAllowed_; });
        return;
    }
    // Typing the password at the lock screen is the one input a locked screen takes, when the device may
    // control this machine apart from the lock and the watcher agrees it is locked.
    const bool lockScreenTyping =
        event.is<InputEvent::LockScreenText>() && s_.lock && s_.permissions &&
        LockScreenPassword::hostTypes(s_.permissions->verdict(DeviceAct::input, p_.peerID, false),
                                      s_.lock->read(), s_.lock->locked());
    if (v != DeviceVerdict::allowed && !lockScreenTyping) {
        onQueue([](HostSession& self) { ++self.refusedWhileLocked_; });
        return;
    }
    if (!inputPossible()) return;
    if (s_.power) s_.power->clientInput();
    if (injector_) injector_->handle(event);
    if (event.is<InputEvent::Button>() || event.is<InputEvent::Key>() || event.is<InputEvent::Text>() ||
        event.is<InputEvent::Character>() || event.is<InputEvent::LockScreenText>() ||
        event.is<InputEvent::PasswordPromptText>())
        onQueue([](HostSession& self) { self.lastActionMicros_ = self.now(); });
    // A click may have moved the keyboard focus.
    if (const auto* button = event.as<InputEvent::Button>(); button && !button->down)
        onQueue([](HostSession& self) {
            if (self.textFocus_) self.textFocus_->checkSoon();
        });
}

void HostSession::gamepadInput(const InputEvent& event) {
    // Without virtual pads on this host, pad input is ignored.
    if (!gamepads_) return;
    if (const auto* gone = event.as<InputEvent::GamepadGone>()) return gamepads_->remove(gone->pad);
    const auto* pad = event.as<InputEvent::Gamepad>();
    if (!pad) return;
    std::weak_ptr<HostSession> weak = weak_from_this();
    // Asked on the pads' queue for every state, so a permission or lock change takes effect at once.
    gamepads_->update(pad->state, [weak] {
        const auto self = weak.lock();
        return self && self->gamepadAllowed();
    });
}

bool HostSession::gamepadAllowed() {
    // The watcher's last report, or when it says unlocked, the lock as it is now.
    const bool locked = s_.lock && (s_.lock->locked() || s_.lock->read());
    const auto v = s_.permissions ? s_.permissions->verdict(DeviceAct::gameController, p_.peerID, locked)
                                  : DeviceVerdict::allowed;
    if (v == DeviceVerdict::allowed) {
        if (s_.power) s_.power->clientInput();
        return true;
    }
    if (v == DeviceVerdict::notAllowed)
        onQueue([](HostSession& self) { ++self.refusedNotAllowed_; });
    else
        onQueue([](HostSession& self) { ++self.refusedWhileLocked_; });
    return false;
}

void HostSession::startPointerHold() {
    if (!pointerHold_ || !injector_) {
        log("pointer lock: off (this macOS does not say whether the pointer is hidden)");
        return;
    }
    const bool clientTakesIt = p_.hello.moreCaps().contains(MoreCapabilities::pointerLock);
    std::weak_ptr<HostSession> weak = weak_from_this();
    pointerHold_->setOnChange([weak, clientTakesIt](bool held) {
        const auto self = weak.lock();
        if (!self) return;
        if (self->injector_) self->injector_->setPointerHeld(held);
        self->log(std::string(held
                                  ? "pointer lock: the app in front hides and holds the pointer: moves go as "
                                    "movement only"
                                  : "pointer lock: the app in front let the pointer go") +
                  (clientTakesIt ? ", client told" : ""));
        if (clientTakesIt && self->p_.channel) self->p_.channel->send(ControlMessage(PointerHeld{held}));
    });
    std::weak_ptr<PointerHoldWatcher> watcher = pointerHold_;
    injector_->setOnMove([watcher](bool followed) {
        if (const auto w = watcher.lock()) w->clientMoved(followed);
    });
    pointerHold_->start();
}

void HostSession::hotCorner(HotCorners::Corner corner, std::uint64_t held) {
    // A second display is the device's own desktop: this machine's corners do nothing there.
    if (!s_.actions || p_.secondDisplay) return;
    const auto action = s_.actions->action(corner, held);
    if (!action) return;
    const auto weak = weak_from_this();
    s_.actions->perform(*action, corner, held, [weak](DeviceAct act) {
        const auto self = weak.lock();
        return self ? self->verdict(act) : DeviceVerdict::notAllowed;
    });
}

void HostSession::options(const ClientOptions& o) {
    if (ended_) return;
    const auto& hello = p_.hello;
    // Cursor.
    if (!p_.secondDisplay && o.cursorInVideo != cursorInVideo_ &&
        hello.capabilities.contains(Capabilities::localCursor)) {
        cursorInVideo_ = o.cursorInVideo;
        if (cursorInVideo_)
            stopCursorTracking();
        else if (streamInfo_)
            startCursorTracking();
        if (capture_) capture_->setCursorInVideo(o.cursorInVideo);
    }
    // Sound.
    if (o.audio) {
        const bool wanted = *o.audio && !p_.secondDisplay && hello.capabilities.contains(Capabilities::audio);
        if (wanted != audioWanted_) {
            audioWanted_ = wanted;
            log(std::string("audio: client turned sound ") + (wanted ? "on" : "off"));
            if (wanted && streamInfo_) startAudio();
        }
    }
    // Paused.
    if (o.paused && *o.paused != clientPaused_) {
        clientPaused_ = *o.paused;
        log(clientPaused_ ? "the client's window is hidden: video paused, sound carries on"
                          : "the client's window is back: video resumed");
        if (capture_) {
            capture_->setPaused(clientPaused_);
            if (!clientPaused_) capture_->requestKeyframe();
        }
    }
    bool reapply = false;
    if (o.fps) {
        const int fps = int(std::clamp<std::int64_t>(*o.fps, 30, 120));
        if (fps != requestedFPS_) {
            requestedFPS_ = fps;
            log(fmt::format("the client asked for {} fps", fps));
            reapply = true;
        }
    }
    if (o.chroma444) {
        const bool want = *o.chroma444 && p_.tier == EncoderTier::hevc &&
                          hello.capabilities.contains(Capabilities::chroma444);
        if (want != want444_) {
            want444_ = want;
            reapply = true;
        }
    }
    if (o.maxBitrate && feedback_->limitTo(*o.maxBitrate) && streamInfo_) {
        streamInfo_->bitrate = feedback_->rate().bitrate();
        if (p_.channel) p_.channel->send(ControlMessage(*streamInfo_));
    }
    if (o.favourSharp) favourSharp_ = *o.favourSharp;
    if (reapply) {
        if (queuedViewport_)
            viewportChanged(*queuedViewport_);
        else if (lastViewport_)
            viewportChanged(*lastViewport_);
    }
}

} // namespace quorvane::host
