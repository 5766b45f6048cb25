#pragma once

// The pacer stage of the picture path: lets captured pictures on to the encoder at the stream's frame rate,
// and holds them back while the video is paused or a new display size settles. A picture that is due (or
// early by less than the tolerance) goes on at once, the moment it lands. One that comes earlier waits, and
// a newer one takes its place. In a steady stream (the last picture came about an interval after the one before) it is
// not held for its due time: a stream whose pictures come a little early would then wait that long for every
// picture, the due times never catching up with them. It is kept as the last word instead; the stream's next
// picture comes within the interval and passes at once, and only when none comes (the screen may not change
// again) does the kept one go, an interval less the tolerance after its due time. After a pause an early
// picture goes at its due time.
//
// A small change is not held for the frame clock: one early picture an interval whose changes cover at most
// a quarter of it goes on at once, between the paced ones, and leaves their due times as they were. A square
// that changes beside a clock ticking every frame would otherwise wait for the clock's next picture, up to
// an interval. The stream then sends at most twice its rate, and only pictures that cost little to take.
// It runs on its own queue and keeps only the newest picture that waits for it.

#include "Host/Capture/PictureSinks.hpp"
#include "Platform/Dispatch.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace quorvane::host {

class Pacer final : public CapturedPictureSink, public std::enable_shared_from_this<Pacer> {
public:
    struct Counters {
        std::int64_t delivered = 0;
        // Pictures that came before they were due and were held back.
        std::int64_t throttled = 0;
        std::int64_t replaced = 0;
    };

    static std::shared_ptr<Pacer> make(std::shared_ptr<platform::DispatchQueue> queue, int fps,
                                       std::weak_ptr<CapturedPictureSink> next);

    // From any thread; each takes effect on the pacer's queue.
    void picture(platform::PixelBufferRef picture, std::uint64_t capturedMicros) override;
    void setFps(int fps);
    // A new rate starts the due times afresh.
    void setRate(int fps);
    void setPaused(bool paused);
    // Unpauses and lets nothing through for `micros` (a new display size settles).
    void resumeAfter(std::uint64_t micros);

    Counters takeCounters();

private:
    Pacer(std::shared_ptr<platform::DispatchQueue> queue, int fps, std::weak_ptr<CapturedPictureSink> next);
    void drain();
    void pace(TimedPicture picture);
    void pass(TimedPicture picture);
    void releaseHeld(std::uint64_t generation);
    std::uint64_t nowMicros() const;

    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::weak_ptr<CapturedPictureSink> next_;
    LatestPicture mailbox_;

    // The queue only.
    int fps_;
    bool paused_ = false;
    std::uint64_t holdUntilMicros_ = 0;
    std::uint64_t nextDueMicros_ = 0;
    // When the last picture passed, and whether it came about an interval (a half to one and a half) after
    // the one before.
    std::uint64_t lastPassedMicros_ = 0;
    bool steady_ = false;
    // Whether a small change went between the paced pictures since the last of them.
    bool wentBetween_ = false;
    // The early picture waiting for its due time, and which hold the release timer belongs to.
    std::optional<TimedPicture> held_;
    std::uint64_t heldGeneration_ = 0;

    std::atomic<std::int64_t> delivered_{0};
    std::atomic<std::int64_t> throttled_{0};
    std::atomic<std::int64_t> replaced_{0};
};

// Whether the picture's changes since the one before it cover at most a quarter of it (the capture says what
// changed; a picture that does not say counts as changed all over).
bool changesLittle(const platform::PixelBuffer& picture);

} // namespace quorvane::host
