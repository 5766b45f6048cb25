#pragma once

// The brand's animation curves as plain functions of time, so views and their tests agree on every frame.

namespace quorvane::shared::motion {

enum class Curve { none, easeOut, easeInOut, spring };

struct Animation {
    Curve curve = Curve::none;
    // The length of a timed curve.
    double seconds = 0;
    // A spring: the period of its undamped swing and its damping fraction (1 is critical).
    double response = 0;
    double damping = 1;
    bool operator==(const Animation&) const = default;
};

Animation none();
Animation easeOut(double seconds);
Animation easeInOut(double seconds);
Animation spring(double response, double damping);

// Where the animated value stands `seconds` after the start: 0 at the start, 1 at rest (a spring may pass 1
// a little before it settles). Without an animation it is at rest at once.
double progress(const Animation& animation, double seconds);
// How long it runs: a timed curve's length; a spring until it stays within a thousandth of rest.
double duration(const Animation& animation);

// The y of a cubic Bézier timing curve from (0,0) to (1,1) through (x1,y1) and (x2,y2) at x.
double cubicBezier(double x1, double y1, double x2, double y2, double x);

} // namespace quorvane::shared::motion
