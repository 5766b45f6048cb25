/*
 * Rectangle arithmetic, and the rules that turn a window's frame into the share of a display it
 * covers. underPointer() and appWindow() each decide whether the window counts, then leave
 * clipping and scaling to fraction(). frontWindow() picks a window first and hands its frame to
 * appWindow(). An empty result means there is nothing to show.
 */
#include "QuorvaneKit/Desktop/WindowPick.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

std::optional<ScreenRect> ScreenRect::intersection(const ScreenRect& o) const {
    const double left = std::max(minX(), o.minX());
    const double top = std::max(minY(), o.minY());
    const double right = std::min(maxX(), o.maxX());
    const double bottom = std::min(maxY(), o.maxY());
    // Rectangles that merely touch still meet: 0 to 10 and 10 to 20 give a part of zero width.
    if (!(right >= left && bottom >= top)) return std::nullopt;
    return ScreenRect{left, top, right - left, bottom - top};
}

ScreenRect ScreenRect::grown(double by) const {
    return {minX() - by, minY() - by, maxX() - minX() + 2 * by, maxY() - minY() + 2 * by};
}

namespace WindowPick {

bool isWindow(const std::optional<std::string>& role) {
    return role && *role == windowRole;
}

std::optional<FractionRect> fraction(const ScreenRect& window, const ScreenRect& display) {
    const bool finite = std::isfinite(display.width) && std::isfinite(display.height) &&
                        std::isfinite(display.x) && std::isfinite(display.y) && std::isfinite(window.x) &&
                        std::isfinite(window.y) && std::isfinite(window.width) &&
                        std::isfinite(window.height);
    if (!finite || !(display.width > 0 && display.height > 0)) return std::nullopt;
    // The size limit applies to the clipped part. On a display 1000 wide starting at 1000, a
    // window from 900 to 1500 shows 500 points, giving x 0 and width 0.5.
    const auto shown = window.intersection(display);
    if (!shown || shown->width < smallestSide || shown->height < smallestSide) return std::nullopt;
    return FractionRect{(shown->x - display.minX()) / display.width,
                        (shown->y - display.minY()) / display.height, shown->width / display.width,
                        shown->height / display.height};
}

std::optional<FractionRect> underPointer(const std::optional<ScreenRect>& window, ScreenPoint pointer,
                                         const ScreenRect& display) {
    // contains() leaves out the maximum edges, so the extra point lets a pointer resting on the
    // border count: for a window from 100 to 200, both 99 and 200 are accepted.
    if (!window || !display.contains(pointer) || !window->grown(1).contains(pointer)) return std::nullopt;
    return fraction(*window, display);
}

std::optional<FractionRect> appWindow(const std::optional<ScreenRect>& window, const ScreenRect& display) {
    // Going by the centre gives a window that spans two displays lying side by side to just one of
    // them.
    if (!window || !display.contains(window->centre())) return std::nullopt;
    return fraction(*window, display);
}

std::optional<FractionRect> frontWindow(const std::optional<WindowFacts>& focused,
                                        const std::optional<WindowFacts>& main,
                                        const std::vector<WindowFacts>& all, const ScreenRect& display) {
    const auto chosen = front(focused, main, all, [](const WindowFacts& f) { return f; });
    if (!chosen) return std::nullopt;
    // front() returns only facts that have a frame. If that window is off the display, no other is
    // tried.
    return appWindow(chosen->frame, display);
}

} // namespace WindowPick

} // namespace quorvane
