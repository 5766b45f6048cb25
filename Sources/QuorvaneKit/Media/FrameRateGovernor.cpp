/*
 * Decides when a stream must slow down, and when a simulated link would deliver or lose a
 * datagram. The governor keeps counts of short and roomy calls between updates, so lowering or
 * raising the limit takes more than one reading; the link remembers only when it next falls idle.
 */
#include "QuorvaneKit/Media/FrameRateGovernor.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

std::int64_t SharpnessGovernor::needed(std::int64_t pixels, std::int64_t fps) {
    return static_cast<std::int64_t>(static_cast<double>(pixels) * static_cast<double>(fps) * bitsPerPixel);
}

std::int64_t SharpnessGovernor::update(std::int64_t encoderBitrate, std::int64_t pixels, std::int64_t wanted,
                                       std::int64_t current) {
    if (encoderBitrate < needed(pixels, current)) {
        ++shortFor_;
        // Takes at least two short calls in a row; a rate above 60 drops to 60, a lower one to 30.
        if (current > 30 && shortFor_ >= 2) {
            limit_ = current > 60 ? 60 : 30;
            shortFor_ = 0;
            roomFor_ = 0;
            return std::min(*limit_, wanted);
        }
    } else {
        shortFor_ = 0;
    }

    if (!limit_) return wanted;
    if (*limit_ >= wanted) {
        limit_.reset();
        return wanted;
    }

    const std::int64_t step = *limit_ >= 60 ? 120 : 60;
    const std::int64_t tried = std::min(step, wanted);
    // Room means 1.3 times the need at the next step, and only the third such check raises the
    // limit, which damps swings.
    if (1.3 * static_cast<double>(needed(pixels, tried)) <= static_cast<double>(encoderBitrate)) {
        if (++roomFor_ > 2) {
            roomFor_ = 0;
            if (step < wanted)
                limit_ = step;
            else
                limit_.reset();
        }
    } else {
        roomFor_ = 0;
    }
    return std::min(limit_.value_or(wanted), wanted);
}

std::optional<LinkSimulator> LinkSimulator::bottleneck(double megabitsPerSecond) {
    // Negated so that NaN is refused too.
    if (!(megabitsPerSecond > 0) || !std::isfinite(megabitsPerSecond)) return std::nullopt;
    return LinkSimulator(megabitsPerSecond * 1'000'000, defaultMaxQueueMicros);
}

std::optional<std::uint64_t> LinkSimulator::departure(std::uint64_t bytes, std::uint64_t now) {
    // A link without speed carries nothing (and would otherwise divide by zero).
    if (!(bitsPerSecond_ > 0)) return std::nullopt;
    const std::uint64_t start = std::max(freeAt_, now);
    // Bounds the wait, not the bytes; a lost datagram leaves freeAt_ as it was.
    if (start - now > maxQueueMicros_) return std::nullopt;
    // 1250 bytes at 10 Mbit/s take 1000 microseconds, so two offered at time 0 leave at 1000 and
    // 2000.
    const double micros = static_cast<double>(bytes) * 8 / bitsPerSecond_ * 1'000'000;
    freeAt_ = start + static_cast<std::uint64_t>(std::min(micros, 1e18));
    return freeAt_;
}

} // namespace quorvane
