/*
 * Spaces captured pictures out to a frame rate and hands them to the next sink. Pictures enter
 * through a one-slot mailbox; work on the queue empties it, and each picture is then dropped,
 * passed on at once, or held for a timer or a newer picture. Due times, the held picture and the
 * pause state change only in work run on that queue, so they need no lock, while the counters are
 * atomic because picture() counts on its caller's thread.
 */
#include "Host/Capture/Pacer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorvane::host {

// The private constructor forces each pacer into a shared_ptr; without one weak_from_this() would
// be empty and queued work would find no pacer.
std::shared_ptr<Pacer> Pacer::make(std::shared_ptr<platform::DispatchQueue> queue, int fps,
                                   std::weak_ptr<CapturedPictureSink> next) {
    return std::shared_ptr<Pacer>(new Pacer(std::move(queue), fps, std::move(next)));
}

Pacer::Pacer(std::shared_ptr<platform::DispatchQueue> queue, int fps, std::weak_ptr<CapturedPictureSink> next)
    : queue_(std::move(queue)), next_(std::move(next)), fps_(fps) {}

std::uint64_t Pacer::nowMicros() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue_->now()).count());
}

void Pacer::picture(platform::PixelBufferRef picture, std::uint64_t capturedMicros) {
    bool replaced = false;
    // Only a put into an empty slot wakes the queue; a later one merges into the waiting picture,
    // which the drain already posted will take.
    const bool wake = mailbox_.put(TimedPicture{std::move(picture), capturedMicros}, replaced);
    if (replaced) replaced_ += 1;
    if (wake) platform::asyncWeak(*queue_, weak_from_this(), [](Pacer& self) { self.drain(); });
}

void Pacer::drain() {
    while (auto next = mailbox_.take())
        pace(std::move(*next));
}

void Pacer::pace(TimedPicture picture) {
    const std::uint64_t t = picture.capturedMicros;
    if (paused_ || t < holdUntilMicros_) {
        held_.reset();
        return;
    }
    delivered_ += 1;
    // A newer picture makes the held one worthless.
    if (held_) {
        picture = replacing(*held_, std::move(picture));
        held_.reset();
        replaced_ += 1;
    }
    // At 60 fps the interval is 16,666 and the tolerance 6,666, so with a due time of 100,000 a
    // picture from 93,334 on passes. The max keeps a rate of 0 from dividing by zero.
    const std::uint64_t interval = 1'000'000 / static_cast<std::uint64_t>(std::max(fps_, 1));
    const std::uint64_t tolerance = interval * 4 / 10;
    if (t + tolerance < nextDueMicros_) {
        if (!wentBetween_ && picture.picture && changesLittle(*picture.picture)) {
            wentBetween_ = true;
            if (const auto next = next_.lock()) next->picture(std::move(picture.picture), t);
            return;
        }
        throttled_ += 1;
        held_ = std::move(picture);
        // Timers are not cancelled: one whose picture was replaced finds a newer generation, or
        // nothing held, and does nothing.
        const auto generation = ++heldGeneration_;
        // In a steady stream it is kept as the last word only: the stream's next picture comes before this,
        // passes at once and takes its place, and so the due times follow the pictures instead of the
        // pictures the due times. After a pause no next picture is near, and it goes at its due time.
        const std::uint64_t releaseAt =
            steady_ ? nextDueMicros_ + interval - tolerance : nextDueMicros_ - tolerance;
        const std::uint64_t now = nowMicros();
        std::weak_ptr<Pacer> weak = weak_from_this();
        // The times are unsigned, so a release time already past must become 0 here instead of
        // wrapping to a huge delay.
        queue_->asyncAfter(std::chrono::microseconds(releaseAt > now ? releaseAt - now : 0),
                           [weak, generation] {
                               if (const auto self = weak.lock()) self->releaseHeld(generation);
                           });
        return;
    }
    pass(std::move(picture));
}

void Pacer::releaseHeld(std::uint64_t generation) {
    if (!held_ || generation != heldGeneration_) return;
    auto picture = std::move(*held_);
    held_.reset();
    if (paused_ || picture.capturedMicros < holdUntilMicros_) return;
    pass(std::move(picture));
}

void Pacer::pass(TimedPicture picture) {
    const std::uint64_t t = picture.capturedMicros;
    const std::uint64_t interval = 1'000'000 / static_cast<std::uint64_t>(std::max(fps_, 1));
    // At 60 fps a first picture at 1,000,000 makes the next due at 1,008,333, and one at 1,016,666
    // then gives 1,024,999. The second term pulls the due time forward after a pause, so missed
    // intervals do not let a burst through.
    nextDueMicros_ = std::max(nextDueMicros_ + interval, t + interval / 2);
    const std::uint64_t gap = t >= lastPassedMicros_ ? t - lastPassedMicros_ : 0;
    steady_ = lastPassedMicros_ != 0 && gap >= interval / 2 && gap <= interval * 3 / 2;
    lastPassedMicros_ = t;
    wentBetween_ = false;
    if (const auto next = next_.lock()) next->picture(std::move(picture.picture), t);
}

void Pacer::setFps(int fps) {
    platform::asyncWeak(*queue_, weak_from_this(), [fps](Pacer& self) { self.fps_ = fps; });
}

void Pacer::setRate(int fps) {
    platform::asyncWeak(*queue_, weak_from_this(), [fps](Pacer& self) {
        self.fps_ = fps;
        self.nextDueMicros_ = 0;
        self.steady_ = false;
        // Runs after the new rate and the zeroed due time are set, since pass() computes the next
        // due time from both.
        if (auto held = std::exchange(self.held_, std::nullopt)) self.pass(std::move(*held));
    });
}

void Pacer::setPaused(bool paused) {
    platform::asyncWeak(*queue_, weak_from_this(), [paused](Pacer& self) {
        self.paused_ = paused;
        if (paused) self.held_.reset();
        if (!paused) self.holdUntilMicros_ = 0;
    });
}

void Pacer::resumeAfter(std::uint64_t micros) {
    platform::asyncWeak(*queue_, weak_from_this(), [micros](Pacer& self) {
        self.paused_ = false;
        self.held_.reset();
        self.holdUntilMicros_ = self.nowMicros() + micros;
    });
}

Pacer::Counters Pacer::takeCounters() {
    return {delivered_.exchange(0), throttled_.exchange(0), replaced_.exchange(0)};
}

bool changesLittle(const platform::PixelBuffer& picture) {
    if (!picture.changed || picture.width <= 0 || picture.height <= 0) return false;
    std::int64_t area = 0;
    for (const auto& r : *picture.changed)
        area += std::int64_t(std::max(r.width, 0)) * std::max(r.height, 0);
    // For 1920 x 1080 the limit is 518,400 changed pixels, exactly one 960 x 540 rectangle.
    // Overlapping rectangles count twice, and an empty list counts as little.
    return area * 4 <= std::int64_t(picture.width) * picture.height;
}

} // namespace quorvane::host
