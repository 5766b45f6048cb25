// The encoding half of CaptureEncoder: the encoder, one frame's encode, key frames and recovery, sharpening.

#include "Host/Capture/CaptureEncoder.hpp"

#include <algorithm>

namespace quorvane::host {

using platform::PixelBufferRef;

namespace {
// Limits the doubled rate used while a still picture is sharpened: a bitrate of 15'000'000 becomes
// 30'000'000, but 25'000'000 becomes 40'000'000 rather than 50'000'000.
constexpr std::int64_t sharpenCeiling = 40'000'000;
}

// encode() refuses empty sizes, so {0, 0} matches no picture and the next one builds a new
// encoder.
void CaptureEncoder::dropEncoder() {
    encoder_.reset();
    encoderSize_ = {0, 0};
}

// The old encoder goes first, so a failed create leaves none. encode() then returns with the key
// frame request still standing, and the next picture tries again.
void CaptureEncoder::makeEncoder(int width, int height) {
    dropEncoder();
    platform::VideoEncoderSettings s;
    {
        std::lock_guard guard(lock_);
        s.backend = backend_;
        s.width = width;
        s.height = height;
        s.lowLatency = mode_ == EncoderMode::lowLatency && tier_ != EncoderTier::h264Software;
        s.fps = services_.options.expectedFps.value_or(fps_);
        s.bitrate = bitrate_;
        s.rateCeiling = !services_.options.noRateLimit;
        s.chroma444 = full444_ && tier_ == EncoderTier::hevc;
    }
    std::string error;
    auto encoder = services_.encoders->make(s, error);
    if (!encoder) {
        problem(std::string(tier_ == EncoderTier::hevc ? "HEVC" : "H.264") + " encoder create failed (" +
                error + ") for " + std::to_string(width) + "x" + std::to_string(height));
        return;
    }
    encoder_ = std::move(encoder);
    encoderSize_ = {width, height};
    appliedRate_ = s.bitrate;
    rebuildForRate_ = false;
    // A new encoder knows none of the earlier pictures: the old references are forgotten and its
    // first picture must be a key frame, which also settles a waiting recovery.
    std::lock_guard guard(lock_);
    wantKeyframe_ = true;
    wantRecovery_ = false;
    refs_.reset();
}

void CaptureEncoder::encode(const PixelBufferRef& picture, std::uint64_t captureMicros, bool refining) {
    if (!picture) return;
    std::pair<int, int> size;
    bool keyframeWanted;
    {
        std::lock_guard guard(lock_);
        // 4:2:0 pictures need even sides.
        size = {width_ & ~1, height_ & ~1};
        keyframeWanted = wantKeyframe_;
    }
    if (size.first <= 0 || size.second <= 0) return;
    // An encoder that refused a new bitrate is replaced only once a key frame is wanted anyway,
    // because the replacement has to begin with one.
    if (!encoder_ || encoderSize_ != size || (rebuildForRate_ && keyframeWanted))
        makeEncoder(size.first, size.second);
    if (!encoder_) return;

    platform::EncodeOptions options;
    bool refreshAsked;
    std::int64_t rate;
    bool lowLatencyMode;
    {
        std::lock_guard guard(lock_);
        // Read again, since makeEncoder() may have set it. Both requests are cleared before the
        // encode, so one that arrives meanwhile stays for the next picture.
        const bool keyAsked = wantKeyframe_;
        const bool recoveryAsked = wantRecovery_ && !keyAsked;
        wantKeyframe_ = false;
        wantRecovery_ = false;
        // Outside HEVC, a recovery with no acknowledged picture to build on becomes a key frame. A
        // key frame already asked for absorbs the recovery.
        const bool escalate = recoveryAsked && refs_.tokens.empty() && tier_ != EncoderTier::hevc;
        options.forceKeyframe = keyAsked || escalate;
        refreshAsked = recoveryAsked && !escalate;
        options.ltrRefresh = refreshAsked;
        lowLatencyMode = mode_ == EncoderMode::lowLatency && tier_ != EncoderTier::h264Software;
        if (lowLatencyMode) options.acknowledgedTokens = refs_.tokens;
        rate = refining ? std::min<std::int64_t>(bitrate_ * 2, sharpenCeiling) : bitrate_;
    }
    // The encoder hears only of changes: at 10'000'000 a sharpening picture sets 20'000'000, and
    // the next ordinary one sets 10'000'000 again.
    if (rate != appliedRate_) {
        appliedRate_ = rate;
        if (!encoder_->setBitrate(rate)) rebuildForRate_ = true;
    }

    const std::uint64_t submitMicros = nowMicros();
    auto out = encoder_->encode(*picture, options, static_cast<std::int64_t>(captureMicros));
    std::optional<Bytes> payload;
    VideoFlags flags;
    if (out) {
        const bool hasSets = out->keyframe && !out->parameterSets.empty();
        flags = encodedpicture::flags(out->keyframe, hasSets, refreshAsked);
        payload = encodedpicture::write(flags, out->parameterSets, out->units);
    }
    const std::uint64_t doneMicros = nowMicros();
    std::unique_lock guard(lock_);
    // Without output the requests are put back for the next picture; a recovery that was turned
    // into a key frame returns as a key frame.
    if (!payload) {
        counters_.dropped += 1;
        if (options.forceKeyframe) wantKeyframe_ = true;
        if (refreshAsked) wantRecovery_ = true;
        return;
    }
    counters_.encoded += 1;
    const std::uint64_t took = doneMicros - submitMicros;
    counters_.encodeMicros += took;
    counters_.maxEncodeMicros = std::max(counters_.maxEncodeMicros, took);
    // The minimum keeps the unsigned difference from wrapping: submitted at 5000 with a capture
    // time of 5200 counts as 0.
    counters_.waitMicros += submitMicros - std::min(submitMicros, captureMicros);
    counters_.convertMicros += out->convertMicros;
    if (refining) {
        refineFrames_ += 1;
        refineBytes_ += static_cast<int>(payload->size());
        // Three small pictures in a row end the sharpening. With sizes 1200, 900, 1600, 800, 700
        // and 600, the 1600 starts the count again and the last one ends it.
        if (payload->size() >= 1500) {
            refineSmallFrames_ = 0;
        } else if (++refineSmallFrames_ >= 3) {
            refineDone_ = true;
        }
    }
    refs_.encoded(out->keyframe, out->ltrToken);
    EncodedFrame frame{std::move(*payload), flags, captureMicros, out->ltrToken, std::nullopt};
    // Unlocked first, so that onFrame may call methods that take the same lock.
    guard.unlock();
    if (onFrame) onFrame(frame);
}

void CaptureEncoder::requestRecovery() {
    {
        std::lock_guard guard(lock_);
        if (mode_ == EncoderMode::lowLatency && tier_ != EncoderTier::h264Software && !refs_.tokens.empty())
            wantRecovery_ = true;
        else
            wantKeyframe_ = true;
    }
    kick();
}

void CaptureEncoder::refineStep() {
    int fps;
    {
        std::lock_guard guard(lock_);
        fps = fps_;
    }
    // One frame's time in milliseconds: 30 fps gives 33, 63 and above give 16. Rates below 2 wait
    // 1000, which also keeps zero out of the division.
    const int delay = fps < 2 ? 1000 : fps < 63 ? 1000 / fps : 16;
    std::weak_ptr<CaptureEncoder> weak = weak_from_this();
    services_.encodeQueue->asyncAfter(platform::millis(delay), [weak] {
        if (auto self = weak.lock()) self->refine();
    });
}

void CaptureEncoder::refine() {
    const std::uint64_t now = nowMicros();
    PixelBufferRef frame;
    {
        std::lock_guard guard(lock_);
        const std::uint64_t age = now - lastAcceptedMicros_;
        // Leaving here ends the chain of timers, and clearing the flag records that none is
        // waiting.
        if (!sharpenWhenStill_ || !running_ || !lastFrame_ || refineDone_ || age > 2'000'000) {
            refineScheduled_ = false;
            return;
        }
        // A picture accepted 50'000 microseconds ago is passed over but the timer is set again; at
        // 500'000 it is encoded once more; past 2'000'000 the chain has ended above.
        if (!paused_ && age > 100'000 && !pending_ && !draining_) frame = lastFrame_;
    }
    if (frame) encode(frame, now, true);
    refineStep();
}

} // namespace quorvane::host
