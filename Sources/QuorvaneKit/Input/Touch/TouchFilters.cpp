/*
 * Turns window geometry and touch events into a zoom, a tap decision and smoothed positions. The
 * three parts share no state. The tap recogniser gathers facts in `began` and `moved` and judges
 * them in `ended`, once the last finger lifts; the filter carries its last output and rate from
 * sample to sample.
 */
#include "QuorvaneKit/Input/Touch/TouchFilters.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvane {

namespace {

bool usable(WindowFit::Size s) {
    return std::isfinite(s.width) && std::isfinite(s.height) && s.width > 0 && s.height > 0;
}

} // namespace

std::optional<WindowFit::Result> WindowFit::fit(const FractionRect& window, Size picture, Size room,
                                                double maxZoom) {
    const auto r = window.onDisplay();
    if (!r || !usable(picture) || !usable(room)) return std::nullopt;
    // The tighter side decides, so the whole window stays visible. A 400 by 300 picture with a
    // window half as wide and half as high, in a 400 by 600 room, gives min(2, 4) = 2.
    const double zoom = std::min(room.width / (picture.width * r->width), room.height / (picture.height * r->height));
    const Point focus{r->x + r->width * 0.5, r->y + r->height * 0.5};
    if (zoom < least) return Result{1.0, focus, true};
    return Result{std::min(maxZoom, zoom), focus, false};
}

void ThreeFingerTap::began(int touch, double x, double y, double at) {
    // The age test also drops touches whose lift never came, which would otherwise keep `down`
    // from emptying.
    if (down.empty() || at - start > staleAfter) {
        *this = ThreeFingerTap{};
        start = at;
    }
    if (down.contains(touch)) return;
    down.insert(touch);
    landed[touch] = {x, y};
    ++touches;
    most = std::max(most, static_cast<int>(down.size()));
}

void ThreeFingerTap::moved(int touch, double x, double y) {
    const auto it = landed.find(touch);
    if (it == landed.end()) return;
    // This is the farthest distance from the landing point, so moving back does not undo it.
    travel = std::max(travel, std::hypot(x - it->second.x, y - it->second.y));
}

bool ThreeFingerTap::ended(int touch, double at, bool cancelled) {
    if (!down.erase(touch)) return false;
    if (cancelled) spoiled = true;
    // `touches` counts landings and `most` fingers down together: three taps in turn reach 3
    // landings but not 3 at once, and a finger landing again makes 4.
    return down.empty() && !spoiled && touches == 3 && most == 3 && at - start <= maxTime &&
           travel <= maxTravel;
}

void ThreeFingerTap::spoil() {
    if (!down.empty()) spoiled = true;
}

namespace {

double smoothing(double cutoff, double dt) {
    // The weight of the new sample, between 0 and 1: a cutoff of 1 Hz with dt = 1/(2π) s gives
    // 0.5. A higher cutoff or a longer step follows the sample more closely.
    return 1.0 / (1.0 + 1.0 / (2 * std::numbers::pi * cutoff * dt));
}

} // namespace

double OneEuroFilter::filter(double sample, double dt) {
    // The first sample has nothing to blend with, and a step that is not positive cannot be
    // divided by, so the sample passes through and `rate` stays as it was.
    if (!value || dt <= 0) {
        value = sample;
        return sample;
    }
    const double previous = *value;
    rate += smoothing(derivativeCutoff, dt) * ((sample - previous) / dt - rate);
    // Faster movement raises the cutoff when `beta` is positive, trading smoothness for less lag.
    const double cutoff = minCutoff + beta * std::abs(rate);
    const double out = previous + smoothing(cutoff, dt) * (sample - previous);
    value = out;
    return out;
}

void OneEuroFilter::reset() {
    value.reset();
    rate = 0;
}

} // namespace quorvane
