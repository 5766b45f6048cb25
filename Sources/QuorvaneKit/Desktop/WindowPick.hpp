#pragma once

#include "QuorvaneKit/Protocol/WindowAskMessages.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// A point in global screen points, origin at the top left of the main display, y growing downwards.
struct ScreenPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// A rectangle in the same coordinates. It holds the points from its minimum edges up to, but not on,
// its maximum edges.
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return width < 0 ? x + width : x; }
    double minY() const { return height < 0 ? y + height : y; }
    double maxX() const { return width < 0 ? x : x + width; }
    double maxY() const { return height < 0 ? y : y + height; }
    bool contains(ScreenPoint p) const {
        return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    ScreenPoint centre() const { return {(minX() + maxX()) / 2, (minY() + maxY()) / 2}; }
    // The common part; none when the two do not meet.
    std::optional<ScreenRect> intersection(const ScreenRect& other) const;
    ScreenRect grown(double by) const;

    bool operator==(const ScreenRect&) const = default;
};

// What is known of one window when picking.
struct WindowFacts {
    std::optional<ScreenRect> frame = {};
    bool minimized = false;
    bool operator==(const WindowFacts&) const = default;
};

// Turning window frames into fractions of the shown display.
namespace WindowPick {
inline constexpr double smallestSide = 40; // points a window must show on the display, both ways
inline constexpr std::string_view windowRole = "AXWindow";

bool isWindow(const std::optional<std::string>& role);
// The part of the window on the display as fractions of it; none when less than smallestSide shows.
std::optional<FractionRect> fraction(const ScreenRect& window, const ScreenRect& display);
// The window's fraction when the pointer is on the display and within a point of the window.
std::optional<FractionRect> underPointer(const std::optional<ScreenRect>& window, ScreenPoint pointer,
                                         const ScreenRect& display);
// The window's fraction when its centre is on the display.
std::optional<FractionRect> appWindow(const std::optional<ScreenRect>& window, const ScreenRect& display);

// The app's front window: the first of the focused, the main, then all windows that has a frame and is
// not minimised.
template <class Window, class Facts>
std::optional<Window> front(const std::optional<Window>& focused, const std::optional<Window>& main,
                            const std::vector<Window>& all, Facts facts) {
    auto usable = [&](const Window& w) {
        const WindowFacts f = facts(w);
        return f.frame.has_value() && !f.minimized;
    };
    if (focused && usable(*focused)) return focused;
    if (main && usable(*main)) return main;
    for (const auto& w : all)
        if (usable(w)) return w;
    return std::nullopt;
}

// The same choice on facts alone, as the app-window fraction; a first choice off the display gives none.
std::optional<FractionRect> frontWindow(const std::optional<WindowFacts>& focused,
                                        const std::optional<WindowFacts>& main,
                                        const std::vector<WindowFacts>& all, const ScreenRect& display);
} // namespace WindowPick

} // namespace quorvane
