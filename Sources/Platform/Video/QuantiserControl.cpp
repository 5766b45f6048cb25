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
    return std::max(sharpQuantiser(bitrate) - 14, QuantiserControl::stillFinest);
}

QuantiserControl::Kind QuantiserControl::kindOf(bool key, bool sharpen, std::optional<int> changed,
                                                int total) {
    if (key) return Kind::key;
    if (sharpen) return Kind::sharpening;
    return changed && *changed * smallChangeShare <= total ? Kind::small : Kind::change;
}

QuantiserControl::QuantiserControl(std::int64_t bitrate, int fps)
    : bitrate_(bitrate), fps_(std::max(fps, 1)) {}

int QuantiserControl::next(Kind kind) const {
    switch (kind) {
    case Kind::key:
    case Kind::change:
        return std::max(rated_, sharp());
    case Kind::small:
        return std::max(sharp(), std::min(coarsest_, coarsestAllowed));
    case Kind::sharpening: {
        // Steps of six down to the still quantiser, each a picture of about the rate's size: one jump from
        // the sharp quantiser to the still one made a picture of four times that, for a tenth fewer bits.
        return std::max(std::min(coarsest_, coarsestAllowed) - sharpeningStep, still());
    }
    }
    return rated_;
}

void QuantiserControl::encoded(Kind kind, int quantiser, std::size_t bytes) {
    switch (kind) {
    case Kind::key: {
        coarsest_ = quantiser;
        break;
    }
    case Kind::change:
        coarsest_ = std::max(coarsest_, quantiser);
        break;
    case Kind::small:
        return;
    case Kind::sharpening:
        coarsest_ = quantiser;
        return;
    }
    // Each doubling of the size over the picture's share of the rate is three steps coarser (half of what
    // makes it half the size), at most six at once and two finer: a burst is met at once, calm is followed
    // slowly.
    const double share = double(bitrate_) / 8 / fps_ * (kind == Kind::key ? keyPictures : 1);
    const double over = std::log2(std::max(double(bytes), 1.0) / std::max(share, 1.0));
    rated_ =
        std::clamp(quantiser + int(std::clamp(std::round(3 * over), -2.0, 6.0)), sharp(), coarsestAllowed);
}

} // namespace quorvane::platform
