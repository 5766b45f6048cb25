/*
 * Fills the session's display with a window, by full screen or by size, and later puts the window
 * back where it was. A table remembers each filled window's owner and original frame, and the
 * window is read again before every step, since its user or app may have moved it. Work runs on
 * one queue: fill, toggle, putBack and sessionTakesDisplay make the caller wait, the others post a
 * task. Around a display change, displayWillChange() must come first, while the old frames can
 * still be read, and displayChanged() after it. An ended session's windows may wait out a grace
 * time, which a new session of the same device cancels.
 */
#include "Host/Apps/WindowFiller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace quorvane::host {

namespace {
const char* const notNow = "this device may not now (control, or this computer is locked)";
const char* const quitting = "Quorvane Host is quitting";

// Position and size are rounded separately to whole pixels, and a negative size is taken by its
// amount, as the platform's rectangle holds integers.
platform::HostRect hostRect(const ScreenRect& r) {
    return {int(std::lround(r.minX())), int(std::lround(r.minY())), int(std::lround(std::abs(r.width))),
            int(std::lround(std::abs(r.height)))};
}

// Placing a window waits for the manager at most this long in all, and takes a frame that has had no change
// for `placeQuiet` as where the manager left it.
constexpr double placeLimit = 0.5;
constexpr double placeQuiet = 0.1;
// How often a window in the way of leaving full screen that does not say where it is is looked at again.
constexpr double lookAgain = 0.1;

// Negative times become zero, which matters for a grace time shorter than the head start taken
// from it.
platform::Duration seconds(double s) {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(std::max(s, 0.0)));
}
} // namespace

// Cuts fractions off rather than rounding, so 10.9 is logged as 10.
std::string fmtFrame(const std::optional<ScreenRect>& frame) {
    if (!frame) return "none";
    return fmt::format("{},{} {}x{}", std::int64_t(frame->x), std::int64_t(frame->y),
                       std::int64_t(frame->width), std::int64_t(frame->height));
}

// Adds the window manager's borders to the window's own area. A window at 100,130 of 800x600 with
// borders of 5 left, 30 top, 5 right and 5 bottom gives 95,100 810x635. A window without a size
// has no frame.
std::optional<ScreenRect> WindowFiller::frameOf(const platform::HostWindow& w) {
    if (w.width <= 0 || w.height <= 0) return std::nullopt;
    return ScreenRect{double(w.x - w.frameLeft), double(w.y - w.frameTop),
                      double(w.width + w.frameLeft + w.frameRight),
                      double(w.height + w.frameTop + w.frameBottom)};
}

std::shared_ptr<WindowFiller> WindowFiller::make(Parts parts) {
    if (!parts.now)
        parts.now = [] {
            // A steady clock, so that a change of the computer's time cannot stretch or cut the
            // waits measured with it.
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    return std::shared_ptr<WindowFiller>(new WindowFiller(std::move(parts)));
}

WindowFiller::WindowFiller(Parts parts) : p_(std::move(parts)) {}

void WindowFiller::log(const std::string& line) const {
    if (p_.log) p_.log(line);
}

// A window that is gone gives an empty result, so callers take a missing frame to mean that it
// cannot be placed.
WindowNow WindowFiller::nowOf(std::uint32_t window) const {
    const auto w = p_.windows->window(window);
    if (!w) return {};
    return {frameOf(*w), w->fullScreen};
}

// --- Life of sessions
// ---------------------------------------------------------------------------------------

void WindowFiller::sessionBegan(const std::string& device, std::uint64_t session) {
    p_.queue->async([self = shared_from_this(), device, session] {
        self->sessions_.began(device, session);
        // The device is back within its grace time: its windows stay filled, and the put-back that
        // was waiting is dropped.
        if (const auto it = self->pendingEnd_.find(device); it != self->pendingEnd_.end()) {
            it->second.cancel();
            self->pendingEnd_.erase(it);
        }
    });
}

void WindowFiller::sessionEnded(const std::string& device, std::uint64_t session, double grace,
                                std::function<void()> then) {
    p_.queue->async([self = shared_from_this(), device, session, grace, then = std::move(then)] {
        if (self->sessions_.ended(device, session)) {
            if (const auto it = self->pendingEnd_.find(device); it != self->pendingEnd_.end()) {
                it->second.cancel();
                self->pendingEnd_.erase(it);
            }
            // Read here only to see whether there is anything to do and how far ahead to start.
            // The work reads the table again when it runs, as windows may have been released by
            // then.
            const auto windows = self->table_.windows(device);
            if (!windows.empty()) {
                std::weak_ptr<WindowFiller> weak = self;
                auto work = [weak, device] {
                    auto me = weak.lock();
                    if (!me) return;
                    // Dropped first, so that no handle of a timer that has already fired stays in
                    // the map.
                    me->pendingEnd_.erase(device);
                    const int n = me->putBackAll(me->table_.windows(device), "the session is over");
                    me->log(fmt::format("window fill: the session is over: {} window(s) put back", n));
                };
                if (grace <= 0) {
                    work();
                } else {
                    // Starts before the grace time is up, as windows take time to leave full
                    // screen. With a grace of 10 s and 3 s ahead the timer is set for 7 s; if the
                    // head start is longer than the grace, it is due at once.
                    const double ahead = WindowFill::putBackAhead(2, self->table_.fullScreenCount(windows));
                    self->pendingEnd_[device] = self->p_.queue->asyncAfter(seconds(grace - ahead), work);
                }
            }
        }
        // Called whether or not the session was the one to end. Without a grace time the windows
        // have been put back by now; with one, this comes before they are.
        if (then) then();
    });
}

void WindowFiller::sessionTakesDisplay(const std::string& device, std::uint64_t session, bool secondDisplay) {
    // Makes the caller wait, so that the windows which must yield have been handled before it goes
    // on to change the display. The lambda may hold the arguments by reference for the same
    // reason.
    p_.queue->sync([&] {
        if (!sessions_.takesDisplay(device, session)) {
            log("window fill: a session that is over or replaced was to take the display; nothing put back");
            return;
        }
        const auto yielded = table_.yielded(device, secondDisplay);
        for (const auto& key : yielded) {
            const auto entry = table_.entry(key);
            if (!entry || entry->owner == device) continue;
            // This owner's windows are put back just below, so its own delayed put-back is no
            // longer needed. The timer of the device taking the display is left alone by the check
            // above.
            if (const auto it = pendingEnd_.find(entry->owner); it != pendingEnd_.end()) {
                it->second.cancel();
                pendingEnd_.erase(it);
            }
        }
        if (!yielded.empty()) {
            const std::string why =
                secondDisplay ? "a second display is starting" : "another device's session is starting";
            const int n = putBackAll(yielded, why);
            log(fmt::format("window fill: {}: {} of {} window(s) put back", why, n, yielded.size()));
        }
        if (!secondDisplay)
            table_.displayWillChange(device, [this](const std::uint32_t& k) { return nowOf(k).frame; });
    });
}

void WindowFiller::displayWillChange(const std::string& device, std::function<void()> then) {
    p_.queue->async([self = shared_from_this(), device, then = std::move(then)] {
        // The table gets each window's frame from before the change; the caller's continuation,
        // run afterwards, is the place from which the display can change.
        self->table_.displayWillChange(device, [&](const std::uint32_t& k) { return self->nowOf(k).frame; });
        if (then) then();
    });
}

void WindowFiller::displayChanged(const std::string& device, Context context, Allowed allowed) {
    p_.queue->async([self = shared_from_this(), device, context, allowed = std::move(allowed)] {
        const auto was = self->shown_.find(device);
        // The bounds given at the device's last change. The first call has none, so it moves no
        // stray windows. Later, windows are brought inside when part of the old bounds is lost:
        // going from 1920x1080 to 1280x720 does this, the way back does not.
        const std::optional<ScreenRect> before =
            was != self->shown_.end() ? std::optional(was->second) : std::nullopt;
        self->shown_[device] = context.bounds;
        const auto due =
            self->table_.dueForRefill(device, [&](const std::uint32_t& k) { return self->nowOf(k).frame; });
        std::vector<std::uint32_t> refilled;
        // The device may have lost permission since it filled these windows. Without a callback
        // there is no such check.
        if (!due.empty() && allowed && !allowed()) {
            self->log(fmt::format("window fill: the display changed: {} window(s) not filled again: {}",
                                  due.size(), notNow));
        } else if (!due.empty()) {
            const auto visible = self->visibleFrame(context);
            const auto target = visible
                                    ? WindowFill::target(*visible, context.ownDisplay, context.clientShape)
                                    : std::nullopt;
            // With no target to aim at, the loop runs over an empty list and the windows stay as
            // they are.
            for (const auto key : target ? due : std::vector<std::uint32_t>{}) {
                const auto back = self->place(key, *target, true);
                if (back) {
                    // Records where the window really ended up, not what was asked. Refilled
                    // windows are also listed, so that bringInside() does not move them a second
                    // time.
                    self->table_.refilled(key, *back);
                    refilled.push_back(key);
                }
                self->log("window fill: the display changed: filled again to " + fmtFrame(back) + " (asked " +
                          fmtFrame(target) + ")");
            }
        }
        // Windows are kept on a display that shrank whoever may fill them: the device sees only the display.
        if (before && before->intersection(context.bounds) != std::optional(*before))
            self->bringInside(*before, context, refilled);
    });
}

std::optional<ScreenRect> WindowFiller::keptInside(const ScreenRect& frame, const ScreenRect& bounds,
                                                   const ScreenRect& visible) {
    if (frame.minX() >= bounds.minX() && frame.minY() >= bounds.minY() && frame.maxX() <= bounds.maxX() &&
        frame.maxY() <= bounds.maxY())
        return std::nullopt;
    // Cutting the size to the visible frame first keeps the upper limit of each clamp from falling
    // below the lower. With 0,30 1280x690 visible, a frame at 1000,100 of 800x600 moves to
    // 480,100: x may be at most 1280 - 800, and y at most 720 - 600 = 120, which 100 already
    // meets.
    const double width = std::min(frame.width, visible.width);
    const double height = std::min(frame.height, visible.height);
    return ScreenRect{std::clamp(frame.minX(), visible.minX(), visible.maxX() - width),
                      std::clamp(frame.minY(), visible.minY(), visible.maxY() - height), width, height};
}

// After the display shrank from `was`: the windows that lay on it (minimised and full-screen ones are the
// window manager's) and now reach past its edge.
void WindowFiller::bringInside(const ScreenRect& was, const Context& context,
                               const std::vector<std::uint32_t>& refilled) {
    const auto visible = visibleFrame(context);
    const auto all = p_.windows->windows();
    // Without a visible frame or a list of windows nothing is moved.
    if (!visible || !all) return;
    int moved = 0;
    for (const auto& w : *all) {
        const auto frame = frameOf(w);
        if (!frame || w.minimized || w.fullScreen) continue;
        const auto on = frame->intersection(was);
        // A window that merely touches the old display's edge shares no area with it, so it
        // belongs to another display and is left there.
        if (!on || on->width <= 0 || on->height <= 0) continue;
        if (std::find(refilled.begin(), refilled.end(), w.id) != refilled.end()) continue;
        const auto inside = keptInside(*frame, context.bounds, *visible);
        if (!inside) continue;
        auto at = place(w.id, *inside, false);
        // A window manager that puts the frame a border's width off where it was asked (its gravity) is
        // asked once more, that much the other way.
        if (at && keptInside(*at, context.bounds, *visible)) {
            // Mirrors the error: asked for x 480 and found at 485, the window is now asked to go
            // to 475, so the same shift of 5 lands it on 480.
            const ScreenRect again{2 * inside->x - at->x, 2 * inside->y - at->y, inside->width,
                                   inside->height};
            // If the window cannot be read after the second try, the first result stands.
            if (const auto second = place(w.id, again, false)) at = second;
        }
        log("window fill: the display shrank: a window reaching past its edge, " + fmtFrame(frame) +
            ", brought into it at " + fmtFrame(at) + " (asked " + fmtFrame(inside) + ")");
        ++moved;
    }
    if (moved > 0) log(fmt::format("window fill: the display shrank: {} window(s) brought into it", moved));
}

// --- Filling
// --------------------------------------------------------------------------------------------------

std::optional<WindowFiller::Outcome> WindowFiller::start(std::uint32_t window, const std::string& device,
                                                         std::uint64_t session, const Allowed& allowed,
                                                         const std::string& subject, ScreenRect& frame,
                                                         std::optional<bool>& fullScreen) {
    // The common checks before a fill or toggle. A returned value means stop, and both callers
    // then give their own caller none; no value means go on, with frame and fullScreen set.
    if (sessions_.quitting() || !sessions_.mayFill(device, session)) {
        log(subject + "not done: " + (sessions_.quitting() ? quitting : "the session is over"));
        return Outcome{};
    }
    if (allowed && !allowed()) {
        log(subject + "not done: " + notNow);
        return Outcome{};
    }
    const auto now = nowOf(window);
    if (!now.frame) {
        log(subject + "the window did not say where it is; left");
        return Outcome{};
    }
    frame = *now.frame;
    fullScreen = now.fullScreen;
    return std::nullopt;
}

std::optional<WindowFiller::Outcome> WindowFiller::fill(std::uint32_t window, const std::string& device,
                                                        std::uint64_t session, const Context& context,
                                                        const Allowed& allowed) {
    std::optional<Outcome> out;
    p_.queue->sync([&] {
        ScreenRect frame;
        std::optional<bool> fullScreen;
        if (start(window, device, session, allowed, "window fill: ", frame, fullScreen)) return;
        // A second fill of a window that still is as it was filled changes nothing, so its
        // recorded original stays too.
        if (const auto entry = table_.entry(window);
            entry && table_.isFilled(window, device, {frame, fullScreen})) {
            log("window fill: " + fmtFrame(frame) + " is filled already (" +
                (entry->fullScreen ? "in full screen" : "by size") + "); left as it is");
            out = Outcome{std::string(entry->fullScreen ? "fullScreen" : "resized"), frame};
            return;
        }
        out = fillOnQueue(window, frame, fullScreen, device, context, allowed);
    });
    return out;
}

std::optional<WindowFiller::Outcome> WindowFiller::toggle(std::uint32_t window, const std::string& device,
                                                          std::uint64_t session, const Context& context,
                                                          const Allowed& allowed) {
    std::optional<Outcome> out;
    p_.queue->sync([&] {
        ScreenRect frame;
        std::optional<bool> fullScreen;
        if (start(window, device, session, allowed, "window fill at the pointer: ", frame, fullScreen))
            return;
        switch (table_.toggle(window, device, {frame, fullScreen})) {
        case Table::Toggle::leaveFullScreen: {
            // Forgotten before the wait: the device has taken the window out itself, so no later
            // put-back should touch it, even if it is slow to leave.
            table_.forget(window);
            const auto left = leaveFullScreen({window});
            const bool outOf = left.front().out;
            log(std::string("window fill at the pointer: taken out of full screen at the device's ask: ") +
                (outOf ? "now " + fmtFrame(left.front().frame)
                       : fmt::format("still in full screen after {:g} s", WindowFill::leaveLimit)));
            // Reports what was reached, not what was asked: a window still in full screen after
            // the limit gives "fullScreen". Its earlier frame is used when none could be read.
            out = Outcome{outOf ? "putBack" : "fullScreen", left.front().frame ? left.front().frame : frame};
            break;
        }
        case Table::Toggle::putBack:
            putBackAll({window}, "the device's ask at the pointer");
            // Read again after the put-back, since the window may not have gone back or may have
            // closed.
            out = Outcome{"putBack", nowOf(window).frame};
            break;
        case Table::Toggle::fill:
            out = fillOnQueue(window, frame, fullScreen, device, context, allowed);
            break;
        }
    });
    return out;
}

WindowFiller::Outcome WindowFiller::fillOnQueue(std::uint32_t window, ScreenRect frame,
                                                std::optional<bool> fullScreen, const std::string& device,
                                                const Context& context, const Allowed& allowed) {
    // The X screen is one area: a window stands on the session's display when its centre is in its bounds.
    const bool onSession = context.bounds.contains(frame.centre());
    const bool covers = WindowFill::looksFullScreen(frame, context.bounds);
    const auto plan = WindowFill::plan(fullScreen, covers, true, context.ownDisplay, onSession, true);
    if (plan == WindowFill::Plan::coversDisplay) {
        log("window fill: " + fmtFrame(frame) +
            " covers its display (it does not say whether it is in full screen); left as it is");
        return {"left", frame};
    }
    // It was not filled from here, so it is not entered in the table, and no put-back will take it
    // out of full screen.
    if (plan == WindowFill::Plan::alreadyFullScreen) {
        log("window fill: " + fmtFrame(frame) +
            " is in full screen already; left as it is, and not taken out of it afterwards");
        return {"fullScreen", frame};
    }
    // The table is asked before any move, because the frame read later may already be one that the
    // filling caused.
    const ScreenRect original = table_.original(window, frame);
    // Reads the table at each call, as the first put-back may have changed it, and leaves out the
    // window being filled so that it is not put back in passing.
    auto othersResized = [&] {
        auto keys = table_.resizedWindows(device);
        std::erase(keys, window);
        return keys;
    };
    if (plan == WindowFill::Plan::fullScreen) {
        putBackAll(othersResized(), "another window was filled");
        const double began = p_.now();
        const auto [entered, at] = enterFullScreen(window);
        if (entered == Entered::entered) {
            // The frame is present here: enterFullScreen() reports entered only together with one.
            table_.filled(window, original, *at, device, true);
            log(fmt::format(
                "window fill: {} into full screen, {} after {} ms (on display {}, the session's own); "
                "comes out to {}",
                fmtFrame(frame), fmtFrame(at), std::int64_t((p_.now() - began) * 1000), context.displayID,
                fmtFrame(original)));
            return {"fullScreen", at};
        }
        if (entered == Entered::late) {
            // Recorded as in full screen, because that is the state a later put-back must undo.
            table_.filled(window, original, at.value_or(frame), device, true);
            log("window fill: " + fmtFrame(frame) +
                " went into full screen late and did not come out again when asked; recorded as in full "
                "screen");
            return {"fullScreen", at.value_or(frame)};
        }
        log(fmt::format("window fill: {} did not go into full screen within {:g} s; filled by size instead",
                        fmtFrame(frame), WindowFill::enterLimit));
        const auto now = nowOf(window).frame;
        // The attempt at full screen may have taken a while, so permission is asked again before
        // the window is moved.
        if (allowed && !allowed()) {
            log(std::string("window fill: not filled by size: ") + notNow);
            return {"left", now.value_or(frame)};
        }
        // The attempt may have shifted the window; its new frame is used for the log and as the
        // fallback, while the original stays the one taken before it.
        if (now) frame = *now;
    }
    putBackAll(othersResized(), "another window was filled");
    const auto visible = visibleFrame(context);
    const auto target =
        visible ? WindowFill::target(*visible, context.ownDisplay, context.clientShape) : std::nullopt;
    if (!target) {
        log("window fill: the display's visible frame is not known; left " + fmtFrame(frame));
        return {"left", frame};
    }
    const auto back = place(window, *target, true);
    // Recorded even when the new frame could not be read, since the window was asked to move and
    // must still be able to go back.
    table_.filled(window, original, back.value_or(frame), device, false);
    log(fmt::format("window fill: {} to {} (asked {} on display {}, {}); goes back to {}", fmtFrame(frame),
                    fmtFrame(back), fmtFrame(target), context.displayID,
                    context.ownDisplay ? "the session's own" : "this computer's own, shared",
                    fmtFrame(original)));
    return {"resized", back.value_or(frame)};
}

// The display's part of the work area (the screen less the panels); the display's bounds when the window
// manager keeps no work area.
std::optional<ScreenRect> WindowFiller::visibleFrame(const Context& context) const {
    const auto area = p_.windows->workArea();
    if (!area) return context.bounds.width > 0 ? std::optional(context.bounds) : std::nullopt;
    // On a screen of two displays, a work area of 0,30 3840x1050 and a display at 1920,0 of
    // 1920x1080 give 1920,30 1920x1050.
    return ScreenRect{double(area->x), double(area->y), double(area->width), double(area->height)}
        .intersection(context.bounds);
}

// Moves and sizes the window, waits for the manager to carry it out, and centres a window its app keeps
// smaller than the target.
std::optional<ScreenRect> WindowFiller::place(std::uint32_t window, const ScreenRect& target, bool centre) {
    p_.windows->moveResize(window, hostRect(target));
    const auto read = settleAt(window, target);
    if (!read || !centre) return read;
    // An app may limit its window's size, so centring goes by the size it really took.
    const auto origin = WindowFill::centred({read->width, read->height}, target);
    if (!origin) return read;
    const ScreenRect centred{origin->x, origin->y, read->width, read->height};
    // Already in place within the tolerance; a second move would only cost another wait.
    if (WindowFill::close(centred, *read)) return read;
    p_.windows->moveResize(window, hostRect(centred));
    const auto again = settleAt(window, centred);
    // If the window cannot be read after centring, the frame from the first move is still
    // returned.
    return again ? again : read;
}

// The manager acts a moment later: looks at the window after each change it hears of until the frame is at
// `target`, or has moved and then had no change for a while (where its app keeps it), or the time for placing
// is up.
std::optional<ScreenRect> WindowFiller::settleAt(std::uint32_t window, const ScreenRect& target) {
    // Returns none if the window goes away, at the start or during a wait; the loop runs only
    // while there is a frame, so before has one too.
    const double began = p_.now();
    auto read = nowOf(window).frame;
    const auto before = read;
    while (read && !WindowFill::close(*read, target)) {
        const double left = placeLimit - (p_.now() - began);
        if (left <= WindowFill::slack) break;
        const bool moved = !WindowFill::close(*read, *before);
        // Until the window moves, the wait may use all the time left; after that 0.1 s without a
        // change is enough. If it moves 0.2 s in and stops short of the target, the wait is the
        // lesser of 0.3 and 0.1, so it is accepted at about 0.3 s and not 0.5.
        if (!p_.windows->waitForChange({window}, moved ? std::min(left, placeQuiet) : left)) break;
        read = nowOf(window).frame;
    }
    return read;
}

std::pair<WindowFiller::Entered, std::optional<ScreenRect>>
WindowFiller::enterFullScreen(std::uint32_t window) {
    // The answer is used for the log alone: whether the window entered is judged by looking at it.
    const bool accepted = p_.windows->setFullScreen(window, true);
    const double t0 = p_.now();
    FullScreenSettle settle(true);
    // A look after each change the manager makes, and once the frame has held long enough to count as still.
    for (;;) {
        const auto now = nowOf(window);
        const double t = p_.now() - t0;
        if (settle.look(now.fullScreen, now.frame, t) && now.frame) return {Entered::entered, now.frame};
        if (t >= WindowFill::enterLimit - WindowFill::slack) break;
        double until = WindowFill::enterLimit;
        // A frame that holds still causes no further change to wake on, so the wait ends when it
        // will have been still for long enough.
        if (settle.stillSince) until = std::min(until, *settle.stillSince + WindowFill::steadyFor);
        // A wait that ends early without a change means the desktop cannot tell: no use looking again.
        if (!p_.windows->waitForChange({window}, std::max(until - t, 0.0)) &&
            p_.now() - t0 < until - WindowFill::slack)
            break;
    }
    log(fmt::format(
        "window fill: full screen asked (error {}), not there within {:g} s; asked to come out again",
        accepted ? 0 : -1, WindowFill::enterLimit));
    // Asked to come out before any fill by size, as a late entry would otherwise undo that fill.
    // If it does not come out, the caller is told that it is late and treats it as in full screen.
    const auto left = leaveFullScreen({window});
    if (left.front().out) return {Entered::notEntered, std::nullopt};
    return {Entered::late, left.front().frame};
}

std::vector<WindowFill::Left> WindowFiller::leaveFullScreen(const std::vector<std::uint32_t>& windows) {
    // The windows go in one call under one limit instead of each waiting out its own. Callers with
    // a single window take the front of the result, so they count on one result for each window.
    return WindowFill::leaveTogether<std::uint32_t>(
        windows, WindowFill::leaveLimit, lookAgain,
        [this](const std::uint32_t& w) { p_.windows->setFullScreen(w, false); },
        [this](const std::uint32_t& w) {
            const auto now = nowOf(w);
            return WindowFill::Look{now.fullScreen, now.frame};
        },
        p_.now,
        [this](const std::vector<std::uint32_t>& watched, double seconds) {
            return p_.windows->waitForChange(watched, seconds);
        });
}

// --- Putting back
// -------------------------------------------------------------------------------------------

int WindowFiller::putBackAll(const std::vector<std::uint32_t>& windows, const std::string& why) {
    int count = 0;
    std::vector<std::uint32_t> outOfFullScreen;
    for (const auto key : windows) {
        const auto now = nowOf(key);
        // The table compares the window with what it recorded. No undo means that it was changed
        // since or is gone, and it is left alone so as not to override its user.
        const auto undo = table_.undo(key, now);
        if (!undo) {
            log("window fill: not put back (" + why + "): " +
                (!now.frame               ? std::string("the window is gone")
                 : now.fullScreen == true ? std::string("put into full screen since, so left")
                                          : "moved, resized or taken out of full screen since, so left at " +
                                                fmtFrame(now.frame)));
            continue;
        }
        if (undo->kind == Table::UndoKind::leaveFullScreen) {
            // Collected and taken out after the loop, so that their waits overlap. Windows filled
            // by size are placed one after another.
            outOfFullScreen.push_back(key);
            continue;
        }
        // Not centred: the window goes back to its recorded place, even if its app takes another
        // size.
        const auto back = place(key, undo->frame, false);
        log("window fill: put back (" + why + "): " + fmtFrame(now.frame) + " to " + fmtFrame(back) +
            " (asked " + fmtFrame(undo->frame) + ")");
        ++count;
    }
    if (!outOfFullScreen.empty()) {
        const double began = p_.now();
        const auto left = leaveFullScreen(outOfFullScreen);
        const auto ms = std::int64_t((p_.now() - began) * 1000);
        for (const auto& l : left) {
            auto line = fmt::format("window fill: put back ({}): out of full screen, {}, within {} ms", why,
                                    fmtFrame(l.frame), ms);
            if (left.size() >= 2) line += fmt::format(" ({} together)", left.size());
            if (!l.out) line += "; NOT out yet: left to finish by itself";
            log(line);
            // A window still in full screen is not counted. One placed by size and two in full
            // screen, of which one comes out in time, give 2.
            if (l.out) ++count;
        }
    }
    return count;
}

int WindowFiller::putBack(const std::string& device, const std::string& why) {
    int n = 0;
    // Waits for the queue, so the windows have been dealt with when this returns.
    p_.queue->sync([&] { n = putBackAll(table_.windows(device), why); });
    return n;
}

void WindowFiller::putBackEnded(std::function<void()> then) {
    p_.queue->async([self = shared_from_this(), then = std::move(then)] {
        std::vector<std::uint32_t> windows;
        // A copy, because the map is emptied before the windows are put back. Only devices in
        // their grace time are in it, so windows of running sessions stay filled.
        const auto pending = self->pendingEnd_;
        for (const auto& [device, timer] : pending) {
            timer.cancel();
            for (const auto k : self->table_.windows(device))
                windows.push_back(k);
        }
        self->pendingEnd_.clear();
        if (!pending.empty()) {
            const std::string why = "the display is being restored now";
            const int n = self->putBackAll(windows, why);
            self->log(fmt::format("window fill: {}: {} of {} window(s) put back", why, n, windows.size()));
        }
        // Called even when nothing was waiting, so the caller can always go on from here.
        if (then) then();
    });
}

void WindowFiller::putBackEverything(double timeout) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the task, which may still be running after the wait below has given up and this
    // call has returned.
    const auto done = std::make_shared<Done>();
    p_.queue->async([self = shared_from_this(), done] {
        // Set first: tasks already queued behind this one then find quitting() and fill nothing
        // more.
        self->sessions_.quit();
        const auto all = self->table_.allWindows();
        if (!all.empty()) {
            const int n = self->putBackAll(all, quitting);
            self->log(fmt::format("window fill: quitting: {} of {} window(s) put back", n, all.size()));
        }
        // The flag is set under the mutex so that the waiting side cannot miss it between its
        // check and its sleep.
        std::lock_guard held(done->m);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock held(done->m);
    // The predicate covers a task that finished before the wait began, and wake-ups without cause.
    // On a timeout the task is not cancelled; only the waiting ends.
    if (!done->cv.wait_for(held, std::chrono::duration<double>(timeout), [&] { return done->done; }))
        log(fmt::format("window fill: quitting: putting windows back took longer than {:.1f} s; left",
                        timeout));
}

} // namespace quorvane::host
