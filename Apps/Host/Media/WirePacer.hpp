#pragma once

// The pace of one session's media on the wire: a bucket of bytes that fills at the rate the rate control
// set, from which every byte the session sends is taken (pictures, parity, resends, sound and keep-alives,
// each with its IP and UDP headers). Over any stretch of time at most the rate times that stretch leaves,
// plus one bucket: never a burst a slow link's queue cannot hold. The bucket holds a few milliseconds at the
// rate, so that a small picture leaves at once, in one batch. A plain value of the send stage's queue.

#include <cstdint>

namespace quorvane::host {

class WirePacer {
public:
    // A full media datagram on the wire: 1200 bytes and 28 of IP and UDP.
    static constexpr std::int64_t fullDatagram = 1228;
    static constexpr std::uint64_t bucketMicros = 8'000;
    static constexpr std::int64_t fewestBucketBytes = 4 * fullDatagram;
    static constexpr std::int64_t mostBucketBytes = 24 * fullDatagram;
    // Until the rate control sets one.
    static constexpr std::int64_t startBitrate = 1'000'000;

    void setRate(std::int64_t bitsPerSecond);
    std::int64_t bitrate() const { return bitrate_; }
    // Fills the bucket for the time since the last call (the first call fills it whole).
    void refill(std::uint64_t now);
    // A datagram may leave while the bucket holds anything: the last one may take it below empty.
    bool mayLeave() const { return allowance_ > 0; }
    void spend(std::int64_t bytes) { allowance_ -= double(bytes); }
    // When the bucket holds something again, at `now` or later.
    std::uint64_t refilledAt(std::uint64_t now) const;
    // When `waiting` more bytes will have left at the rate, beyond what the bucket holds now.
    std::uint64_t clearedAt(std::int64_t waiting, std::uint64_t now) const;
    double bucketBytes() const;

private:
    double bytesPerMicro() const { return double(bitrate_) / 8 / 1e6; }

    std::int64_t bitrate_ = startBitrate;
    double allowance_ = 0;
    std::uint64_t last_ = 0;
    bool started_ = false;
};

} // namespace quorvane::host
