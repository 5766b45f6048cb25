#pragma once

// The narrow joins between the stages of the host's picture path (drawn in CaptureEncoder.hpp), and the
// one-picture mailbox a stage receives pictures in.

#include "Host/Capture/EncodedFrame.hpp"
#include "Platform/PixelBuffer.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane::host {

// Takes captured pictures; called on the thread of the stage before it, never waits.
class CapturedPictureSink {
public:
    virtual ~CapturedPictureSink() = default;
    // `capturedMicros` is when the picture arrived from the screen, on the picture path's clock.
    virtual void picture(platform::PixelBufferRef picture, std::uint64_t capturedMicros) = 0;
};

// Takes encoded pictures; called on the encoder's queue, never waits. Every encoded picture counts (each one
// refers to the one before), so a sink keeps them all.
class EncodedFrameSink {
public:
    virtual ~EncodedFrameSink() = default;
    virtual void frame(EncodedFrame frame) = 0;
    // When what the sink holds will have left, on the picture path's clock (0: nothing waits), so that the
    // encoder spreads its pictures over what the link takes instead of queueing them; from any thread.
    virtual std::uint64_t clearsAtMicros() const { return 0; }
};

// What the media loop asks of the picture path: key frames, recovery pictures, the references the client
// decoded and the bitrate. Each may be called from any thread and returns at once.
class PictureControl {
public:
    virtual ~PictureControl() = default;
    virtual void requestKeyframe() = 0;
    virtual void requestRecovery() = 0;
    virtual void acknowledge(std::int64_t token) = 0;
    virtual void setBitrate(std::int64_t bitrate) = 0;
};

// A captured picture and when it arrived.
struct TimedPicture {
    platform::PixelBufferRef picture;
    std::uint64_t capturedMicros = 0;
};

// A newer picture takes the place of one that is dropped: it hands on what changed since the picture before
// the dropped one, so the stages after need not take it whole.
inline TimedPicture replacing(const TimedPicture& dropped, TimedPicture newer) {
    if (dropped.picture && newer.picture) newer.picture = newer.picture->absorbing(*dropped.picture);
    return newer;
}

// The mailbox of a stage: the newest picture only, an older one is dropped when a newer one comes (it is
// worth nothing then, and it holds a capture buffer). The lock guards only the slot.
class LatestPicture {
public:
    // Leaves the picture; true when the slot was empty, so the stage must be told to take it.
    bool put(TimedPicture picture, bool& replaced) {
        std::lock_guard guard(lock_);
        replaced = slot_.has_value();
        slot_ = replaced ? replacing(*slot_, std::move(picture)) : std::move(picture);
        return !replaced;
    }
    std::optional<TimedPicture> take() {
        std::lock_guard guard(lock_);
        return std::exchange(slot_, std::nullopt);
    }
    bool holds() const {
        std::lock_guard guard(lock_);
        return slot_.has_value();
    }
    void clear() {
        std::lock_guard guard(lock_);
        slot_.reset();
    }

private:
    mutable std::mutex lock_;
    std::optional<TimedPicture> slot_;
};

} // namespace quorvane::host
