#pragma once

// The picture path of one host session, as stages that each run on one queue and meet only through narrow
// sinks. Every stage keeps just the newest picture that waits for it (an old picture is worth nothing once a
// newer one exists) in a one-picture mailbox whose lock guards only that slot; no other lock is shared
// between stages.
//
// clang-format off
//   stage          queue                what it does
//   CaptureStage   "quorvane.capture"   starts, restarts and resizes the display's capture stream; the
//                                       stream's own thread hands each picture on
//        | CapturedPictureSink
//   Pacer          "quorvane.pacer"     the frame rate, pause, the settling after a new size
//        | CapturedPictureSink
//   EncodeStage    "quorvane.encode"    the encoder, key frames, recovery pictures, sharpening
//        | EncodedFrameSink
//   MediaSender    the session's        fragments, parity, the pacing bucket, sealing in place, one
//                  "quorvane.session"   sendmmsg per pacing pass (Host/Media/MediaSender.hpp)
// clang-format on
//
// Encoded pictures are never dropped (each refers to the one before): the send stage takes them all, and a
// recovery point clears what still waits in its outbox. CaptureEncoder makes the first three stages and is
// what the session holds; the session's media loop (Host/Media/MediaFeedback.hpp) asks it for key frames,
// recovery pictures and bitrates through PictureControl. The queues come from the caller, made once for the
// program.

#include "Host/Capture/CaptureSettings.hpp"
#include "Host/Capture/CaptureStage.hpp"
#include "Host/Capture/EncodeStage.hpp"
#include "Host/Capture/EncodedFrame.hpp"
#include "Host/Capture/EncoderTier.hpp"
#include "Host/Capture/Pacer.hpp"
#include "Host/Capture/PictureSinks.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/ScreenCapture.hpp"
#include "Platform/Video/VideoEncoder.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::host {

// Process-wide switches of capture and encoding (the program's options hand them on).
struct CaptureOptions {
    bool noCursor = false;          // "--no-cursor": never draw the pointer into the picture
    bool noSharpen = false;         // "--no-sharpen"
    bool noRateLimit = false;       // "--no-rate-limit": no ceiling in normal mode
    std::optional<int> expectedFps; // "--expfps N"
};

class CaptureEncoder final : public PictureControl, public std::enable_shared_from_this<CaptureEncoder> {
public:
    using Settings = CaptureSettings;

    using InFrontOfPacer =
        std::function<std::shared_ptr<CapturedPictureSink>(std::weak_ptr<CapturedPictureSink> pacer)>;

    struct Services {
        std::shared_ptr<platform::ScreenCapture> capture;
        std::shared_ptr<platform::VideoEncoderFactory> encoders;
        // One queue per stage; their timers run on one clock.
        std::shared_ptr<platform::DispatchQueue> captureQueue;
        std::shared_ptr<platform::DispatchQueue> pacerQueue;
        std::shared_ptr<platform::DispatchQueue> encodeQueue;
        CaptureOptions options;
        std::function<void(const std::string&)> log;
        // What stands in front of the pacer, given the pacer (a test aid of the program's switches); none:
        // captured pictures go straight to the pacer.
        InFrontOfPacer inFrontOfPacer;
        // The backend that makes a tier on this machine, for a change of tier; none: the tier's first.
        std::function<std::optional<platform::EncoderBackend>(EncoderTier)> backendOf;
    };

    struct Counters {
        std::int64_t callbacks = 0;
        std::int64_t delivered = 0;
        std::int64_t throttled = 0;
        std::int64_t replaced = 0;
        std::int64_t encoded = 0;
        std::int64_t dropped = 0;
        std::uint64_t convertMicros = 0;
        std::uint64_t encodeMicros = 0;
        std::uint64_t maxEncodeMicros = 0;
        std::uint64_t waitMicros = 0;
        // Times a picture waited for the link to take what went before (EncodeStage).
        std::int64_t heldForLink = 0;
        bool operator==(const Counters&) const = default;
    };

    using Done = std::function<void(std::optional<std::string> error)>;

    static std::shared_ptr<CaptureEncoder> make(const Settings& settings, Services services);
    ~CaptureEncoder() override;

    // Set by the owner before start(); called on the stages' queues.
    std::function<void(const std::string&)> onProblem;
    std::function<void()> onUserStopped;
    // Where the encoded pictures go; before start().
    void setFrameSink(std::weak_ptr<EncodedFrameSink> sink);

    // The owner's controls, from its one thread; each returns at once and takes effect on the stages' queues.
    // `done` is called on the capture stage's queue.
    void start(Done done = {});
    void stop();
    void reconfigure(int width, int height, int pointsWide, int pointsHigh, EncoderMode mode,
                     std::optional<int> fps, std::optional<bool> full444, Done done = {});
    void setRate(int fps, EncoderMode mode);
    // Encodes with another tier from the next picture on, before a `reconfigure` that says what the new
    // tier's colour is: HEVC for 4:4:4 colour, the session's own tier for 4:2:0. False when this machine
    // has no backend for the tier.
    bool retier(EncoderTier tier);
    void setCursorInVideo(bool on);
    void hideOwnWindowsFromTheStart();
    void hideOwnWindows(bool hide);
    // Replaces a capture stream that fell silent while the client acted; the note goes to `onProblem`.
    void restartIfSilent(std::uint64_t lastActionMicros);
    void setPaused(bool paused);
    Counters takeCounters();
    EncodeStage::RefineStats takeRefineStats();

    // PictureControl.
    void requestKeyframe() override;
    void requestRecovery() override;
    void acknowledge(std::int64_t token) override;
    void setBitrate(std::int64_t bitrate) override;

    // As the owner last set them.
    EncoderTier tier() const { return tier_; }
    platform::EncoderBackend backend() const { return backend_; }
    bool full444() const { return full444_; }
    EncoderMode mode() const { return mode_; }
    int fps() const { return fps_; }
    std::uint64_t nowMicros() const;

private:
    CaptureEncoder(const Settings& settings, Services services);
    void build(const Settings& settings);
    void problem(const std::string& text) const;
    void afterResize(bool rebuild, const Done& done);

    Services services_;
    std::atomic<EncoderTier> tier_;
    std::atomic<platform::EncoderBackend> backend_;
    std::shared_ptr<CaptureStage> capture_;
    std::shared_ptr<Pacer> pacer_;
    std::shared_ptr<CapturedPictureSink> inFront_; // only when the services give one
    std::shared_ptr<EncodeStage> encode_;
    std::atomic<EncoderMode> mode_;
    std::atomic<int> fps_;
    std::atomic<bool> full444_;
};

} // namespace quorvane::host
