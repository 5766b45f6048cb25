/*
 * Turns what the cursor source shows into positions and shapes for the viewer, on two queues. tick
 * runs on queue_ and reports the pointer as a fraction of the display's area; checkShape runs on
 * mainQueue_, gives the picture an id and encodes it the first time that id is seen. They meet in
 * shapeID_, guarded by lock_: checkShape writes it and tick puts it into the position. The
 * callbacks are read without a lock, so set them before start. Nothing clears stopped_, so a
 * stopped tracker is not meant to be started again.
 */
#include "Host/Capture/CursorTracker.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace quorvane::host {

namespace {
constexpr std::uint32_t fnvPrime = 16'777'619u;

// A hot spot times eight as a whole number; values that do not fit are pinned to the ends of the range.
std::uint32_t eighths(double v) {
    const double scaled = std::trunc(v * 8);
    // Only NaN differs from itself; it has to go before the cast, which is undefined for it.
    if (!(scaled == scaled)) return 0;
    // The largest int64 rounds up to 2^63 as a double, which no longer fits, hence >= and not >.
    if (scaled >= double(std::numeric_limits<std::int64_t>::max())) return 0xFFFFFFFFu;
    if (scaled <= double(std::numeric_limits<std::int64_t>::min())) return 0;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(scaled));
}
} // namespace

std::shared_ptr<CursorTracker> CursorTracker::make(std::shared_ptr<platform::CursorSource> source,
                                                   std::shared_ptr<platform::DispatchQueue> queue,
                                                   std::shared_ptr<platform::DispatchQueue> mainQueue) {
    return std::shared_ptr<CursorTracker>(
        new CursorTracker(std::move(source), std::move(queue), std::move(mainQueue)));
}

CursorTracker::CursorTracker(std::shared_ptr<platform::CursorSource> source,
                             std::shared_ptr<platform::DispatchQueue> queue,
                             std::shared_ptr<platform::DispatchQueue> mainQueue)
    : source_(std::move(source)), queue_(std::move(queue)), mainQueue_(std::move(mainQueue)) {}

CursorTracker::~CursorTracker() {
    positionTimer_.cancel();
    shapeTimer_.cancel();
    repeatTimer_.cancel();
}

std::uint64_t CursorTracker::nowMicros() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(queue_->now()).count());
}

std::uint32_t CursorTracker::shapeID(ByteView identity, double hotX, double hotY) {
    std::uint32_t hash = 0x811C9DC5u;
    for (auto b : identity)
        hash = (hash ^ b) * fnvPrime;
    // Each hot spot value goes in as one 32-bit word, not byte by byte. The same picture with
    // another hot spot thus gets an id of its own.
    const std::uint32_t h1 = (hash ^ eighths(hotX)) * fnvPrime;
    const std::uint32_t id = (h1 ^ eighths(hotY)) * fnvPrime;
    // 0 is what shapeID_ holds before the first shape, so no real shape may have it.
    return id == 0 ? 1 : id;
}

void CursorTracker::start(std::function<platform::ScreenRect()> bounds) {
    std::weak_ptr<CursorTracker> weak = weak_from_this();
    // Told from the source's own thread: the looks go onto the queues as the timers' would.
    told_ = source_->watch([weak](bool shape) {
        auto self = weak.lock();
        if (!self) return false;
        // After a stop the source is still answered with true, but no more looks are queued; false
        // is returned only once the tracker is gone.
        if (self->stopped_) return true;
        self->queue_->async([weak] {
            auto s = weak.lock();
            // A change told before the turn below has stored bounds_ finds it empty and is
            // skipped; that turn makes a tick of its own.
            if (s && s->bounds_ && !s->stopped_) s->tick(s->bounds_);
        });
        if (shape)
            self->mainQueue_->async([weak] {
                if (auto s = weak.lock(); s && !s->stopped_) s->checkShape();
            });
        return true;
    });
    queue_->async([weak, bounds] {
        if (auto self = weak.lock()) {
            self->bounds_ = bounds;
            self->tick(bounds);
        }
    });
    if (told_) {
        // Looks once without waiting for a change, so that the shape already on screen is reported
        // too.
        mainQueue_->async([weak] {
            if (auto self = weak.lock()) self->checkShape();
        });
        return;
    }
    positionTimer_ = queue_->repeating(platform::millis(8), [weak, bounds] {
        if (auto self = weak.lock()) self->tick(bounds);
    });
    mainQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->checkShape();
        // A stop that came first has already run on this queue: no timer is left behind it.
        if (self->positionTimer_.isCancelled()) return;
        self->shapeTimer_ = self->mainQueue_->repeating(platform::millis(50), [weak] {
            if (auto s = weak.lock()) s->checkShape();
        });
    });
}

void CursorTracker::nudge() {
    std::weak_ptr<CursorTracker> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (self && self->bounds_ && !self->stopped_) self->tick(self->bounds_);
    });
}

std::optional<platform::ScreenRect> CursorTracker::displayBounds(std::uint32_t id) {
    return source_->displayBounds(id);
}

void CursorTracker::stop() {
    // Atomic because the source's thread and both queues read it.
    stopped_ = true;
    positionTimer_.cancel();
    std::weak_ptr<CursorTracker> weakQueue = weak_from_this();
    // repeatTimer_ is replaced by ticks on this queue, so it is cancelled here as well;
    // shapeTimer_ likewise belongs to the main queue.
    queue_->async([weakQueue] {
        if (auto self = weakQueue.lock()) self->repeatTimer_.cancel();
    });
    std::weak_ptr<CursorTracker> weak = weak_from_this();
    mainQueue_->async([weak] {
        if (auto self = weak.lock()) self->shapeTimer_.cancel();
    });
}

void CursorTracker::tick(const std::function<platform::ScreenRect()>& bounds) {
    const auto location = source_->pointer();
    if (!location) return;
    const auto area = bounds();
    // An area without a size would make the divisions below meaningless, so nothing is reported.
    if (area.width <= 0 || area.height <= 0) return;
    std::uint32_t shape;
    {
        std::lock_guard guard(lock_);
        shape = shapeID_;
    }
    // With an area at x 1920 and 1920 wide, a pointer at 2400 gives 0.25. A pointer outside the
    // display gives values below 0 or above 1, which are passed on unclamped.
    const float x = static_cast<float>((location->x - area.x) / area.width);
    const float y = static_cast<float>((location->y - area.y) / area.height);
    const std::uint64_t now = nowMicros();
    // last_ starts out not visible, so the first tick is sent wherever the pointer is. After that
    // an unchanged place is sent again only when more than a second has passed.
    if (x == last_.x && y == last_.y && last_.visible && shape == last_.shape &&
        now - lastSentMicros_ <= 1'000'000)
        return;
    last_ = CursorPosition{x, y, true, shape};
    lastSentMicros_ = now;
    if (onPosition) onPosition(last_);
    // Where the ticks come only with changes, the next look at a resting pointer is when its place is due
    // again, at the step the ticks of a polled source would reach it.
    if (told_ && !stopped_) {
        repeatTimer_.cancel();
        std::weak_ptr<CursorTracker> weak = weak_from_this();
        // 1008 is the first multiple of 8 ms past the second that the check above demands; at 1000
        // ms the tick could still be turned away and, with no timer set, the repeats would end.
        repeatTimer_ = queue_->asyncAfter(platform::millis(1008), [weak] {
            auto self = weak.lock();
            if (self && self->bounds_ && !self->stopped_) self->tick(self->bounds_);
        });
    }
}

void CursorTracker::checkShape() {
    const auto image = source_->image();
    if (!image) return;
    const std::uint32_t id = shapeID(platform::CursorSource::identity(*image), image->hotX, image->hotY);
    bool known;
    std::uint32_t current;
    {
        std::lock_guard guard(lock_);
        // Looking up and marking are one step under the lock; insert reports false in `second`
        // when the id was already there.
        known = !sent_.insert(id).second;
        current = shapeID_;
    }
    if (!known) {
        // A picture that cannot be encoded stays counted as sent and is never tried again.
        auto png = source_->png(*image);
        if (png && onShape)
            onShape(CursorShape{id, float(image->width), float(image->height), float(image->hotX),
                                float(image->hotY), std::move(*png)});
    }
    // Written only after onShape has returned, so that no position names a shape whose picture is
    // still being encoded. The lock is not held during encoding, which would make ticks wait.
    if (id != current) {
        std::lock_guard guard(lock_);
        shapeID_ = id;
    }
}

} // namespace quorvane::host
