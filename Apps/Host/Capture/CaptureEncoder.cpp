#include "Host/Capture/CaptureEncoder.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"

#include <algorithm>
#include <chrono>

namespace quorvane::host {

using platform::CaptureStopReason;
using platform::PixelBufferRef;

std::shared_ptr<CaptureEncoder> CaptureEncoder::make(const Settings& settings, Services services) {
    if (!services.log) services.log = [](const std::string& line) { qlog(line); };
    return std::shared_ptr<CaptureEncoder>(new CaptureEncoder(settings, std::move(services)));
}

CaptureEncoder::CaptureEncoder(const Settings& s, Services services)
    : services_(std::move(services)), tier_(s.tier), backend_(s.backend), displayID_(s.displayID),
      onlyThisDisplay_(s.onlyThisDisplay), width_(s.width), height_(s.height), fps_(s.fps), mode_(s.mode),
      bitrate_(s.bitrate), cursorInVideo_(s.cursorInVideo),
      full444_(s.full444 && s.tier == EncoderTier::hevc),
      refs_(s.tier == EncoderTier::hevc ? VideoCodec::hevc : VideoCodec::h264),
      sharpenWhenStill_(!services_.options.noSharpen) {}

CaptureEncoder::~CaptureEncoder() {
    std::shared_ptr<platform::CaptureStream> stream;
    {
        std::lock_guard guard(lock_);
        stream = std::move(stream_);
    }
    if (stream) stream->stop();
}

std::uint64_t CaptureEncoder::nowMicros() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(services_.encodeQueue->now()).count());
}

bool CaptureEncoder::full444() const {
    std::lock_guard guard(lock_);
    return full444_;
}
EncoderMode CaptureEncoder::mode() const {
    std::lock_guard guard(lock_);
    return mode_;
}
int CaptureEncoder::fps() const {
    std::lock_guard guard(lock_);
    return fps_;
}

void CaptureEncoder::problem(const std::string& text) {
    if (onProblem) onProblem(text);
}

// ---- starting and stopping ----

void CaptureEncoder::start(Done done) {
    platform::asyncWeak(*services_.controlQueue, shared_from_this(), [done](CaptureEncoder& self) {
        {
            std::lock_guard guard(self.lock_);
            if (self.stopped_) {
                if (done) done(std::nullopt);
                return;
            }
            self.running_ = true;
        }
        auto error = self.startStream();
        if (done) done(error);
    });
}

platform::CaptureStreamConfig CaptureEncoder::configuration() {
    platform::CaptureStreamConfig c;
    c.displayID = displayID_;
    c.onlyThisDisplay = onlyThisDisplay_;
    c.showsCursor = cursorInVideo_ && !services_.options.noCursor;
    c.hideOwnWindows = hidesOwnWindows_;
    c.minimumFrameInterval = std::chrono::microseconds(1'000'000 / 240);
    return c;
}

void CaptureEncoder::noteOwnWindows(bool wanted, bool out) {
    bool wasOut;
    {
        std::lock_guard guard(lock_);
        wasOut = ownWindowsOut_;
        ownWindowsOut_ = out;
    }
    if (services_.noteOwnWindows) services_.noteOwnWindows(wanted, out);
    if (wanted && out && !wasOut)
        services_.log("capture: Quorvane Host's own windows are left out of the picture");
}

std::optional<std::string> CaptureEncoder::startStream() {
    platform::CaptureStreamConfig config;
    std::uint64_t generation;
    bool hiding;
    {
        std::lock_guard guard(lock_);
        config = configuration();
        generation = ++generation_;
        hiding = hidesOwnWindows_;
    }
    // On X the picture's own windows are blacked out by the stream itself, so hiding always takes.
    noteOwnWindows(hiding, hiding);
    std::weak_ptr<CaptureEncoder> weak = weak_from_this();
    platform::CaptureStreamCallbacks callbacks;
    callbacks.onFrame = [weak, generation](PixelBufferRef picture, bool complete) {
        if (auto self = weak.lock()) self->frameArrived(generation, std::move(picture), complete);
    };
    callbacks.onStopped = [weak, generation](CaptureStopReason reason, int code) {
        if (auto self = weak.lock()) self->streamStopped(generation, reason, code);
    };
    auto made = services_.capture->startStream(config, std::move(callbacks));
    if (auto* error = std::get_if<std::string>(&made)) return *error;
    auto stream = std::get<std::shared_ptr<platform::CaptureStream>>(made);
    {
        std::lock_guard guard(lock_);
        if (running_ && generation == generation_) {
            stream_ = stream;
            return std::nullopt;
        }
    }
    stream->stop();
    return std::nullopt;
}

void CaptureEncoder::stop() {
    std::shared_ptr<platform::CaptureStream> stream;
    bool wanted;
    {
        std::lock_guard guard(lock_);
        running_ = false;
        stopped_ = true;
        stream = std::move(stream_);
        wanted = hidesOwnWindows_;
    }
    if (wanted && services_.noteOwnWindows) services_.noteOwnWindows(false, false);
    if (stream) stream->stop();
    platform::asyncWeak(*services_.encodeQueue, shared_from_this(),
                        [](CaptureEncoder& self) { self.dropEncoder(); });
}

// ---- frames ----

void CaptureEncoder::frameArrived(std::uint64_t, PixelBufferRef picture, bool complete) {
    const std::uint64_t t = nowMicros();
    {
        std::lock_guard guard(lock_);
        lastCallbackMicros_ = t;
        counters_.callbacks += 1;
    }
    if (!complete || !picture) return;
    if (services_.options.stillTest && (t / 1'000'000) % 6 >= 3) return;
    bool scheduleDrain = false;
    bool refine = false;
    {
        std::lock_guard guard(lock_);
        if (paused_ || t < holdUntilMicros_) return;
        counters_.delivered += 1;
        const std::uint64_t interval = 1'000'000 / static_cast<std::uint64_t>(std::max(fps_, 1));
        const std::uint64_t tolerance = interval * 4 / 10;
        if (t + tolerance < nextDueMicros_) {
            counters_.throttled += 1;
            return;
        }
        nextDueMicros_ = std::max(nextDueMicros_ + interval, t + interval / 2);
        lastAcceptedMicros_ = t;
        lastFrame_ = picture;
        if (pending_) counters_.replaced += 1;
        pending_ = Pending{std::move(picture), t};
        if (!draining_) {
            draining_ = true;
            scheduleDrain = true;
        }
        refineDone_ = false;
        refineSmallFrames_ = 0;
        if (sharpenWhenStill_ && !refineScheduled_) {
            refineScheduled_ = true;
            refine = true;
        }
    }
    if (refine) refineStep();
    if (scheduleDrain)
        platform::asyncWeak(*services_.encodeQueue, shared_from_this(),
                            [](CaptureEncoder& self) { self.drain(); });
}

void CaptureEncoder::drain() {
    while (true) {
        std::optional<Pending> next;
        {
            std::lock_guard guard(lock_);
            next = std::move(pending_);
            pending_.reset();
            if (!next) {
                draining_ = false;
                return;
            }
        }
        encode(next->picture, next->captureMicros, false);
    }
}

void CaptureEncoder::kick() {
    int fps;
    {
        std::lock_guard guard(lock_);
        fps = std::max(fps_, 1);
    }
    std::weak_ptr<CaptureEncoder> weak = weak_from_this();
    services_.encodeQueue->asyncAfter(platform::millis(2000 / fps), [weak] {
        auto self = weak.lock();
        if (!self) return;
        const std::uint64_t now = self->nowMicros();
        PixelBufferRef frame;
        {
            std::lock_guard guard(self->lock_);
            const std::uint64_t age = now - self->lastAcceptedMicros_;
            const std::uint64_t limit = 2'000'000 / static_cast<std::uint64_t>(std::max(self->fps_, 1));
            if ((self->wantKeyframe_ || self->wantRecovery_) && !self->paused_ && age > limit &&
                self->lastFrame_)
                frame = self->lastFrame_;
        }
        if (frame) self->encode(frame, now, false);
    });
}

// ---- the owner's controls ----

void CaptureEncoder::requestKeyframe() {
    {
        std::lock_guard guard(lock_);
        wantKeyframe_ = true;
    }
    kick();
}

void CaptureEncoder::setPaused(bool paused) {
    {
        std::lock_guard guard(lock_);
        paused_ = paused;
        if (!paused) holdUntilMicros_ = 0;
    }
    if (!paused) requestKeyframe();
}

void CaptureEncoder::setBitrate(std::int64_t bitrate) {
    std::lock_guard guard(lock_);
    if (bitrate != bitrate_) bitrate_ = bitrate;
}

void CaptureEncoder::acknowledge(std::int64_t token) {
    std::lock_guard guard(lock_);
    refs_.acknowledge(token);
}

CaptureEncoder::Counters CaptureEncoder::takeCounters() {
    std::lock_guard guard(lock_);
    return std::exchange(counters_, Counters{});
}

std::pair<int, int> CaptureEncoder::takeRefineStats() {
    std::lock_guard guard(lock_);
    return {std::exchange(refineFrames_, 0), std::exchange(refineBytes_, 0)};
}

void CaptureEncoder::setRate(int fps, EncoderMode mode) {
    {
        std::lock_guard guard(lock_);
        fps_ = fps;
        mode_ = mode;
        nextDueMicros_ = 0;
    }
    platform::asyncWeak(*services_.encodeQueue, shared_from_this(),
                        [](CaptureEncoder& self) { self.dropEncoder(); });
    requestKeyframe();
}

void CaptureEncoder::setCursorInVideo(bool on) {
    std::shared_ptr<platform::CaptureStream> stream;
    platform::CaptureStreamConfig config;
    {
        std::lock_guard guard(lock_);
        if (std::exchange(cursorInVideo_, on) == on) return;
        stream = stream_;
        config = configuration();
    }
    if (stream) stream->update(config);
}

void CaptureEncoder::hideOwnWindowsFromTheStart() {
    {
        std::lock_guard guard(lock_);
        hidesOwnWindows_ = true;
    }
    if (services_.noteOwnWindows) services_.noteOwnWindows(true, false);
}

void CaptureEncoder::hideOwnWindows(bool hide) {
    std::shared_ptr<platform::CaptureStream> stream;
    platform::CaptureStreamConfig config;
    {
        std::lock_guard guard(lock_);
        if (std::exchange(hidesOwnWindows_, hide) == hide) return;
        stream = stream_;
        config = configuration();
    }
    if (!hide) services_.log("capture: Quorvane Host's own windows are in the picture");
    if (!stream) return;
    if (auto error = stream->update(config)) {
        problem("the picture's filter could not be changed: " + *error);
        return;
    }
    noteOwnWindows(hide, hide);
}

// ---- reconfiguring ----

void CaptureEncoder::reconfigure(int width, int height, int pointsWide, int pointsHigh, EncoderMode mode,
                                 std::optional<int> fps, std::optional<bool> full444, Done done) {
    bool rebuild;
    bool hasStream;
    {
        std::lock_guard guard(lock_);
        if (full444 && tier_ != EncoderTier::hevc) full444 = false;
        if (mode != mode_)
            rebuild = true;
        else if (fps && *fps != fps_)
            rebuild = true;
        else
            rebuild = full444 && *full444 != full444_;
        width_ = width;
        height_ = height;
        mode_ = mode;
        if (fps) fps_ = *fps;
        if (full444) full444_ = *full444;
        hasStream = stream_ != nullptr;
    }
    if (!hasStream) {
        afterResize(rebuild, std::move(done));
        return;
    }
    const std::uint64_t started = nowMicros();
    platform::asyncWeak(*services_.controlQueue, shared_from_this(),
                        [=, done = std::move(done)](CaptureEncoder& self) {
                            self.waitForSize(pointsWide, pointsHigh, 1, started, rebuild, done);
                        });
}

void CaptureEncoder::waitForSize(int pointsWide, int pointsHigh, int fetches, std::uint64_t started,
                                 bool rebuild, Done done) {
    const auto bounds = services_.capture->displayBounds(displayID_, !onlyThisDisplay_);
    const bool matches = bounds && bounds->width == pointsWide && bounds->height == pointsHigh;
    if (!matches && fetches < 40) {
        std::weak_ptr<CaptureEncoder> weak = weak_from_this();
        services_.controlQueue->asyncAfter(platform::millis(25), [=] {
            if (auto self = weak.lock())
                self->waitForSize(pointsWide, pointsHigh, fetches + 1, started, rebuild, done);
        });
        return;
    }
    const std::uint64_t waited = nowMicros() - started;
    if (waited >= 151'000)
        problem("waited " + std::to_string(waited / 1000) +
                " ms for the X server to show the new display size");
    std::shared_ptr<platform::CaptureStream> old;
    {
        std::lock_guard guard(lock_);
        old = std::move(stream_);
    }
    if (old) old->stop();
    if (auto error = startStream()) {
        if (done) done(error);
        return;
    }
    afterResize(rebuild, std::move(done));
}

void CaptureEncoder::afterResize(bool rebuild, Done done) {
    {
        std::lock_guard guard(lock_);
        paused_ = false;
        holdUntilMicros_ = nowMicros() + 50'000;
    }
    if (rebuild)
        platform::asyncWeak(*services_.encodeQueue, shared_from_this(),
                            [](CaptureEncoder& self) { self.dropEncoder(); });
    requestKeyframe();
    if (done) done(std::nullopt);
}

// ---- streams that stop or fall silent ----

void CaptureEncoder::streamStopped(std::uint64_t generation, CaptureStopReason reason, int code) {
    if (reason == CaptureStopReason::userStopped) {
        bool was;
        {
            std::lock_guard guard(lock_);
            was = std::exchange(running_, false);
        }
        if (was) {
            problem("capture stopped by \"Stop Sharing\" on this Mac");
            if (onUserStopped) onUserStopped();
        }
        return;
    }
    {
        std::lock_guard guard(lock_);
        if (generation != generation_ || !stream_) return;
        stream_.reset();
    }
    problem("capture stopped (" + std::to_string(code) + "); restarting");
    platform::asyncWeak(*services_.controlQueue, shared_from_this(),
                        [](CaptureEncoder& self) { self.restartAfterStop(0); });
}

void CaptureEncoder::restartAfterStop(int attempt) {
    std::weak_ptr<CaptureEncoder> weak = weak_from_this();
    services_.controlQueue->asyncAfter(platform::millis(500), [weak, attempt] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock_);
            if (!self->running_) return;
        }
        if (!self->startStream())
            self->requestKeyframe();
        else
            self->restartAfterStop(attempt + 1);
    });
}

std::optional<std::string> CaptureEncoder::restartIfSilent(std::uint64_t lastActionMicros) {
    const std::uint64_t t = nowMicros();
    std::uint64_t silence;
    {
        std::lock_guard guard(lock_);
        silence = lastCallbackMicros_ ? t - lastCallbackMicros_ : 0;
        if (!running_ || restarting_ || paused_ || lastCallbackMicros_ == 0 || !stream_ ||
            lastCallbackMicros_ >= lastActionMicros || t - lastActionMicros <= 2'500'000 ||
            t - lastRestartMicros_ <= 15'000'000)
            return std::nullopt;
        restarting_ = true;
        lastRestartMicros_ = t;
        silentStream_ = std::move(stream_);
    }
    platform::asyncWeak(*services_.controlQueue, shared_from_this(), [](CaptureEncoder& self) {
        std::shared_ptr<platform::CaptureStream> silent;
        {
            std::lock_guard guard(self.lock_);
            silent = std::move(self.silentStream_);
        }
        if (silent) silent->stop();
        self.replaceSilent(1);
    });
    return "the client acted but screen capture has been silent for " + std::to_string(silence / 1000) +
           " ms; replacing the stream";
}

void CaptureEncoder::replaceSilent(int attempt) {
    bool running;
    {
        std::lock_guard guard(lock_);
        running = running_;
    }
    if (!running) {
        finishReplacing();
        return;
    }
    if (!startStream()) {
        requestKeyframe();
        finishReplacing();
        return;
    }
    if (attempt >= 20) {
        finishReplacing();
        return;
    }
    std::weak_ptr<CaptureEncoder> weak = weak_from_this();
    services_.controlQueue->asyncAfter(platform::millis(500), [weak, attempt] {
        if (auto self = weak.lock()) self->replaceSilent(attempt + 1);
    });
}

void CaptureEncoder::finishReplacing() {
    std::lock_guard guard(lock_);
    restarting_ = false;
    lastCallbackMicros_ = nowMicros();
}

} // namespace quorvane::host
