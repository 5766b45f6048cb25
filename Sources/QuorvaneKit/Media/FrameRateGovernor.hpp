#pragma once

#include <cstdint>
#include <optional>

namespace quorvane {

// Lowers the video frame rate when the encoder's bitrate cannot keep pictures sharp at the current size and
// rate, and raises it again once there is clearly room. Called once a second by the host.
class SharpnessGovernor {
public:
    // Bits a sharp picture needs per pixel and frame.
    static constexpr double bitsPerPixel = 0.03;

    static std::int64_t needed(std::int64_t pixels, std::int64_t fps);

    // Returns the frame rate to use; it always lies between min(wanted, 30) and wanted.
    std::int64_t update(std::int64_t encoderBitrate, std::int64_t pixels, std::int64_t wanted,
                        std::int64_t current);
    void reset() { *this = SharpnessGovernor(); }

    std::optional<std::int64_t> limit() const { return limit_; }
    std::int64_t shortFor() const { return shortFor_; }
    std::int64_t roomFor() const { return roomFor_; }

private:
    std::optional<std::int64_t> limit_;
    std::int64_t shortFor_ = 0;
    std::int64_t roomFor_ = 0;
};

// A bottleneck link with a bounded queue: when a datagram would leave it, or that it is lost to overflow.
class LinkSimulator {
public:
    // IP and UDP header bytes the host adds to each datagram's size before asking.
    static constexpr std::uint64_t headerBytes = 28;
    static constexpr std::uint64_t defaultMaxQueueMicros = 300'000;

    LinkSimulator(double bitsPerSecond, std::uint64_t maxQueueMicros)
        : bitsPerSecond_(bitsPerSecond), maxQueueMicros_(maxQueueMicros) {}

    // The link the host's bottleneck switch asks for, a speed in Mbit/s; none unless the speed is above 0.
    static std::optional<LinkSimulator> bottleneck(double megabitsPerSecond);

    // Departure time in microseconds of a datagram of `bytes` offered at `now`, or none when it is lost.
    std::optional<std::uint64_t> departure(std::uint64_t bytes, std::uint64_t now);

    double bitsPerSecond() const { return bitsPerSecond_; }
    std::uint64_t maxQueueMicros() const { return maxQueueMicros_; }
    std::uint64_t freeAt() const { return freeAt_; }

private:
    double bitsPerSecond_;
    std::uint64_t maxQueueMicros_;
    std::uint64_t freeAt_ = 0;
};

} // namespace quorvane
