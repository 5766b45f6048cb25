/*
 * Reports to the client whether text can be typed, where the caret is, whether the machine is
 * locked and whether a password prompt is showing. The start of a stream, a change of focus and a
 * change of the prompt all end in send, which combines the stored focus with the lock, permission
 * and display as they are at that moment. Callbacks from the watcher and the prompt hold the
 * report weakly and hop to its queue first, since the fields have no lock of their own. After stop
 * nothing more is sent and watching does not begin again.
 */
#include "Host/Session/HostStateReport.hpp"

#include "Host/Input/PasswordPromptWatcher.hpp"
#include "Host/Input/TextFocusWatcher.hpp"
#include "Host/Server/HostServices.hpp"
#include "Host/Session/SessionInput.hpp"
#include "QuorvaneKit/Desktop/DisplaySizing.hpp"

namespace quorvane::host {

// The report has to live in a shared pointer: the callbacks get hold of it through weak_from_this,
// which would be empty for an object owned in another way.
std::shared_ptr<HostStateReport> HostStateReport::make(Parts parts) {
    return std::shared_ptr<HostStateReport>(new HostStateReport(std::move(parts)));
}

HostStateReport::HostStateReport(Parts parts)
    : peer_(std::move(parts.peer)), queue_(std::move(parts.queue)), textFocus_(std::move(parts.textFocus)),
      injector_(std::move(parts.injector)), lock_(std::move(parts.lock)), prompt_(std::move(parts.prompt)),
      environment_(std::move(parts.environment)) {}

// Taken from the queue's clock, so the unlock time and the time it is later compared with come
// from the same source.
std::uint64_t HostStateReport::now() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue_->now()).count());
}

void HostStateReport::listenToPrompt() {
    if (!prompt_) return;
    const std::weak_ptr<HostStateReport> weak = weak_from_this();
    // The object's address is the key under which stop takes the listener away again. The flag
    // passed in is ignored because send asks the prompt itself.
    prompt_->listen(this, [weak](bool) {
        if (const auto self = weak.lock()) self->changed();
    });
}

// The state is read when the task runs, not when it is queued, so the report carries what holds by
// then.
void HostStateReport::changed() {
    platform::asyncWeak(*queue_, weak_from_this(), [](HostStateReport& self) { self.send(); });
}

void HostStateReport::streamBegan(std::optional<std::uint32_t> shown) {
    // Updated on each call, while the watcher below is hooked up just once; a later stream can
    // thus move to another display and keep the same watcher.
    shown_ = shown;
    if (textFocus_ && !watching_ && !stopped_) {
        const std::weak_ptr<HostStateReport> weak = weak_from_this();
        textFocus_->setOnChange(
            [weak](bool focused, std::optional<ScreenPoint> spot, bool tapped, bool secure) {
                if (const auto self = weak.lock())
                    platform::asyncWeak(*self->queue_, self, [=](HostStateReport& s) {
                        // The tap travels with its own change and is not stored, so a later report
                        // caused by the prompt does not repeat it.
                        s.focusChanged(focused, spot, tapped, secure);
                    });
            });
        if (injector_) {
            const std::weak_ptr<TextFocusWatcher> watcher = textFocus_;
            injector_->setOnDoing([watcher](const TextFocusTap::Doing& doing) {
                if (const auto w = watcher.lock()) w->noted(doing);
            });
        }
        textFocus_->start();
        watching_ = true;
    }
    // Sent at once so that the client need not wait for the first change to learn the state.
    send(false);
}

void HostStateReport::stop() {
    // Set for good: reports still queued return early in send, and a later streamBegan leaves the
    // watcher alone.
    stopped_ = true;
    if (watching_) textFocus_->stop();
    watching_ = false;
    if (prompt_) prompt_->forget(this);
}

// The values are kept because a report caused by the prompt brings none and has to reuse the last
// known focus.
void HostStateReport::focusChanged(bool focused, std::optional<ScreenPoint> spot, bool tapped, bool secure) {
    textFocused_ = focused;
    textSpot_ = spot;
    textSecure_ = secure;
    send(tapped);
}

void HostStateReport::send(bool tapped) {
    QUORVANE_DCHECK_ON(queue_);
    if (stopped_ || !peer_->channel) return;
    const bool locked = lock_ && lock_->locked();
    const auto now = this->now();
    // Set only on the step from locked to unlocked between two reports. A first report that finds
    // the machine unlocked leaves it as it was.
    if (reportedLocked_ && !locked) unlockedAt_ = now;
    reportedLocked_ = locked;
    const bool control = peer_->verdict(DeviceAct::input) != DeviceVerdict::notAllowed;

    std::optional<platform::ScreenRect> bounds;
    // With a second display the caret is measured against the one shown, or 0 when none was named;
    // otherwise against the main display, and without one there is no area and no caret place.
    if (peer_->secondDisplay)
        bounds = environment_->displayBounds(shown_.value_or(0));
    else if (const auto main = environment_->mainDisplay())
        bounds = environment_->displayBounds(main->first);
    const bool hasArea = bounds && bounds->width > 0 && bounds->height > 0;
    bool spotOnDisplay = false;
    if (textSpot_ && hasArea) {
        const ScreenRect area{double(bounds->x), double(bounds->y), double(bounds->width),
                              double(bounds->height)};
        spotOnDisplay = area.grown(1).contains(*textSpot_);
    }
    // Away from a second display a locked machine counts as focused even without a text field. A
    // device refused input is told of no focus in either case.
    const bool focus = (peer_->secondDisplay ? SecondDisplay::textFocused(textFocused_, locked, spotOnDisplay)
                                             : textFocused_ || locked) &&
                       control;

    HostState state;
    state.textFocused = focus;
    state.locked = locked;
    if (textFocused_ && control && !locked && hasArea && spotOnDisplay) {
        // Height and width are scaled separately: on a display of 2000 by 1000 at the origin, a
        // caret at 500, 250 gives 0.25 for both.
        state.focusX = (textSpot_->x - bounds->x) / double(bounds->width);
        state.focusY = (textSpot_->y - bounds->y) / double(bounds->height);
    }
    const std::optional<std::uint64_t> sinceUnlock =
        unlockedAt_ ? std::optional<std::uint64_t>(now >= *unlockedAt_ ? now - *unlockedAt_ : 0)
                    : std::nullopt;
    if (TextFocusTap::reported(tapped, focus, locked, sinceUnlock)) state.tapped = true;
    const bool prompt = peer_->verdict(DeviceAct::input) == DeviceVerdict::allowed && !locked && prompt_ &&
                        prompt_->showing();
    if (prompt) state.passwordPrompt = true;
    if (focus && (locked || (textFocused_ && textSecure_) || prompt)) state.secureText = true;
    peer_->send(ControlMessage(state));
}

} // namespace quorvane::host
