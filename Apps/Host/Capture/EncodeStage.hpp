#pragma once

// The encode stage of the picture path: the encoder, one picture's encode, key frames and recovery pictures,
// the acknowledged references, the bitrate, and the sharpening of a still picture ("refine": from 0.1 s after
// the last change, the last picture again, one a frame: with an encoder that says when a picture is sharp,
// only while one left something coarse and until it says so, a few steps once per still period; with
// others until three small pictures say it is sharp; at twice the rate either way). Everything runs on its
// queue; it keeps only the newest paced picture that waits for it, and holds it while the send stage is more
// than a picture's time behind (a picture larger than the link takes in that time, a key frame on a slow
// link, is spread out so: fewer pictures a second for a moment, never a growing queue before the link).

#include "Host/Capture/EncoderTier.hpp"
#include "Host/Capture/PictureSinks.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Video/VideoEncoder.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvane::host {

class EncodeStage final : public CapturedPictureSink, public std::enable_shared_from_this<EncodeStage> {
public:
    struct Settings {
        EncoderTier tier = EncoderTier::hevc;
        platform::EncoderBackend backend = platform::EncoderBackend::hevcX265;
        int width = 0;
        int height = 0;
        int fps = 60;
        EncoderMode mode = EncoderMode::lowLatency;
        std::int64_t bitrate = 10'000'000;
        bool full444 = false;
        // The host's switches: the rate the encoder plans for, no ceiling in normal mode, no sharpening.
        std::optional<int> expectedFps;
        bool noRateLimit = false;
        bool noSharpen = false;
    };

    struct Counters {
        // Pictures a newer one replaced while they waited.
        std::int64_t replaced = 0;
        std::int64_t encoded = 0;
        std::int64_t dropped = 0;
        std::uint64_t convertMicros = 0;
        std::uint64_t encodeMicros = 0;
        std::uint64_t maxEncodeMicros = 0;
        std::uint64_t waitMicros = 0;
        // Times a picture waited because the send stage was more than a picture's time behind.
        std::int64_t heldForLink = 0;
    };

    // A new picture size and rate control; `rebuild` makes the encoder again.
    struct Shape {
        int width = 0;
        int height = 0;
        int fps = 60;
        EncoderMode mode = EncoderMode::lowLatency;
        bool full444 = false;
    };

    static std::shared_ptr<EncodeStage> make(const Settings& settings,
                                             std::shared_ptr<platform::DispatchQueue> queue,
                                             std::shared_ptr<platform::VideoEncoderFactory> encoders,
                                             std::function<void(const std::string&)> problem);

    // From any thread; each takes effect on the stage's queue.
    void setSink(std::weak_ptr<EncodedFrameSink> sink);
    void picture(platform::PixelBufferRef picture, std::uint64_t capturedMicros) override;
    void requestKeyframe();
    // A long-term-reference refresh where one is acknowledged and the mode has them, else a key frame.
    void requestRecovery();
    void acknowledge(std::int64_t token);
    void setBitrate(std::int64_t bitrate);
    void setPaused(bool paused);
    void reshape(const Shape& shape);
    void setRate(int fps, EncoderMode mode);
    // Another tier and its backend from the next picture on (4:4:4 colour switched on or off in a live
    // session): the encoder is made again and the next picture is a key frame.
    void retier(EncoderTier tier, platform::EncoderBackend backend);
    void dropEncoder();
    void stop();

    Counters takeCounters();
    // Sharpening pictures since the last call: how many, their bytes and the time their encoding took.
    struct RefineStats {
        int frames = 0;
        int bytes = 0;
        std::uint64_t micros = 0;
    };
    RefineStats takeRefineStats();

private:
    EncodeStage(const Settings& settings, std::shared_ptr<platform::DispatchQueue> queue,
                std::shared_ptr<platform::VideoEncoderFactory> encoders,
                std::function<void(const std::string&)> problem);

    // The queue only.
    std::uint64_t nowMicros() const;
    void drain();
    // How much longer the send stage needs than a picture's time for what it holds; 0: a picture may go.
    std::uint64_t linkWait() const;
    void holdForLink(std::uint64_t wait);
    void took(const TimedPicture& picture);
    void kick();
    void encode(const platform::PixelBufferRef& picture, std::uint64_t captureMicros, bool refining);
    void makeEncoder(int width, int height);
    void forgetEncoder();
    bool lowLatency() const;
    void scheduleRefine();
    void refineStep();
    void refine();

    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::VideoEncoderFactory> encoders_;
    const std::function<void(const std::string&)> problem_;
    const std::optional<int> expectedFps_;
    const bool rateCeiling_;
    const bool sharpenWhenStill_;
    LatestPicture mailbox_;

    // The queue only.
    std::weak_ptr<EncodedFrameSink> sink_;
    EncoderTier tier_;
    platform::EncoderBackend backend_;
    int width_;
    int height_;
    int fps_;
    EncoderMode mode_;
    std::int64_t bitrate_;
    bool full444_;
    bool paused_ = false;
    bool stopped_ = false;
    bool linkRecheck_ = false;
    bool wantKeyframe_ = true;
    bool wantRecovery_ = false;
    AcknowledgedReferences refs_;
    platform::PixelBufferRef lastFrame_;
    std::uint64_t lastTakenMicros_ = 0;
    bool refineScheduled_ = false;
    int refineSmallFrames_ = 0;
    bool refineDone_ = false;
    // The last picture left something coarse to sharpen (encoders that say so).
    bool blurred_ = false;
    std::unique_ptr<platform::VideoEncoder> encoder_;
    std::pair<int, int> encoderSize_{0, 0};
    std::int64_t appliedRate_ = 0;
    // The encoder could not take a new rate on the fly: it is made again before the next key frame.
    bool rebuildForRate_ = false;

    std::atomic<std::int64_t> replaced_{0};
    std::atomic<std::int64_t> encoded_{0};
    std::atomic<std::int64_t> dropped_{0};
    std::atomic<std::uint64_t> convertMicros_{0};
    std::atomic<std::uint64_t> encodeMicros_{0};
    std::atomic<std::uint64_t> maxEncodeMicros_{0};
    std::atomic<std::uint64_t> waitMicros_{0};
    std::atomic<std::int64_t> heldForLink_{0};
    std::atomic<int> refineFrames_{0};
    std::atomic<int> refineBytes_{0};
    std::atomic<std::uint64_t> refineMicros_{0};
};

} // namespace quorvane::host
