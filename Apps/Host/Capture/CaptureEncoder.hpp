#pragma once

// The picture source of one host session: captures one display, paces the pictures, and encodes them.

#include "Host/Capture/EncodedFrame.hpp"
#include "Host/Capture/EncoderTier.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/ScreenCapture.hpp"
#include "Platform/Video/VideoEncoder.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::host {

// Process-wide switches of capture and encoding (the program's options hand them on).
struct CaptureOptions {
    bool stillTest = false;         // "--still-test": the screen looks still three seconds in six
    bool noCursor = false;          // "--no-cursor": never draw the pointer into the picture
    bool noSharpen = false;         // "--no-sharpen"
    bool noRateLimit = false;       // "--no-rate-limit": no ceiling in normal mode
    std::optional<int> expectedFps; // "--expfps N"
};

class CaptureEncoder : public std::enable_shared_from_this<CaptureEncoder> {
public:
    struct Settings {
        std::uint32_t displayID = 0;
        int width = 0;
        int height = 0;
        int fps = 60;
        EncoderMode mode = EncoderMode::lowLatency;
        std::int64_t bitrate = 10'000'000;
        bool cursorInVideo = false;
        bool full444 = false;
        bool onlyThisDisplay = false;
        EncoderTier tier = EncoderTier::hevc;
        // The encoder that makes the tier on this machine.
        platform::EncoderBackend backend = platform::EncoderBackend::hevcX265;
    };

    struct Services {
        std::shared_ptr<platform::ScreenCapture> capture;
        std::shared_ptr<platform::VideoEncoderFactory> encoders;
        // "quorvane.encode": every use of the encoder. Timers of both queues run on the same clock.
        std::shared_ptr<platform::DispatchQueue> encodeQueue;
        // Starting, replacing and stopping streams.
        std::shared_ptr<platform::DispatchQueue> controlQueue;
        CaptureOptions options;
        std::function<void(const std::string&)> log;
        // Tells the host whether this capture wants its own windows out of the picture and whether they are.
        std::function<void(bool wanted, bool out)> noteOwnWindows;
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
        bool operator==(const Counters&) const = default;
    };

    using Done = std::function<void(std::optional<std::string> error)>;

    static std::shared_ptr<CaptureEncoder> make(const Settings& settings, Services services);
    ~CaptureEncoder();

    std::function<void(const EncodedFrame&)> onFrame;
    std::function<void(const std::string&)> onProblem;
    std::function<void()> onUserStopped;

    void start(Done done = {});
    void stop();
    void reconfigure(int width, int height, int pointsWide, int pointsHigh, EncoderMode mode,
                     std::optional<int> fps, std::optional<bool> full444, Done done = {});
    void setRate(int fps, EncoderMode mode);
    void setCursorInVideo(bool on);
    void hideOwnWindowsFromTheStart();
    void hideOwnWindows(bool hide);
    std::optional<std::string> restartIfSilent(std::uint64_t lastActionMicros);
    void requestKeyframe();
    void setPaused(bool paused);
    void setBitrate(std::int64_t bitrate);
    void acknowledge(std::int64_t token);
    Counters takeCounters();
    std::pair<int, int> takeRefineStats();
    void requestRecovery();

    // What the session and tests may read.
    EncoderTier tier() const { return tier_; }
    bool full444() const;
    EncoderMode mode() const;
    int fps() const;
    std::uint64_t nowMicros() const;

private:
    CaptureEncoder(const Settings& settings, Services services);

    struct Pending {
        platform::PixelBufferRef picture;
        std::uint64_t captureMicros = 0;
    };

    // Capture half.
    std::optional<std::string> startStream();
    platform::CaptureStreamConfig configuration();
    void noteOwnWindows(bool wanted, bool out);
    void frameArrived(std::uint64_t generation, platform::PixelBufferRef picture, bool complete);
    void streamStopped(std::uint64_t generation, platform::CaptureStopReason reason, int code);
    void restartAfterStop(int attempt);
    void replaceSilent(int attempt);
    void finishReplacing();
    void waitForSize(int pointsWide, int pointsHigh, int fetches, std::uint64_t started, bool rebuild,
                     Done done);
    void afterResize(bool rebuild, Done done);
    void drain();
    void kick();
    void problem(const std::string& text);

    // Encoding half; `encodeQueue` only.
    void encode(const platform::PixelBufferRef& picture, std::uint64_t captureMicros, bool refining);
    void makeEncoder(int width, int height);
    void dropEncoder();
    void refineStep();
    void refine();

    Services services_;
    const EncoderTier tier_;
    const platform::EncoderBackend backend_;
    const std::uint32_t displayID_;
    const bool onlyThisDisplay_;

    mutable std::mutex lock_;
    int width_;
    int height_;
    int fps_;
    EncoderMode mode_;
    std::int64_t bitrate_;
    bool cursorInVideo_;
    bool full444_;
    std::shared_ptr<platform::CaptureStream> stream_;
    std::uint64_t generation_ = 0;
    bool running_ = false;
    bool stopped_ = false;
    bool wantKeyframe_ = true;
    bool wantRecovery_ = false;
    AcknowledgedReferences refs_;
    std::optional<Pending> pending_;
    bool draining_ = false;
    platform::PixelBufferRef lastFrame_;
    std::uint64_t lastAcceptedMicros_ = 0;
    bool paused_ = false;
    std::uint64_t holdUntilMicros_ = 0;
    std::uint64_t nextDueMicros_ = 0;
    bool sharpenWhenStill_;
    bool refineScheduled_ = false;
    int refineSmallFrames_ = 0;
    bool refineDone_ = false;
    int refineFrames_ = 0;
    int refineBytes_ = 0;
    std::uint64_t lastCallbackMicros_ = 0;
    bool restarting_ = false;
    std::uint64_t lastRestartMicros_ = 0;
    std::shared_ptr<platform::CaptureStream> silentStream_;
    Counters counters_;
    bool hidesOwnWindows_ = false;
    bool ownWindowsOut_ = false;

    // encodeQueue only.
    std::unique_ptr<platform::VideoEncoder> encoder_;
    std::pair<int, int> encoderSize_{0, 0};
    std::int64_t appliedRate_ = 0;
    // The encoder could not take a new rate on the fly: it is made again before the next key frame.
    bool rebuildForRate_ = false;
};

} // namespace quorvane::host
