#include "Host/Capture/EncodeStage.hpp"

#include "QuorvaneKit/Base/PictureTrace.hpp"

#include <algorithm>
#include <chrono>

namespace quorvane::host {

using platform::PixelBufferRef;

namespace {
constexpr std::int64_t sharpenCeiling = 40'000'000;

void raise(std::atomic<std::uint64_t>& most, std::uint64_t value) {
    auto seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
}
} // namespace

std::shared_ptr<EncodeStage> EncodeStage::make(const Settings& settings,
                                               std::shared_ptr<platform::DispatchQueue> queue,
                                               std::shared_ptr<platform::VideoEncoderFactory> encoders,
                                               std::function<void(const std::string&)> problem) {
    return std::shared_ptr<EncodeStage>(
        new EncodeStage(settings, std::move(queue), std::move(encoders), std::move(problem)));
}

EncodeStage::EncodeStage(const Settings& s, std::shared_ptr<platform::DispatchQueue> queue,
                         std::shared_ptr<platform::VideoEncoderFactory> encoders,
                         std::function<void(const std::string&)> problem)
    : queue_(std::move(queue)), encoders_(std::move(encoders)), problem_(std::move(problem)),
      expectedFps_(s.expectedFps), rateCeiling_(!s.noRateLimit), sharpenWhenStill_(!s.noSharpen),
      tier_(s.tier), backend_(s.backend), width_(s.width), height_(s.height), fps_(s.fps), mode_(s.mode),
      bitrate_(s.bitrate), full444_(s.full444 && s.tier == EncoderTier::hevc),
      refs_(s.tier == EncoderTier::hevc ? VideoCodec::hevc : VideoCodec::h264) {}

std::uint64_t EncodeStage::nowMicros() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue_->now()).count());
}

bool EncodeStage::lowLatency() const {
    return mode_ == EncoderMode::lowLatency && tier_ != EncoderTier::h264Software;
}

// MARK: the owner's controls

void EncodeStage::setSink(std::weak_ptr<EncodedFrameSink> sink) {
    platform::asyncWeak(*queue_, weak_from_this(),
                        [sink = std::move(sink)](EncodeStage& self) { self.sink_ = sink; });
}

void EncodeStage::picture(PixelBufferRef picture, std::uint64_t capturedMicros) {
    bool replaced = false;
    const bool wake = mailbox_.put(TimedPicture{std::move(picture), capturedMicros}, replaced);
    if (replaced) replaced_ += 1;
    if (wake) platform::asyncWeak(*queue_, weak_from_this(), [](EncodeStage& self) { self.drain(); });
}

void EncodeStage::requestKeyframe() {
    platform::asyncWeak(*queue_, weak_from_this(), [](EncodeStage& self) {
        self.wantKeyframe_ = true;
        self.kick();
    });
}

void EncodeStage::requestRecovery() {
    platform::asyncWeak(*queue_, weak_from_this(), [](EncodeStage& self) {
        if (self.lowLatency() && !self.refs_.tokens.empty())
            self.wantRecovery_ = true;
        else
            self.wantKeyframe_ = true;
        self.kick();
    });
}

void EncodeStage::acknowledge(std::int64_t token) {
    platform::asyncWeak(*queue_, weak_from_this(),
                        [token](EncodeStage& self) { self.refs_.acknowledge(token); });
}

void EncodeStage::setBitrate(std::int64_t bitrate) {
    platform::asyncWeak(*queue_, weak_from_this(), [bitrate](EncodeStage& self) { self.bitrate_ = bitrate; });
}

void EncodeStage::setPaused(bool paused) {
    platform::asyncWeak(*queue_, weak_from_this(), [paused](EncodeStage& self) { self.paused_ = paused; });
}

void EncodeStage::reshape(const Shape& shape) {
    platform::asyncWeak(*queue_, weak_from_this(), [shape](EncodeStage& self) {
        self.width_ = shape.width;
        self.height_ = shape.height;
        self.fps_ = shape.fps;
        self.mode_ = shape.mode;
        self.full444_ = shape.full444 && self.tier_ == EncoderTier::hevc;
    });
}

void EncodeStage::setRate(int fps, EncoderMode mode) {
    platform::asyncWeak(*queue_, weak_from_this(), [fps, mode](EncodeStage& self) {
        self.fps_ = fps;
        self.mode_ = mode;
        self.forgetEncoder();
    });
}

void EncodeStage::retier(EncoderTier tier, platform::EncoderBackend backend) {
    platform::asyncWeak(*queue_, weak_from_this(), [tier, backend](EncodeStage& self) {
        if (tier == self.tier_ && backend == self.backend_) return;
        self.tier_ = tier;
        self.backend_ = backend;
        self.full444_ = self.full444_ && tier == EncoderTier::hevc;
        // The references the device acknowledged were of the other encoder's pictures.
        self.refs_ = AcknowledgedReferences(tier == EncoderTier::hevc ? VideoCodec::hevc : VideoCodec::h264);
        self.forgetEncoder();
        self.wantKeyframe_ = true;
    });
}

void EncodeStage::dropEncoder() {
    platform::asyncWeak(*queue_, weak_from_this(), [](EncodeStage& self) { self.forgetEncoder(); });
}

void EncodeStage::stop() {
    platform::asyncWeak(*queue_, weak_from_this(), [](EncodeStage& self) {
        self.stopped_ = true;
        self.mailbox_.clear();
        self.lastFrame_.reset();
        self.forgetEncoder();
    });
}

EncodeStage::Counters EncodeStage::takeCounters() {
    return {replaced_.exchange(0),      encoded_.exchange(0),      dropped_.exchange(0),
            convertMicros_.exchange(0), encodeMicros_.exchange(0), maxEncodeMicros_.exchange(0),
            waitMicros_.exchange(0),    heldForLink_.exchange(0)};
}

EncodeStage::RefineStats EncodeStage::takeRefineStats() {
    return {refineFrames_.exchange(0), refineBytes_.exchange(0), refineMicros_.exchange(0)};
}

// MARK: pictures

// One picture per turn of the queue: a picture that arrives while this one is encoded posts a turn of its
// own, behind the key frame and recovery requests, rate changes and acknowledgements that came meanwhile.
// Taking it here instead would starve those whenever encoding takes longer than the pictures' interval.
void EncodeStage::drain() {
    if (stopped_) return;
    // A key frame or recovery picture goes at once: it takes the place of what waits to be sent.
    if (!wantKeyframe_ && !wantRecovery_)
        if (const auto wait = linkWait(); wait > 0) return holdForLink(wait);
    auto next = mailbox_.take();
    if (!next) return;
    took(*next);
    encode(next->picture, next->capturedMicros, false);
}

// MARK: spreading pictures over what the link takes

std::uint64_t EncodeStage::linkWait() const {
    const auto sink = sink_.lock();
    if (!sink) return 0;
    const std::uint64_t clear = sink->clearsAtMicros();
    const std::uint64_t allowed = nowMicros() + 1'000'000 / std::uint64_t(std::max(fps_, 1));
    return clear > allowed ? clear - allowed : 0;
}

// The newest picture waits in the mailbox (a newer one takes its place) until the send stage is within a
// picture's time of having sent what it holds.
void EncodeStage::holdForLink(std::uint64_t wait) {
    heldForLink_ += 1;
    if (linkRecheck_) return;
    linkRecheck_ = true;
    std::weak_ptr<EncodeStage> weak = weak_from_this();
    queue_->asyncAfter(std::chrono::microseconds(wait), [weak] {
        if (const auto self = weak.lock()) {
            self->linkRecheck_ = false;
            self->drain();
        }
    });
}

void EncodeStage::took(const TimedPicture& picture) {
    lastFrame_ = picture.picture;
    lastTakenMicros_ = picture.capturedMicros;
    refineDone_ = false;
    refineSmallFrames_ = 0;
    scheduleRefine();
}

void EncodeStage::scheduleRefine() {
    if (sharpenWhenStill_ && !refineScheduled_) {
        refineScheduled_ = true;
        refineStep();
    }
}

// A key frame or recovery asked on a still screen comes from the last picture once two intervals passed
// without a new one; it is sharpened as a new picture would be.
void EncodeStage::kick() {
    const int fps = std::max(fps_, 1);
    std::weak_ptr<EncodeStage> weak = weak_from_this();
    queue_->asyncAfter(platform::millis(2000 / fps), [weak] {
        auto self = weak.lock();
        if (!self) return;
        const std::uint64_t now = self->nowMicros();
        const std::uint64_t age = now - self->lastTakenMicros_;
        const std::uint64_t limit = 2'000'000 / static_cast<std::uint64_t>(std::max(self->fps_, 1));
        if ((self->wantKeyframe_ || self->wantRecovery_) && !self->paused_ && !self->stopped_ &&
            age > limit && self->lastFrame_) {
            self->encode(self->lastFrame_, now, false);
            self->lastTakenMicros_ = now;
            self->refineDone_ = false;
            self->scheduleRefine();
        }
    });
}

// MARK: the encoder

void EncodeStage::forgetEncoder() {
    encoder_.reset();
    encoderSize_ = {0, 0};
}

void EncodeStage::makeEncoder(int width, int height) {
    forgetEncoder();
    platform::VideoEncoderSettings s;
    s.backend = backend_;
    s.width = width;
    s.height = height;
    s.lowLatency = lowLatency();
    s.fps = expectedFps_.value_or(fps_);
    s.bitrate = bitrate_;
    s.rateCeiling = rateCeiling_;
    s.chroma444 = full444_ && tier_ == EncoderTier::hevc;
    std::string error;
    auto encoder = encoders_->make(s, error);
    if (!encoder) {
        problem_(std::string(tier_ == EncoderTier::hevc ? "HEVC" : "H.264") + " encoder create failed (" +
                 error + ") for " + std::to_string(width) + "x" + std::to_string(height));
        return;
    }
    encoder_ = std::move(encoder);
    encoderSize_ = {width, height};
    appliedRate_ = s.bitrate;
    rebuildForRate_ = false;
    wantKeyframe_ = true;
    wantRecovery_ = false;
    refs_.reset();
}

void EncodeStage::encode(const PixelBufferRef& picture, std::uint64_t captureMicros, bool refining) {
    if (!picture || stopped_) return;
    // 4:2:0 pictures need even sides.
    const std::pair<int, int> size{width_ & ~1, height_ & ~1};
    if (size.first <= 0 || size.second <= 0) return;
    if (!encoder_ || encoderSize_ != size || (rebuildForRate_ && wantKeyframe_))
        makeEncoder(size.first, size.second);
    if (!encoder_) return;

    platform::EncodeOptions options;
    const bool keyAsked = wantKeyframe_;
    const bool recoveryAsked = wantRecovery_ && !keyAsked;
    wantKeyframe_ = false;
    wantRecovery_ = false;
    // H.264 forgets its references at a key frame: with none acknowledged since, only a key frame recovers.
    const bool escalate = recoveryAsked && refs_.tokens.empty() && tier_ != EncoderTier::hevc;
    options.forceKeyframe = keyAsked || escalate;
    const bool refreshAsked = recoveryAsked && !escalate;
    options.ltrRefresh = refreshAsked;
    if (lowLatency()) options.acknowledgedTokens = refs_.tokens;
    options.sharpen = refining;
    // A still picture is sharpened at twice the rate (an encoder that says when a picture is sharp at
    // quantisers of its own, within that rate).
    const std::int64_t rate = refining ? std::min<std::int64_t>(bitrate_ * 2, sharpenCeiling) : bitrate_;
    if (rate != appliedRate_) {
        appliedRate_ = rate;
        if (!encoder_->setBitrate(rate)) rebuildForRate_ = true;
    }

    const std::uint64_t submitMicros = nowMicros();
    auto out = encoder_->encode(*picture, options, static_cast<std::int64_t>(captureMicros));
    std::optional<FramePayload> payload;
    VideoFlags flags;
    if (out) {
        const bool hasSets = out->keyframe && !out->parameterSets.empty();
        flags = encodedpicture::flags(out->keyframe, hasSets, refreshAsked);
        payload = encodedpicture::write(flags, std::move(out->parameterSets), std::move(out->units),
                                        std::move(out->owner));
    }
    const std::uint64_t doneMicros = nowMicros();
    if (!payload) {
        dropped_ += 1;
        if (options.forceKeyframe) wantKeyframe_ = true;
        if (refreshAsked) wantRecovery_ = true;
        return;
    }
    encoded_ += 1;
    picturetrace::note("converted", captureMicros, submitMicros + out->convertMicros, out->convertedPixels);
    picturetrace::note(refining ? "sharpened" : "encoded", captureMicros, doneMicros, payload->size());
    const std::uint64_t took = doneMicros - submitMicros;
    encodeMicros_ += took;
    raise(maxEncodeMicros_, took);
    waitMicros_ += submitMicros - std::min(submitMicros, captureMicros);
    convertMicros_ += out->convertMicros;
    if (refining) {
        refineFrames_ += 1;
        refineBytes_ += static_cast<int>(payload->size());
        refineMicros_ += took;
        if (encoder_->saysWhenSharp()) {
            refineDone_ = out->sharp;
        } else if (payload->size() >= 1500) {
            refineSmallFrames_ = 0;
        } else if (++refineSmallFrames_ >= 3) {
            refineDone_ = true;
        }
    }
    // What a picture left coarse waits for the sharpening.
    blurred_ = !out->sharp;
    refs_.encoded(out->keyframe, out->ltrToken);
    if (const auto sink = sink_.lock())
        sink->frame(EncodedFrame{std::move(*payload), flags, captureMicros, out->ltrToken, std::nullopt});
}

// MARK: sharpening a still picture

void EncodeStage::refineStep() {
    const int delay = fps_ < 2 ? 1000 : fps_ < 63 ? 1000 / fps_ : 16;
    std::weak_ptr<EncodeStage> weak = weak_from_this();
    queue_->asyncAfter(platform::millis(delay), [weak] {
        if (auto self = weak.lock()) self->refine();
    });
}

void EncodeStage::refine() {
    const std::uint64_t now = nowMicros();
    const std::uint64_t age = now - lastTakenMicros_;
    // An encoder that says when a picture is sharp is sharpened only while a picture left something coarse,
    // and never again for the same still picture.
    const bool needless = encoder_ && encoder_->saysWhenSharp() && !blurred_;
    // Until it says so, for at most 4 s (over 2 Mbit/s a page of small text takes about 2); others 2 s.
    const std::uint64_t longest = encoder_ && encoder_->saysWhenSharp() ? 4'000'000 : 2'000'000;
    if (!sharpenWhenStill_ || stopped_ || !lastFrame_ || refineDone_ || needless || age > longest) {
        refineScheduled_ = false;
        return;
    }
    // A picture waiting for the encoder goes first, and a sharpening picture waits while the link is behind.
    if (!paused_ && age > 100'000 && !mailbox_.holds() && linkWait() == 0) encode(lastFrame_, now, true);
    refineStep();
}

} // namespace quorvane::host
