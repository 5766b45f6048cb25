/*
 * Works out how far an animation has come at a given time, as a fraction of the way from 0 to 1.
 * The factories describe a curve, progress() gives the fraction and duration() the time from which
 * it is exactly 1. No state is kept.
 */
#include "Shared/Motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvane::shared::motion {

Animation none() {
    return {};
}

Animation easeOut(double seconds) {
    return {Curve::easeOut, seconds};
}

Animation easeInOut(double seconds) {
    return {Curve::easeInOut, seconds};
}

Animation spring(double response, double damping) {
    return {Curve::spring, 0, response, damping};
}

double cubicBezier(double x1, double y1, double x2, double y2, double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    // The end points are fixed at 0 and 1, so only two control values are needed: along(0, 0.58,
    // 0.5) is 0.2175 + 0.125 = 0.3425.
    auto along = [](double a, double b, double t) {
        const double u = 1 - t;
        return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
    };
    // The curve's x grows with t (both control x in [0,1]): bisection finds t for x.
    double low = 0, high = 1, t = x;
    for (int i = 0; i < 60; ++i) {
        t = (low + high) / 2;
        (along(x1, x2, t) < x ? low : high) = t;
    }
    return along(y1, y2, t);
}

namespace {

double springAt(double response, double damping, double t) {
    const double omega = 2 * std::numbers::pi / std::max(response, 1e-6);
    const double zeta = std::clamp(damping, 0.0, 1.0);
    // Critical damping has its own formula, as omegaD would be 0 and the one below divides by it.
    // With less damping the value swings past 1 before it settles.
    if (zeta >= 1) return 1 - std::exp(-omega * t) * (1 + omega * t);
    const double omegaD = omega * std::sqrt(1 - zeta * zeta);
    return 1 - std::exp(-zeta * omega * t) *
                   (std::cos(omegaD * t) + zeta * omega / omegaD * std::sin(omegaD * t));
}

} // namespace

double progress(const Animation& a, double seconds) {
    if (seconds <= 0) return a.curve == Curve::none ? 1 : 0;
    switch (a.curve) {
    case Curve::none:
        return 1;
    case Curve::easeOut:
        // The comparison comes first, so a length of 0 is never divided by.
        return seconds >= a.seconds ? 1 : cubicBezier(0, 0, 0.58, 1, seconds / a.seconds);
    case Curve::easeInOut:
        return seconds >= a.seconds ? 1 : cubicBezier(0.42, 0, 0.58, 1, seconds / a.seconds);
    case Curve::spring:
        return seconds >= duration(a) ? 1 : springAt(a.response, a.damping, seconds);
    }
    return 1;
}

double duration(const Animation& a) {
    switch (a.curve) {
    case Curve::none:
        return 0;
    case Curve::easeOut:
    case Curve::easeInOut:
        return std::max(a.seconds, 0.0);
    case Curve::spring: {
        const double omega = 2 * std::numbers::pi / std::max(a.response, 1e-6);
        const double zeta = std::clamp(a.damping, 0.05, 1.0);
        // The swing's envelope, e^(-zeta omega t) times its largest factor, falls under 1/1000.
        const double factor = zeta >= 1 ? 10 : 1 + zeta / std::sqrt(1 - zeta * zeta);
        // Solves factor * e^(-zeta omega t) = 1/1000 for t. Response 0.5 and damping 1 give omega
        // 12.57 and ln(10000) / 12.57, about 0.73 s. The lower clamp on zeta keeps this finite.
        return std::log(1000 * factor) / (zeta * omega);
    }
    }
    return 0;
}

} // namespace quorvane::shared::motion
