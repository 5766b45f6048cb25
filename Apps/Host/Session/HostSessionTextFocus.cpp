// The host state a device is told: the lock, the text field in focus with its caret, and password prompts.

#include "Host/Session/HostSession.hpp"

#include "QuorvaneKit/Desktop/DisplaySizing.hpp"

namespace quorvane::host {

// On the session queue, at stream start: one watcher, when this host may post input at all.
void HostSession::startTextFocus() {
    if (textFocus_ || !inputPossible() || !s_.makeTextFocus) return;
    auto watcher = s_.makeTextFocus();
    if (!watcher) return;
    const auto weak = weak_from_this();
    // The three values are stored and reported in one task on the session's queue, so a report
    // never mixes the focus of one change with the caret of another.
    watcher->setOnChange([weak](bool focused, std::optional<ScreenPoint> spot, bool tapped, bool secure) {
        const auto self = weak.lock();
        if (!self) return;
        self->onQueue([focused, spot, tapped, secure](HostSession& s) {
            s.textFocused_ = focused;
            s.textSpot_ = spot;
            s.textSecure_ = secure;
            s.sendHostState(tapped);
        });
    });
    if (injector_) {
        // The injector tells the watcher what it is doing through a weak pointer, so its callback
        // does not keep a watcher alive that the session has dropped.
        std::weak_ptr<TextFocusWatcher> weakWatcher = watcher;
        injector_->setOnDoing([weakWatcher](const TextFocusTap::Doing& doing) {
            if (const auto w = weakWatcher.lock()) w->noted(doing);
        });
    }
    watcher->start();
    textFocus_ = std::move(watcher);
}

// On the session queue: sent every time, also when nothing changed.
void HostSession::sendHostState(bool tapped) {
    if (ended_ || !p_.channel) return;
    const bool locked = s_.lock && s_.lock->locked();
    const auto now = this->now();
    // The unlock is noticed by comparing with the last report, so the time kept is that of the
    // first report after it, not of the unlock itself.
    if (reportedLocked_ && !locked) unlockedAt_ = now;
    reportedLocked_ = locked;
    // Only a refusal counts as no control; a device held back for another reason, such as the
    // lock, is still told about focus.
    const bool control = verdict(DeviceAct::input) != DeviceVerdict::notAllowed;

    std::optional<platform::ScreenRect> bounds;
    if (s_.displayBounds) {
        if (p_.secondDisplay)
            bounds = s_.displayBounds(shownDisplay_.value_or(0));
        else if (s_.mainDisplay)
            bounds = s_.displayBounds(s_.mainDisplay().first);
    }
    // An empty area is ruled out here because the caret's place is divided by its width and height
    // below.
    const bool hasArea = bounds && bounds->width > 0 && bounds->height > 0;
    bool spotOnDisplay = false;
    if (textSpot_ && hasArea) {
        const ScreenRect area{double(bounds->x), double(bounds->y), double(bounds->width),
                              double(bounds->height)};
        // The area is grown by 1 so that a caret right on the edge still counts. The fractions
        // below can therefore fall slightly outside 0 to 1.
        spotOnDisplay = area.grown(1).contains(*textSpot_);
    }
    const bool focus = (p_.secondDisplay ? SecondDisplay::textFocused(textFocused_, locked, spotOnDisplay)
                                         : textFocused_ || locked) &&
                       control;

    HostState state;
    state.textFocused = focus;
    state.locked = locked;
    if (textFocused_ && control && !locked && hasArea && spotOnDisplay) {
        // The caret is sent as a fraction of the display, measured from the display's own corner:
        // on one that starts at 1920 and is 1920 wide, a caret at 2400 gives 480 / 1920 = 0.25.
        state.focusX = (textSpot_->x - bounds->x) / double(bounds->width);
        state.focusY = (textSpot_->y - bounds->y) / double(bounds->height);
    }
    const std::optional<std::uint64_t> sinceUnlock =
        unlockedAt_ ? std::optional<std::uint64_t>(now >= *unlockedAt_ ? now - *unlockedAt_ : 0)
                    : std::nullopt;
    if (TextFocusTap::reported(tapped, focus, locked, sinceUnlock)) state.tapped = true;
    // Stricter than the control test above: the prompt is told only when input is allowed
    // outright.
    const bool prompt =
        verdict(DeviceAct::input) == DeviceVerdict::allowed && !locked && s_.prompt && s_.prompt->showing();
    if (prompt) state.passwordPrompt = true;
    // A locked screen and a password prompt count as secure even when the field itself was not
    // reported so, but only along with focus.
    if (focus && (locked || (textFocused_ && textSecure_) || prompt)) state.secureText = true;
    p_.channel->send(ControlMessage(state));
}

} // namespace quorvane::host
