#pragma once

// Small pieces a touch client uses while it shows the shared display: the zoom that makes one window fill
// its view, a recogniser for a quick three-finger tap, and a smoothing filter for noisy touch positions.
// Plain values: no threads, no clock of their own (times come in as arguments).

#include "QuorvaneKit/Protocol/WindowAskMessages.hpp"

#include <map>
#include <optional>
#include <set>

namespace quorvane {

namespace WindowFit {
// Below this much magnification a window counts as already filling the view.
inline constexpr double least = 1.05;

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Result {
    double zoom = 1;
    Point focus;     // the point of the picture, as fractions of the display, to centre in the view
    bool fills = false;
    bool operator==(const Result&) const = default;
};

// The zoom and focus that make `window` (fractions of the display) fill a view of `room` points showing a
// picture of `picture` points; none when the window is off the display or a size is empty or not finite.
std::optional<Result> fit(const FractionRect& window, Size picture, Size room, double maxZoom);
} // namespace WindowFit

// A quick tap with exactly three fingers: all three down at once, all up within maxTime of the first
// landing, none moved more than maxTravel points.
struct ThreeFingerTap {
    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };

    static constexpr double maxTime = 0.5;
    static constexpr double maxTravel = 20;
    // A touch that lands this long after the gesture began starts a new one even with fingers still down.
    static constexpr double staleAfter = 2;

    std::map<int, Point> landed;
    std::set<int> down;
    int touches = 0;
    int most = 0;
    double start = 0;
    double travel = 0;
    bool spoiled = false;

    void began(int touch, double x, double y, double at);
    void moved(int touch, double x, double y);
    // True when this lift completes a three-finger tap.
    bool ended(int touch, double at, bool cancelled);
    // The gesture under way is something else (a pan, a pinch): it will not complete.
    void spoil();
    bool idle() const { return down.empty(); }

    bool operator==(const ThreeFingerTap&) const = default;
};

// The 1€ filter: smooths slow movement strongly and follows fast movement closely.
struct OneEuroFilter {
    static constexpr double derivativeCutoff = 5; // Hz

    double minCutoff = 1; // Hz
    double beta = 0;
    std::optional<double> value;
    double rate = 0;

    OneEuroFilter(double minCutoff, double beta) : minCutoff(minCutoff), beta(beta) {}

    // The filtered value of `sample`, taken `dt` seconds after the previous one.
    double filter(double sample, double dt);
    void reset();

    bool operator==(const OneEuroFilter&) const = default;
};

} // namespace quorvane
