#include "Platform/Video/QuantiserControl.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::platform {

int sharpQuantiser(std::int64_t bitrate) {
    // 20 from 10 Mbit/s up, three steps coarser for each halving below.
    const double below = std::log2(10'000'000.0 / double(std::max<std::int64_t>(bitrate, 100'000)));
    return 20 + int(std::clamp(std::round(3 * below), 0.0, 14.0));
}

int stillQuantiser(std::int64_t bitrate) {
    return std::max(sharpQuantiser(bitrate) - 16, QuantiserControl::stillFinest);
}

QuantiserControl::Kind QuantiserControl::kindOf(bool key, bool sharpen, std::optional<int> changed,
                                                int total) {
    if (key) return Kind::key;
    if (sharpen) return Kind::sharpening;
    return changed && *changed * smallChangeShare <= total ? Kind::small : Kind::change;
}

QuantiserControl::QuantiserControl(std::int64_t bitrate, int fps, Evidence evidence)
    : bitrate_(bitrate), fps_(std::max(fps, 1)), evidence_(evidence) {}

std::optional<int> QuantiserControl::next(Kind kind) const {
    const int from = std::min(coarsest_, coarsestGiven);
    switch (kind) {
    case Kind::key:
    case Kind::change:
        return std::nullopt;
    case Kind::small:
        return std::max(sharp(), from);
    case Kind::sharpening:
        // Band by band (libx264), a legible picture first, a step and a half coarser than the sharp one:
        // over a slow link the whole picture at the sharp quantiser took longer than the 2 s sharpening may.
        // A single step coarser cost nearly as much as the sharp picture and left it dearer to reach: a
        // scrolled page of small text over 1.8-2.2 Mbit/s took 460-465 KB to legible (33 dB) and 690 KB to
        // 40 dB that way, 400 KB and 580-590 KB from the coarser legible picture (bench-sharpen-cost).
        if (evidence_ == Evidence::size && from > sharp() + legibleStep) return sharp() + legibleStep;
        if (from > sharp()) return sharp();
        return evidence_ == Evidence::average ? still() : std::max(from - sharpeningStep, still());
    }
    return std::nullopt;
}

bool QuantiserControl::filledItsShare(std::size_t bytes) const {
    return double(bytes) * 100 >= double(bitrate_) / 8 / fps_ * filledPercent;
}

void QuantiserControl::encoded(Kind kind, int quantiser, bool heldCoarser) {
    if (kind != Kind::sharpening) atStill_ = 0;
    // Where the rate control raised some rows, those may be as coarse as the codec goes.
    const int reached = heldCoarser ? coarsest : quantiser;
    switch (kind) {
    case Kind::key:
        coarsest_ = reached;
        break;
    case Kind::change:
        coarsest_ = std::max(coarsest_, reached);
        break;
    case Kind::small:
        // Its few blocks went at the sharp quantiser or at that of the blocks around.
        if (heldCoarser) coarsest_ = coarsest;
        break;
    case Kind::sharpening:
        // A step the rate cut short left the rest as it was: the next goes at the same quantiser.
        if (heldCoarser) break;
        if (evidence_ == Evidence::average && quantiser <= still() && ++atStill_ < 2) break;
        coarsest_ = quantiser;
        break;
    }
}

} // namespace quorvane::platform
