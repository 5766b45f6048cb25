/*
 * Answers a device's asks about desktop windows: which one lies under the pointer, where an app's
 * window stands, and filling windows or putting them back through the host's WindowFiller. An ask
 * takes a turn number as it arrives and then runs on the finder's queue. A later ask or the
 * session's end makes that turn stale, which stops a wait and drops a late answer. Asks about an
 * app look again on a timer until its window holds still or time runs out. The display area and
 * fill context arrive through shows() and are read by those looks, so both sit behind one lock.
 */
#include "Host/Apps/WindowFinder.hpp"

#include "QuorvaneKit/Base/Json.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quorvane::host {

namespace {
// The first `n` characters of a peer's text, quoted with escapes.
std::string quotedCut(const std::string& text, std::size_t n) {
    std::string cut;
    std::size_t count = 0;
    // Counts characters, not bytes: the lead byte gives the UTF-8 length, so the cut does not
    // split a well-formed character. "é" starts with 0xC3, so two bytes are taken while `count`
    // rises by one. A stray continuation byte counts as a character of its own.
    for (std::size_t i = 0; i < text.size() && count < n; ++count) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        // substr stops at the end of the text, so a sequence broken off there adds just the bytes
        // present; `i` then passes the size and the loop ends.
        cut += text.substr(i, len);
        i += len;
    }
    std::string out = "\"";
    for (const char ch : cut) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\')
            out += std::string("\\") + ch;
        else if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\u{{{:x}}}", c);
        else
            out += ch;
    }
    return out + "\"";
}

const char* const notBegun = "the picture has not begun";
} // namespace

// Fractions of 0.25, 0, 0.5 and 1 read "25%,0% from the top left, 50% x 100% of the display".
std::string describeFraction(const FractionRect& r) {
    return fmt::format("{:.0f}%,{:.0f}% from the top left, {:.0f}% x {:.0f}% of the display", r.x * 100,
                       r.y * 100, r.width * 100, r.height * 100);
}

// A shared_ptr must own the finder before its first ask, because ask() calls shared_from_this(),
// which throws without an owner.
std::shared_ptr<WindowFinder> WindowFinder::make(Parts parts) {
    return std::shared_ptr<WindowFinder>(new WindowFinder(std::move(parts)));
}

std::shared_ptr<SessionFeatureHandler> WindowAsksFeature::open(const std::shared_ptr<const SessionPeer>& peer,
                                                               std::uint64_t token) {
    // A copy, so that one session's verdict, sender and token stay out of the parts the next
    // session starts from.
    auto parts = parts_;
    parts.verdict = verdictOf(peer);
    parts.send = [send = sendTo(peer)](const WindowAnswer& answer) { send(ControlMessage(answer)); };
    parts.device = peer->id;
    parts.session = token;
    // A session on a second display can still ask where windows are, but its asks to fill are
    // turned down.
    parts.fills = !peer->secondDisplay;
    return WindowFinder::make(std::move(parts));
}

bool WindowFinder::take(const ControlMessage& message) {
    return takeByKind(message, [this](const WindowAsk& asked) { ask(asked); });
}

void WindowFinder::shows(const SessionView& view) {
    // The area is stored on every call, even when the return below leaves the fill context as it
    // was.
    setShown(view.area);
    if (!view.view) return setFillContext(std::nullopt);
    const auto shape = std::make_pair(view.display, *view.view);
    // The same display and view size again, with the display unmoved, ends here, so a repeated
    // view does not make the filler refill windows.
    if (!view.displayMoved && fillShape_ == shape) return;
    fillShape_ = shape;
    const WindowFiller::Context context{
        view.display, view.area, view.madeDisplay, {view.view->first, view.view->second}};
    setFillContext(context);
    // The callback holds a copy of the verdict function and not the finder, so it stays valid for
    // as long as the filler keeps it. A missing verdict counts as a refusal.
    if (p_.filler)
        p_.filler->displayChanged(p_.device, context, [verdict = p_.verdict] {
            return verdict && verdict(DeviceAct::apps) == DeviceVerdict::allowed;
        });
}

WindowFinder::WindowFinder(Parts parts) : p_(std::move(parts)) {}

// The lock covers just the copy here and in the three accessors below. Callers work on their own
// copy, so the lock is not held during a blocking call to the filler.
void WindowFinder::setShown(std::optional<ScreenRect> display) {
    std::lock_guard held(lock_);
    shown_ = display;
}

void WindowFinder::setFillContext(std::optional<WindowFiller::Context> context) {
    std::lock_guard held(lock_);
    fillContext_ = context;
}

std::optional<WindowFiller::Context> WindowFinder::fillContext() const {
    std::lock_guard held(lock_);
    return fillContext_;
}

std::optional<ScreenRect> WindowFinder::shown() const {
    std::lock_guard held(lock_);
    return shown_;
}

// Looks already queued or on a timer are not cancelled; they find their turn stale when they run
// and stop without answering. Windows are not put back from here.
void WindowFinder::end() {
    turns_.end();
    setShown(std::nullopt);
}

void WindowFinder::log(const std::string& line) const {
    if (p_.log) p_.log(line);
}

void WindowFinder::answer(const WindowAnswer& a) const {
    if (p_.send) p_.send(a);
}

// `began` must come from the same queue's now(), or the difference means nothing.
double WindowFinder::msSince(platform::Duration began) const {
    return std::chrono::duration<double, std::milli>(p_.queue->now() - began).count();
}

// Gives the reason for the log, or nothing when the act is allowed. Without a verdict function
// everything is refused. Callers ask again at each step, since the computer may be locked or the
// permission withdrawn during a wait.
std::optional<std::string> WindowFinder::refusal(DeviceAct act) const {
    switch (p_.verdict ? p_.verdict(act) : DeviceVerdict::notAllowed) {
    case DeviceVerdict::allowed:
        return std::nullopt;
    case DeviceVerdict::notAllowed:
        return std::string(act == DeviceAct::apps ? "this device may not control this computer"
                                                  : "this device may not be told");
    case DeviceVerdict::locked:
        return std::string("this computer is locked");
    case DeviceVerdict::switchedOff:
        return std::string("switched off");
    }
    return std::nullopt;
}

void WindowFinder::ask(const WindowAsk& ask) {
    // The turn is taken here and not on the queue, so a new ask makes older ones stale even while
    // one of them is still running there.
    const auto turn = turns_.arrived();
    const auto target = ask.target();
    const auto seq = ask.seq;
    auto self = shared_from_this();
    if (target && std::holds_alternative<WindowAsk::PutBack>(*target)) {
        // Putting back is done even if a newer ask has arrived; just the reply depends on the
        // turn. putBack blocks until the filler is done, so this queue must not be the filler's
        // own.
        p_.queue->async([self, seq, turn] {
            const int n = self->p_.filler ? self->p_.filler->putBack(self->p_.device, "the device asked") : 0;
            if (self->turns_.isLatest(turn)) self->answer(WindowAnswer(seq, n > 0));
        });
        return;
    }
    p_.queue->async([self, seq, turn, target, which = ask.which] {
        if (!self->turns_.isLatest(turn)) return;
        if (!target) {
            self->log("window: an ask of a kind this host does not know (" + quotedCut(which, 24) +
                      "): not found");
            return self->answer(WindowAnswer::notFound(seq));
        }
        // PutBack was handled above and has no branch here.
        std::visit(
            [&](const auto& t) {
                using T = std::decay_t<decltype(t)>;
                if constexpr (std::is_same_v<T, WindowAsk::UnderPointer>)
                    self->lookUnderPointer(seq, turn);
                else if constexpr (std::is_same_v<T, WindowAsk::FillUnderPointer>)
                    self->toggleUnderPointer(seq, turn);
                else if constexpr (std::is_same_v<T, WindowAsk::FrontOfApp>)
                    self->startWaiting(t.app, seq, turn, false);
                else if constexpr (std::is_same_v<T, WindowAsk::Fill>)
                    self->startWaiting(t.app, seq, turn, true);
            },
            *target);
    });
}

// The topmost app window that holds the point; the X screen has no desktop window in the manager's list, so
// a point on no window is on the desktop or a panel.
WindowFinder::UnderPointer WindowFinder::windowUnderPointer(const ScreenRect& display) const {
    // An unknown pointer becomes -1,-1, which is outside a display whose corner lies at 0,0 or
    // further right and down, so it is reported as not on the display.
    const auto at = p_.windows->pointer();
    const ScreenPoint pointer = at ? ScreenPoint{double(at->first), double(at->second)} : ScreenPoint{-1, -1};
    if (!display.contains(pointer))
        return {std::nullopt, std::nullopt, "the pointer is not on the display shown"};
    const auto all = p_.windows->windows();
    if (!all) return {std::nullopt, std::nullopt, "nothing answered there"};
    // The first window holding the point decides, so the list must run from the top down. The
    // host's own window, or one without a usable fraction, ends the search instead of letting a
    // window hidden beneath it be picked.
    for (const auto& w : *all) {
        if (w.minimized) continue;
        const auto frame = WindowFiller::frameOf(w);
        if (!frame || !frame->contains(pointer)) continue;
        if (p_.ownPid != 0 && w.pid == p_.ownPid)
            return {std::nullopt, std::nullopt, "Quorvane Host's own window"};
        const auto fraction = WindowPick::underPointer(frame, pointer, display);
        if (!fraction)
            return {std::nullopt, std::nullopt, "a window too small, or that did not say where it is"};
        return {w.id, fraction, ""};
    }
    return {std::nullopt, std::nullopt, "the desktop or a panel"};
}

void WindowFinder::lookUnderPointer(std::uint32_t seq, std::int64_t turn) {
    const auto began = p_.queue->now();
    if (const auto r = refusal(DeviceAct::windowFrame)) {
        log("window under the pointer: not looked for: " + *r);
        return answer(WindowAnswer::notFound(seq));
    }
    const auto display = shown();
    if (!display) {
        log(std::string("window under the pointer: not looked for: ") + notBegun);
        return answer(WindowAnswer::notFound(seq));
    }
    const auto found = windowUnderPointer(*display);
    const auto ms = std::int64_t(msSince(began));
    if (found.frame)
        log(fmt::format("window under the pointer: {} ({} ms)", describeFraction(*found.frame), ms));
    else
        log(fmt::format("window under the pointer: none, {} ({} ms)", found.reason, ms));
    // The look is logged in any case, but a device that has since asked something else gets no
    // reply to this one.
    if (turns_.isLatest(turn)) answer(WindowAnswer(seq, found.frame.has_value(), found.frame));
}

void WindowFinder::toggleUnderPointer(std::uint32_t seq, std::int64_t turn) {
    const auto began = p_.queue->now();
    const std::string label = "window fill at the pointer: ";
    // Two permissions count here: windowFrame to look at all, and apps, further down, to change
    // the window. With the first alone the device still learns the frame, with the state `left`.
    if (const auto r = refusal(DeviceAct::windowFrame)) {
        log(label + "not looked for: " + *r);
        return answer(WindowAnswer::notFound(seq));
    }
    const auto display = shown();
    if (!display) {
        log(label + "not looked for: " + notBegun);
        return answer(WindowAnswer::notFound(seq));
    }
    const auto found = windowUnderPointer(*display);
    if (!found.window || !found.frame) {
        log(fmt::format("{}no window, {} ({} ms)", label, found.reason, std::int64_t(msSince(began))));
        if (turns_.isLatest(turn)) answer(WindowAnswer::notFound(seq));
        return;
    }
    std::optional<std::string> reason = refusal(DeviceAct::apps);
    if (!reason && !p_.fills) reason = "nothing is filled on a second display";
    // Checked right before the window would be changed, so that a stale ask does not toggle it.
    // When a reason is already set nothing will change, and the turn is checked at the reply
    // instead.
    if (!reason && !turns_.isLatest(turn)) {
        log(label + "not done: a newer ask, or the session ended");
        return;
    }
    const auto context = fillContext();
    if (!reason && !context) reason = "nothing is filled now";
    if (!reason && p_.filler) {
        std::weak_ptr<WindowFinder> weak = weak_from_this();
        // Blocks this queue until the filler is done. The filler can use the callback to check the
        // permission again, and a finder that is gone counts as a refusal.
        const auto outcome = p_.filler->toggle(*found.window, p_.device, p_.session, *context, [weak] {
            const auto me = weak.lock();
            return me && !me->refusal(DeviceAct::apps);
        });
        if (outcome) {
            std::optional<FractionRect> frame;
            if (outcome->frame) frame = WindowPick::fraction(*outcome->frame, *display);
            // Without a new frame that can be expressed on this display, the reply carries the one
            // found before the toggle.
            if (!frame) frame = found.frame;
            log(fmt::format("{}{}, now {} ({} ms)", label, outcome->state, describeFraction(*frame),
                            std::int64_t(msSince(began))));
            if (turns_.isLatest(turn)) answer(WindowAnswer(seq, true, frame, outcome->state));
            return;
        }
    }
    log(label + describeFraction(*found.frame) + ", left as it is" +
        (reason ? ": " + *reason : std::string()));
    if (turns_.isLatest(turn)) answer(WindowAnswer(seq, true, found.frame, std::string(WindowAnswer::left)));
}

void WindowFinder::startWaiting(const std::string& app, std::uint32_t seq, std::int64_t turn, bool fill) {
    const std::string label = fill ? "window fill" : "window of an app";
    if (const auto r = refusal(fill ? DeviceAct::apps : DeviceAct::windowFrame)) {
        log(label + ": not looked for: " + *r);
        return answer(WindowAnswer::notFound(seq));
    }
    if (fill && !p_.fills) {
        log("window fill: nothing is filled on a second display");
        return answer(WindowAnswer::notFound(seq));
    }
    // An app that cannot be resolved is answered at once; waiting is for known apps whose window
    // may yet open or move.
    const auto known = p_.app ? p_.app(app) : std::nullopt;
    if (!known) {
        log(label + ": " + quotedCut(app, 64) +
            " is neither an app in the list this computer made nor one in its Dock: not found");
        return answer(WindowAnswer::notFound(seq));
    }
    wait(app, seq, turn, fill, WindowSettle{}, std::nullopt, p_.queue->now(), 0);
}

// One look, which either answers or schedules the next. `settle` and `lastFrame` travel by value
// from look to look, and `looks` counts those before this one, hence the + 1 in the logs.
void WindowFinder::wait(std::string app, std::uint32_t seq, std::int64_t turn, bool fill, WindowSettle settle,
                        std::optional<ScreenRect> lastFrame, platform::Duration started, int looks) {
    const double elapsed = msSince(started) / 1000;
    // Resolved anew at each look, so windows opened since the last one are seen.
    const auto known = p_.app ? p_.app(app) : std::nullopt;
    const std::string name = known ? known->name : app;
    const std::string label = (fill ? "window fill of " : "window of ") + name;
    if (!turns_.isLatest(turn)) {
        log(fmt::format("{}: no longer waited for ({}, after {:.1f} s)", label,
                        turns_.hasEnded() ? "the session ended" : "a newer ask", elapsed));
        return;
    }
    if (const auto r = refusal(fill ? DeviceAct::apps : DeviceAct::windowFrame)) {
        log(label + ": no longer looked for: " + *r);
        return answer(WindowAnswer::notFound(seq));
    }
    const auto display = shown();
    // Before the picture has begun there is nothing to measure against, so the look is skipped but
    // its time still counts.
    const bool blind = !display || (fill && !fillContext());
    const bool running = known && !known->windows.empty();
    if (!blind && known) {
        if (fill) {
            std::optional<std::uint32_t> window;
            std::optional<ScreenRect> frame;
            for (const auto id : known->windows) {
                const auto w = p_.windows->window(id);
                if (!w || w->minimized) continue;
                if ((frame = WindowFiller::frameOf(*w))) {
                    window = id;
                    break;
                }
            }
            // A fill needs two looks with nearly the same frame, so the second is the earliest
            // that can start one. If a look finds no usable window, `lastFrame` is emptied and the
            // comparison starts over.
            if (window && lastFrame && WindowFill::close(*frame, *lastFrame))
                return fillNow(*window, name, seq, turn, elapsed, looks + 1);
            lastFrame = frame;
        } else {
            std::optional<FractionRect> result;
            for (const auto id : known->windows) {
                const auto w = p_.windows->window(id);
                if (!w || w->minimized) continue;
                if ((result = WindowPick::appWindow(WindowFiller::frameOf(*w), *display))) break;
            }
            // Told of empty results too, so `settle` also learns of looks that found no window.
            if (const auto still = settle.look(result)) {
                log(fmt::format("window of {}: {}, after {:.1f} s and {} looks", name,
                                describeFraction(*still), elapsed, looks + 1));
                return answer(WindowAnswer(seq, true, still));
            }
        }
    }
    // No look is scheduled that would fall at or past the limit; the ask is then answered as not
    // found right away.
    if (elapsed + WindowSettle::interval < WindowSettle::limit) {
        // A weak pointer, so a pending look does not keep a finished session's finder alive.
        std::weak_ptr<WindowFinder> weak = weak_from_this();
        p_.queue->asyncAfter(std::chrono::duration_cast<platform::Duration>(
                                 std::chrono::duration<double>(WindowSettle::interval)),
                             [weak, app, seq, turn, fill, settle, lastFrame, started, looks] {
                                 if (const auto me = weak.lock())
                                     me->wait(app, seq, turn, fill, settle, lastFrame, started, looks + 1);
                             });
        return;
    }
    // The 6 s is fixed text and has to be changed together with WindowSettle::limit.
    log(fmt::format("{}: none {}within 6 s ({}, {} looks{})", label, fill ? "" : "on the display shown ",
                    running ? "running" : "not running", looks + 1,
                    blind ? ", the picture had not begun" : ""));
    answer(WindowAnswer::notFound(seq));
}

void WindowFinder::fillNow(std::uint32_t window, const std::string& name, std::uint32_t seq,
                           std::int64_t turn, double seconds, int looks) {
    const std::string label = "window fill of " + name;
    if (const auto r = refusal(DeviceAct::apps)) {
        log(label + ": not done: " + *r);
        return answer(WindowAnswer::notFound(seq));
    }
    if (!turns_.isLatest(turn)) {
        log(label + ": not done: a newer ask, or the session ended");
        return;
    }
    const auto context = fillContext();
    if (!context || !p_.filler) {
        log(label + ": not done: nothing is filled now");
        return answer(WindowAnswer::notFound(seq));
    }
    log(fmt::format("{}: its window held still after {:.1f} s and {} looks", label, seconds, looks));
    std::weak_ptr<WindowFinder> weak = weak_from_this();
    const auto outcome = p_.filler->fill(window, p_.device, p_.session, *context, [weak] {
        const auto me = weak.lock();
        return me && !me->refusal(DeviceAct::apps);
    });
    std::optional<FractionRect> frame;
    // Read after the fill, which blocks and may outlast a change of display, so the fraction
    // refers to the area shown now.
    const auto display = shown();
    if (outcome && outcome->frame && display) frame = WindowPick::fraction(*outcome->frame, *display);
    if (!turns_.isLatest(turn)) return;
    // Success means a frame that could be expressed on the display; the state is sent just with
    // such a frame.
    answer(WindowAnswer(seq, frame.has_value(), frame, frame ? std::optional(outcome->state) : std::nullopt));
}

} // namespace quorvane::host
