/*
 * Works out where a window should go to fill a view, which way to get it there, and whether a
 * frame is the one expected. close() is the shared test of sameness, used for frames that were
 * set, for full screen and for settling. FullScreenSettle is the one part with state: it is fed
 * successive looks and answers true once the wanted state has held still.
 */
#include "QuorvaneKit/Desktop/WindowFill.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace WindowFill {

// Sizes are compared without sign because minX() and minY() already allow for negative ones.
bool close(const ScreenRect& a, const ScreenRect& b) {
    const auto near = [](double x, double y) { return std::abs(x - y) <= tolerance; };
    return near(a.minX(), b.minX()) && near(a.minY(), b.minY()) && near(std::abs(a.width), std::abs(b.width)) &&
           near(std::abs(a.height), std::abs(b.height));
}

bool stillAsSet(const std::optional<ScreenRect>& now, const ScreenRect& set) {
    return now && close(*now, set);
}

bool looksFullScreen(const ScreenRect& window, const ScreenRect& display) {
    // Without the width check, an empty window could match an empty display.
    return display.width > 0 && close(window, display);
}

ScreenRect topLeft(const ScreenRect& r, double primaryHeight) {
    // With a primary height of 1000, a rectangle at y 100 and 200 high moves to 700, and the same
    // turn gives 100 again.
    return {r.minX(), primaryHeight - r.maxY(), std::abs(r.width), std::abs(r.height)};
}

namespace {
// Rounds inwards so the result never sticks out of `outer`: 10.4 to 110.4 becomes 11 to 110, 99
// wide.
ScreenRect wholePoints(const ScreenRect& r, const ScreenRect& outer) {
    const double x = std::max(std::ceil(r.minX()), std::ceil(outer.minX()));
    const double y = std::max(std::ceil(r.minY()), std::ceil(outer.minY()));
    const double w = std::min(std::floor(outer.maxX()), std::floor(r.maxX())) - x;
    const double h = std::min(std::floor(outer.maxY()), std::floor(r.maxY())) - y;
    return {x, y, std::max(w, 0.0), std::max(h, 0.0)};
}
} // namespace

std::optional<ScreenRect> target(const ScreenRect& visible, bool ownDisplay,
                                 const std::optional<ScreenSize>& clientShape) {
    if (!std::isfinite(visible.x) || !std::isfinite(visible.y) || !std::isfinite(visible.width) ||
        !std::isfinite(visible.height) || visible.width < 1 || visible.height < 1)
        return std::nullopt;
    if (ownDisplay) return wholePoints(visible, visible);
    if (!clientShape || !std::isfinite(clientShape->width) || !std::isfinite(clientShape->height) ||
        clientShape->width <= 0 || clientShape->height <= 0)
        return std::nullopt;
    // Only the ratio of the client's shape matters: 400 by 300 in 1600 by 900 scales by 3 to 1200
    // by 900.
    const double s = std::min(visible.width / clientShape->width, visible.height / clientShape->height);
    const double w = s * clientShape->width, h = s * clientShape->height;
    const auto mid = visible.centre();
    return wholePoints({mid.x - w / 2, mid.y - h / 2, w, h}, visible);
}

std::optional<ScreenPoint> centred(const ScreenSize& size, const ScreenRect& frame) {
    if (size.width >= frame.width - tolerance && size.height >= frame.height - tolerance) return std::nullopt;
    // A size too large one way is held at the frame's minimum edge there, keeping its top left
    // corner in view.
    const auto mid = frame.centre();
    return ScreenPoint{std::max(frame.minX(), std::floor(mid.x - size.width / 2)),
                       std::max(frame.minY(), std::floor(mid.y - size.height / 2))};
}

Plan plan(std::optional<bool> fullScreen, bool coversDisplay, bool fullScreenSettable, bool ownDisplay,
          bool onSessionDisplay, bool sizeSettable) {
    // Covering the display decides only when the full-screen state is unknown; a known false goes
    // on to the choices below.
    if (!fullScreen && coversDisplay) return Plan::coversDisplay;
    if (fullScreen == true) return Plan::alreadyFullScreen;
    if (fullScreenSettable && ownDisplay && onSessionDisplay) return Plan::fullScreen;
    if (sizeSettable) return Plan::resize;
    return Plan::cannot;
}

double putBackAhead(double display, int fullScreenWindows) {
    // The extra is added once, however many windows are in full screen.
    return fullScreenWindows > 0 ? display + 2 : display;
}

} // namespace WindowFill

bool FullScreenSettle::look(std::optional<bool> fullScreen, const std::optional<ScreenRect>& frame, double at) {
    if (!fullScreen || *fullScreen != want || !frame) {
        last.reset();
        stillSince.reset();
        return false;
    }
    if (last && stillSince && WindowFill::close(*frame, *last))
        return at - *stillSince >= WindowFill::steadyFor - WindowFill::slack;
    // `last` stays the first frame of the still period, so slow drift adds up: moving 1 point per
    // look restarts the clock on the third.
    last = frame;
    stillSince = at;
    return false;
}

} // namespace quorvane
