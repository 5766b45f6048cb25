#include "Host/Capture/Pacer.hpp"

#include <algorithm>
#include <chrono>

namespace quorvane::host {

std::shared_ptr<Pacer> Pacer::make(std::shared_ptr<platform::DispatchQueue> queue, int fps, bool stillTest,
                                   std::weak_ptr<CapturedPictureSink> next) {
    return std::shared_ptr<Pacer>(new Pacer(std::move(queue), fps, stillTest, std::move(next)));
}

Pacer::Pacer(std::shared_ptr<platform::DispatchQueue> queue, int fps, bool stillTest,
             std::weak_ptr<CapturedPictureSink> next)
    : queue_(std::move(queue)), stillTest_(stillTest), next_(std::move(next)), fps_(fps) {}

std::uint64_t Pacer::nowMicros() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue_->now()).count());
}

void Pacer::picture(platform::PixelBufferRef picture, std::uint64_t capturedMicros) {
    bool replaced = false;
    const bool wake = mailbox_.put(TimedPicture{std::move(picture), capturedMicros}, replaced);
    if (replaced) replaced_ += 1;
    if (wake) platform::asyncWeak(*queue_, shared_from_this(), [](Pacer& self) { self.drain(); });
}

void Pacer::drain() {
    while (auto next = mailbox_.take())
        pace(std::move(*next));
}

void Pacer::pace(TimedPicture picture) {
    const std::uint64_t t = picture.capturedMicros;
    if (stillTest_ && (t / 1'000'000) % 6 >= 3) return;
    if (paused_ || t < holdUntilMicros_) return;
    delivered_ += 1;
    const std::uint64_t interval = 1'000'000 / static_cast<std::uint64_t>(std::max(fps_, 1));
    const std::uint64_t tolerance = interval * 4 / 10;
    if (t + tolerance < nextDueMicros_) {
        throttled_ += 1;
        return;
    }
    nextDueMicros_ = std::max(nextDueMicros_ + interval, t + interval / 2);
    if (const auto next = next_.lock()) next->picture(std::move(picture.picture), t);
}

void Pacer::setFps(int fps) {
    platform::asyncWeak(*queue_, shared_from_this(), [fps](Pacer& self) { self.fps_ = fps; });
}

void Pacer::setRate(int fps) {
    platform::asyncWeak(*queue_, shared_from_this(), [fps](Pacer& self) {
        self.fps_ = fps;
        self.nextDueMicros_ = 0;
    });
}

void Pacer::setPaused(bool paused) {
    platform::asyncWeak(*queue_, shared_from_this(), [paused](Pacer& self) {
        self.paused_ = paused;
        if (!paused) self.holdUntilMicros_ = 0;
    });
}

void Pacer::resumeAfter(std::uint64_t micros) {
    platform::asyncWeak(*queue_, shared_from_this(), [micros](Pacer& self) {
        self.paused_ = false;
        self.holdUntilMicros_ = self.nowMicros() + micros;
    });
}

Pacer::Counters Pacer::takeCounters() {
    return {delivered_.exchange(0), throttled_.exchange(0), replaced_.exchange(0)};
}

} // namespace quorvane::host
