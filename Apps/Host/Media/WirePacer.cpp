/*
 * Turns a bit rate into sending credit that grows with elapsed microseconds; callers refill first,
 * because both time estimates read the allowance as it stands.
 */
#include "Host/Media/WirePacer.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::host {

void WirePacer::setRate(std::int64_t bitsPerSecond) {
    // At least one bit a second, since the time estimates divide by the rate.
    bitrate_ = std::max<std::int64_t>(bitsPerSecond, 1);
    allowance_ = std::min(allowance_, bucketBytes());
}

double WirePacer::bucketBytes() const {
    // At 1,000,000 bits a second, 8,000 microseconds are worth 1,000 bytes, which the floor raises
    // to 4,912.
    return std::clamp(bytesPerMicro() * double(bucketMicros), double(fewestBucketBytes),
                      double(mostBucketBytes));
}

void WirePacer::refill(std::uint64_t now) {
    if (!started_) {
        started_ = true;
        allowance_ = bucketBytes();
    } else if (now > last_) {
        allowance_ = std::min(allowance_ + bytesPerMicro() * double(now - last_), bucketBytes());
    }
    last_ = std::max(last_, now);
}

std::uint64_t WirePacer::refilledAt(std::uint64_t now) const {
    if (allowance_ > 0) return now;
    return now + std::uint64_t(std::ceil((1 - allowance_) / bytesPerMicro()));
}

std::uint64_t WirePacer::clearedAt(std::int64_t waiting, std::uint64_t now) const {
    const double owed = double(waiting) - allowance_;
    if (owed <= 0) return now;
    return now + std::uint64_t(std::ceil(owed / bytesPerMicro()));
}

} // namespace quorvane::host
