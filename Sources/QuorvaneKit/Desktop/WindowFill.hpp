#pragma once

// How a window is filled to a device's view, and how windows come out of full screen together: pure rules
// on frames in global screen points (origin at the top left of the main display, y growing downwards).

#include "QuorvaneKit/Desktop/WindowPick.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace quorvane {

struct ScreenSize {
    double width = 0;
    double height = 0;
    bool operator==(const ScreenSize&) const = default;
};

namespace WindowFill {
inline constexpr double tolerance = 2;   // points two frames may differ, edge by edge, and be the same
inline constexpr double enterLimit = 3;  // seconds a window is given to go into full screen
inline constexpr double leaveLimit = 2;  // seconds windows are given to come out together
inline constexpr double steadyFor = 0.5; // seconds a full-screen change must hold still
inline constexpr double askAgain = 0.8;  // seconds between two asks to one window to leave full screen
inline constexpr int goneAfter = 5;      // frameless looks in a row after which a window is gone
// Seconds by which a wait may end short of the moment it waited for (clock rounding) and still reach it.
inline constexpr double slack = 1e-6;

enum class Plan { alreadyFullScreen, coversDisplay, fullScreen, resize, cannot };

bool close(const ScreenRect& a, const ScreenRect& b);
bool stillAsSet(const std::optional<ScreenRect>& now, const ScreenRect& set);
bool looksFullScreen(const ScreenRect& window, const ScreenRect& display);
// Between bottom-left-origin and top-left-origin coordinates; the same turn brings it back.
ScreenRect topLeft(const ScreenRect& r, double primaryHeight);
// The frame a filled window gets: the whole visible frame on a display of the session's own, else the
// largest rectangle of the client's shape centred in it; brought to whole points inside `visible`.
std::optional<ScreenRect> target(const ScreenRect& visible, bool ownDisplay,
                                 const std::optional<ScreenSize>& clientShape);
// The origin that centres `size` in `frame`; none when it already fills the frame.
std::optional<ScreenPoint> centred(const ScreenSize& size, const ScreenRect& frame);
Plan plan(std::optional<bool> fullScreen, bool coversDisplay, bool fullScreenSettable, bool ownDisplay,
          bool onSessionDisplay, bool sizeSettable);
// How long before a display goes its windows start going back.
double putBackAhead(double display, int fullScreenWindows);

struct Look {
    std::optional<bool> fullScreen;
    std::optional<ScreenRect> frame;
};
struct Left {
    bool out = true;
    std::optional<ScreenRect> frame;
    bool operator==(const Left&) const = default;
};
} // namespace WindowFill

// Tells when a change into or out of full screen has held with the same frame for `steadyFor`.
struct FullScreenSettle {
    bool want = true;
    std::optional<ScreenRect> last = {};
    std::optional<double> stillSince = {};

    explicit FullScreenSettle(bool want) : want(want) {}
    bool look(std::optional<bool> fullScreen, const std::optional<ScreenRect>& frame, double at);
};

namespace WindowFill {
// Asks every window out of full screen, then looks at each until it has settled out, is gone, or `limit`
// has passed. Between looks it waits (`wait`, given the windows still watched and the most seconds to wait)
// for a change to one of them, at most until the next thing due without one: a settling frame has held for
// `steadyFor`, a window still in full screen is asked again (at most every `askAgain`), or a window that did
// not say where it is is looked at again (every `every` seconds; gone after `goneAfter` such looks).
template <class Window>
std::vector<Left> leaveTogether(const std::vector<Window>& windows, double limit, double every,
                                const std::function<void(const Window&)>& ask,
                                const std::function<Look(const Window&)>& look,
                                const std::function<double()>& now,
                                const std::function<bool(const std::vector<Window>&, double)>& wait) {
    if (windows.empty()) return {};
    for (const auto& w : windows)
        ask(w);
    const double start = now();
    struct Watch {
        std::optional<ScreenRect> frame;
        bool done = false;
        FullScreenSettle settle{false};
        std::optional<bool> state;
        int frameless = 0;
        double lastAsk = 0;
        double lastLook = 0;
    };
    std::vector<Watch> watch(windows.size());
    for (;;) {
        for (std::size_t i = 0; i < windows.size(); ++i) {
            auto& w = watch[i];
            if (w.done) continue;
            const Look seen = look(windows[i]);
            const double t = now() - start;
            w.lastLook = t;
            if (!seen.frame) {
                if (++w.frameless >= goneAfter) {
                    w.done = true;
                    w.state.reset();
                    continue;
                }
            } else {
                w.frame = seen.frame;
                w.frameless = 0;
            }
            w.state = seen.fullScreen;
            if (w.settle.look(seen.fullScreen, seen.frame, t)) {
                w.done = true;
                continue;
            }
            if (seen.fullScreen == true && t < limit && t - w.lastAsk >= askAgain - slack) {
                ask(windows[i]);
                w.lastAsk = t;
            }
        }
        std::vector<Window> open;
        double until = limit;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const auto& w = watch[i];
            if (w.done) continue;
            open.push_back(windows[i]);
            if (w.frameless > 0) until = std::min(until, w.lastLook + every);
            if (w.settle.stillSince) until = std::min(until, *w.settle.stillSince + steadyFor);
            if (w.state == true) until = std::min(until, w.lastAsk + askAgain);
        }
        const double t = now() - start;
        if (open.empty() || t >= limit - slack) break;
        // A wait that ends early without a change means no change can be heard: looking again would spin.
        if (!wait(open, std::max(until - t, 0.0)) && now() - start < until - slack) break;
    }
    std::vector<Left> out;
    for (const auto& w : watch)
        out.push_back({w.state != true, w.frame});
    return out;
}
} // namespace WindowFill

} // namespace quorvane
