/*
 * Keeps one display's capture stream alive and passes its pictures on. Calls that change the stage
 * are posted to queue_ with a weak reference, so the plain members need no lock. Streams are made
 * in startStream, which the first start, a finished size wait and both kinds of restart go
 * through; it numbers each attempt, so that a late stop report from a replaced stream can be told
 * apart. Stop and display reports hop onto the queue, while pictures go to the sink directly on
 * the stream's thread and touch only atomics and constant members.
 */
#include "Host/Capture/CaptureStage.hpp"

#include "QuorvaneKit/Base/PictureTrace.hpp"

#include <chrono>

namespace quorvane::host {

using platform::CaptureStopReason;
using platform::PixelBufferRef;

// The constructor is private because the stage must live in a shared_ptr: every posted turn and
// stream callback gets its reference from weak_from_this() or shared_from_this().
std::shared_ptr<CaptureStage> CaptureStage::make(const Settings& settings,
                                                 std::shared_ptr<platform::DispatchQueue> queue,
                                                 std::shared_ptr<platform::ScreenCapture> capture,
                                                 std::weak_ptr<CapturedPictureSink> pictures, Hooks hooks) {
    return std::shared_ptr<CaptureStage>(new CaptureStage(settings, std::move(queue), std::move(capture),
                                                          std::move(pictures), std::move(hooks)));
}

CaptureStage::CaptureStage(const Settings& s, std::shared_ptr<platform::DispatchQueue> queue,
                           std::shared_ptr<platform::ScreenCapture> capture,
                           std::weak_ptr<CapturedPictureSink> pictures, Hooks hooks)
    : queue_(std::move(queue)), capture_(std::move(capture)), pictures_(std::move(pictures)),
      hooks_(std::move(hooks)), displayID_(s.displayID), onlyThisDisplay_(s.onlyThisDisplay),
      noCursor_(s.noCursor), cursorInVideo_(s.cursorInVideo) {}

// stop() posts only a weak reference, so the stage may be gone before that turn runs; the stream
// is then stopped here.
CaptureStage::~CaptureStage() {
    if (stream_) stream_->stop();
}

std::uint64_t CaptureStage::nowMicros() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue_->now()).count());
}

// MARK: starting and stopping

void CaptureStage::start(Done done) {
    platform::asyncWeak(*queue_, weak_from_this(), [done = std::move(done)](CaptureStage& self) {
        if (self.stopped_) {
            // No error here does not mean that a stream runs, only that nothing failed.
            if (done) done(std::nullopt);
            return;
        }
        // Set before startStream, which keeps the stream it made only while running_ is true.
        self.running_ = true;
        auto error = self.startStream();
        if (done) done(error);
    });
}

void CaptureStage::stop() {
    platform::asyncWeak(*queue_, weak_from_this(), [](CaptureStage& self) {
        // Clearing running_ also ends the restart timers already under way: they check it when
        // they fire and give up.
        self.running_ = false;
        self.stopped_ = true;
        if (self.sizeWait_) self.sizeWait_->deadline.cancel();
        self.sizeWait_.reset();
        if (auto stream = std::move(self.stream_)) stream->stop();
    });
}

platform::CaptureStreamConfig CaptureStage::configuration() const {
    platform::CaptureStreamConfig c;
    c.displayID = displayID_;
    c.onlyThisDisplay = onlyThisDisplay_;
    // noCursor_ wins over any later setCursorInVideo.
    c.showsCursor = cursorInVideo_ && !noCursor_;
    c.hideOwnWindows = hidesOwnWindows_;
    // Whole-number division gives 4166 µs, so about 240 pictures a second at most, whatever rate
    // the encoder is set to.
    c.minimumFrameInterval = std::chrono::microseconds(1'000'000 / 240);
    return c;
}

// Logs only the step from shown to hidden, so restarting a stream with the windows still hidden
// adds no second line.
void CaptureStage::noteOwnWindows(bool out) {
    // On X the picture's own windows are blacked out by the stream itself, so hiding always takes.
    const bool wasOut = std::exchange(ownWindowsOut_, out);
    if (out && !wasOut) hooks_.log("capture: Quorvane Host's own windows are left out of the picture");
}

// Returns the error text, or nothing when there was none. It does not stop a stream already held:
// finishSizeWait and restartIfSilent take the old one out and stop it before a new one is made.
std::optional<std::string> CaptureStage::startStream() {
    // Failed attempts use up a number too. If the first stream has 1 and a resize makes 2, a stop
    // report still queued from the first carries 1 and streamStopped drops it.
    const auto generation = ++generation_;
    noteOwnWindows(hidesOwnWindows_);
    std::weak_ptr<CaptureStage> weak = weak_from_this();
    platform::CaptureStreamCallbacks callbacks;
    // The stage owns the stream, so the callbacks hold it weakly; a strong reference would be a
    // cycle that keeps both alive.
    callbacks.onFrame = [weak](PixelBufferRef picture, bool complete) {
        if (auto self = weak.lock()) self->frameArrived(std::move(picture), complete);
    };
    callbacks.onStopped = [weak, generation](CaptureStopReason reason, int code) {
        if (auto self = weak.lock())
            platform::asyncWeak(*self->queue_, self, [reason, code, generation](CaptureStage& s) {
                s.streamStopped(reason, code, generation);
            });
    };
    // Needs no generation: displayChanged only compares sizes, so a report from an older stream is
    // as good as one from the newest.
    callbacks.onDisplayChanged = [weak](std::optional<platform::ScreenRect> bounds) {
        if (auto self = weak.lock())
            platform::asyncWeak(*self->queue_, self, [bounds](CaptureStage& s) { s.displayChanged(bounds); });
    };
    auto made = capture_->startStream(configuration(), std::move(callbacks));
    if (auto* error = std::get_if<std::string>(&made)) return *error;
    auto stream = std::get<std::shared_ptr<platform::CaptureStream>>(made);
    // A stream that is no longer wanted, or that a later attempt has overtaken, is stopped instead
    // of stored.
    if (running_ && generation == generation_) {
        stream_ = std::move(stream);
        return std::nullopt;
    }
    stream->stop();
    return std::nullopt;
}

// MARK: pictures

void CaptureStage::frameArrived(PixelBufferRef picture, bool complete) {
    const std::uint64_t t = nowMicros();
    // Noted before the completeness check, so an incomplete picture also counts as a sign of life
    // for restartIfSilent.
    lastCallbackMicros_ = t;
    callbacks_ += 1;
    if (!complete || !picture) return;
    if (picture->damagedMicros) picturetrace::note("damage", t, picture->damagedMicros);
    picturetrace::note("captured", t, t);
    if (const auto next = pictures_.lock()) next->picture(std::move(picture), t);
}

// MARK: settings

void CaptureStage::setCursorInVideo(bool on) {
    platform::asyncWeak(*queue_, weak_from_this(), [on](CaptureStage& self) {
        // Without a stream the new value just stays in the member, and configuration() picks it up
        // at the next start.
        if (std::exchange(self.cursorInVideo_, on) == on) return;
        if (self.stream_) self.stream_->update(self.configuration());
    });
}

void CaptureStage::hideOwnWindowsFromTheStart() {
    // Sets the flag without updating a running stream, so it must be posted before start() to
    // shape the first one; startStream then logs it.
    platform::asyncWeak(*queue_, weak_from_this(), [](CaptureStage& self) { self.hidesOwnWindows_ = true; });
}

void CaptureStage::hideOwnWindows(bool hide) {
    platform::asyncWeak(*queue_, weak_from_this(), [hide](CaptureStage& self) {
        if (std::exchange(self.hidesOwnWindows_, hide) == hide) return;
        if (!self.stream_) return;
        self.stream_->update(self.configuration());
        self.noteOwnWindows(hide);
        if (!hide) self.hooks_.log("capture: Quorvane Host's own windows are in the picture again");
    });
}

void CaptureStage::setPaused(bool paused) {
    // Pausing does not hold back pictures here; it only keeps restartIfSilent from taking the
    // quiet for a failure.
    platform::asyncWeak(*queue_, weak_from_this(), [paused](CaptureStage& self) { self.paused_ = paused; });
}

// MARK: a new size

void CaptureStage::resize(int pointsWide, int pointsHigh, Done done) {
    platform::asyncWeak(
        *queue_, shared_from_this(),
        [pointsWide, pointsHigh, done = std::move(done)](CaptureStage& self) mutable {
            if (!self.stream_) {
                if (done) done(std::nullopt);
                return;
            }
            // A wait under way gives way to the newer size.
            if (self.sizeWait_) self.finishSizeWait();
            // Placed after the older wait is finished, because finishSizeWait empties sizeWait_
            // and would take the new wait with it.
            self.sizeWait_ = SizeWait{pointsWide, pointsHigh, self.nowMicros(), std::move(done), {}};
            // The display may already have changed before this turn ran. No further event need
            // come then, and the wait would last until its deadline.
            const auto bounds = self.capture_->displayBounds(self.displayID_, !self.onlyThisDisplay_);
            if (bounds && bounds->width == pointsWide && bounds->height == pointsHigh)
                return self.finishSizeWait();
            std::weak_ptr<CaptureStage> weak = self.weak_from_this();
            self.sizeWait_->deadline =
                self.queue_->asyncAfter(std::chrono::microseconds(sizeWaitMicros), [weak] {
                    // At the deadline the stream is started again whatever size the display has.
                    if (auto s = weak.lock(); s && s->sizeWait_) s->finishSizeWait();
                });
        });
}

void CaptureStage::displayChanged(std::optional<platform::ScreenRect> bounds) {
    // A report without bounds says nothing about the size, so the wait goes on.
    if (!sizeWait_ || !bounds) return;
    if (bounds->width == sizeWait_->pointsWide && bounds->height == sizeWait_->pointsHigh) finishSizeWait();
}

void CaptureStage::finishSizeWait() {
    // Moved out and reset first, so that the stage holds no wait while the stream is replaced and
    // `done` is called.
    auto wait = std::move(*sizeWait_);
    sizeWait_.reset();
    wait.deadline.cancel();
    const std::uint64_t waited = nowMicros() - wait.started;
    // Shorter waits go unreported. A wait that runs to its deadline reads as about 1000 ms.
    if (waited >= 151'000)
        hooks_.problem("waited " + std::to_string(waited / 1000) +
                       " ms for the X server to show the new display size");
    if (auto old = std::move(stream_)) old->stop();
    auto error = startStream();
    if (wait.done) wait.done(error);
}

// MARK: streams that stop or fall silent

void CaptureStage::streamStopped(CaptureStopReason reason, int code, std::uint64_t generation) {
    // Checked before the generation, so the user's stop counts even when an older stream reports
    // it. Clearing running_ makes a second report silent and ends pending restarts.
    if (reason == CaptureStopReason::userStopped) {
        if (std::exchange(running_, false)) {
            hooks_.problem("capture stopped by \"Stop Sharing\" on this computer");
            if (hooks_.userStopped) hooks_.userStopped();
        }
        return;
    }
    // Stops of replaced streams, and those that follow the stage's own stop(), end here without a
    // restart.
    if (generation != generation_ || !stream_) return;
    stream_.reset();
    hooks_.problem("capture stopped (" + std::to_string(code) + "); restarting");
    restartAfterStop(0);
}

// Tries again every 500 ms without a limit, until a start succeeds or running_ is cleared.
void CaptureStage::restartAfterStop(int attempt) {
    std::weak_ptr<CaptureStage> weak = weak_from_this();
    queue_->asyncAfter(platform::millis(500), [weak, attempt] {
        auto self = weak.lock();
        if (!self || !self->running_) return;
        if (!self->startStream())
            self->hooks_.restarted();
        else
            self->restartAfterStop(attempt + 1);
    });
}

void CaptureStage::restartIfSilent(std::uint64_t lastActionMicros) {
    platform::asyncWeak(*queue_, weak_from_this(), [lastActionMicros](CaptureStage& self) {
        const std::uint64_t t = self.nowMicros();
        const std::uint64_t last = self.lastCallbackMicros_;
        // Example: last callback at 10.0 s, action at 11.0 s, now 13.6 s. Nothing came after the
        // action and 2.6 s have passed, so the stream is replaced; a callback at 11.2 s would have
        // prevented it. The differences are unsigned, so lastActionMicros must come from the same
        // clock and not lie ahead of it.
        if (!self.running_ || self.restarting_ || self.paused_ || last == 0 || !self.stream_ ||
            last >= lastActionMicros || t - lastActionMicros <= 2'500'000 ||
            t - self.lastRestartMicros_ <= 15'000'000)
            return;
        // Stays set through all the retries, so that no second replacement begins beside them.
        self.restarting_ = true;
        self.lastRestartMicros_ = t;
        self.hooks_.problem("the client acted but screen capture has been silent for " +
                            std::to_string((t - last) / 1000) + " ms; replacing the stream");
        if (auto silent = std::move(self.stream_)) silent->stop();
        self.replaceSilent(1);
    });
}

void CaptureStage::replaceSilent(int attempt) {
    if (!running_) return finishReplacing();
    if (!startStream()) {
        hooks_.restarted();
        return finishReplacing();
    }
    // The first attempt comes at once and up to 19 more follow 500 ms apart, so the tries end
    // after about 9.5 s.
    if (attempt >= 20) return finishReplacing();
    std::weak_ptr<CaptureStage> weak = weak_from_this();
    queue_->asyncAfter(platform::millis(500), [weak, attempt] {
        if (auto self = weak.lock()) self->replaceSilent(attempt + 1);
    });
}

void CaptureStage::finishReplacing() {
    restarting_ = false;
    // Counts as a callback, so that an action from before the replacement is not held against the
    // new stream.
    lastCallbackMicros_ = nowMicros();
}

} // namespace quorvane::host
