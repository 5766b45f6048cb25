#pragma once

// The capture stage of the picture path: the life of one display's capture stream. It starts the stream,
// restarts one that fails (every half second) or falls silent while the client acts (at most once in 15 s),
// applies the pointer and own-window settings, and after a size change waits for the display to show its new
// size (told by the server's change events, at most a second) before it starts the stream again. Its work
// runs on its queue; pictures go from the stream's own thread straight to the next stage.

#include "Host/Capture/PictureSinks.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/ScreenCapture.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::host {

class CaptureStage final : public std::enable_shared_from_this<CaptureStage> {
public:
    struct Settings {
        std::uint32_t displayID = 0;
        bool onlyThisDisplay = false;
        bool cursorInVideo = false;
        // "--no-cursor": never draw the pointer into the picture.
        bool noCursor = false;
    };

    // What the stage tells its owner; each is called on the stage's queue.
    struct Hooks {
        std::function<void(const std::string&)> problem;
        std::function<void(const std::string&)> log;
        // The stream was stopped at this machine ("Stop Sharing").
        std::function<void()> userStopped;
        // A new stream runs after a failure or a silence: its first picture must be a key frame.
        std::function<void()> restarted;
    };

    using Done = std::function<void(std::optional<std::string> error)>;

    static constexpr std::uint64_t sizeWaitMicros = 1'000'000;

    static std::shared_ptr<CaptureStage> make(const Settings& settings,
                                              std::shared_ptr<platform::DispatchQueue> queue,
                                              std::shared_ptr<platform::ScreenCapture> capture,
                                              std::weak_ptr<CapturedPictureSink> pictures, Hooks hooks);
    ~CaptureStage();

    // From any thread; each takes effect on the stage's queue. `done` is called there.
    void start(Done done);
    // Final: a start after it does nothing.
    void stop();
    void setCursorInVideo(bool on);
    void hideOwnWindowsFromTheStart();
    // Leaves this program's own windows out of the running stream's pictures (true) or lets them in.
    void hideOwnWindows(bool hide);
    void setPaused(bool paused);
    // Replaces the stream when the client acted after its last picture and it has been silent since; the
    // note goes to `problem`.
    void restartIfSilent(std::uint64_t lastActionMicros);
    // Waits until the display is `pointsWide` x `pointsHigh`, then starts the stream again; at once when no
    // stream runs.
    void resize(int pointsWide, int pointsHigh, Done done);

    // Pictures the stream gave since the last call (complete or not).
    std::int64_t takeCallbacks() { return callbacks_.exchange(0); }

private:
    CaptureStage(const Settings& settings, std::shared_ptr<platform::DispatchQueue> queue,
                 std::shared_ptr<platform::ScreenCapture> capture,
                 std::weak_ptr<CapturedPictureSink> pictures, Hooks hooks);

    struct SizeWait {
        int pointsWide = 0;
        int pointsHigh = 0;
        std::uint64_t started = 0;
        Done done;
        platform::TimerHandle deadline;
    };

    std::uint64_t nowMicros() const;
    // The queue only.
    platform::CaptureStreamConfig configuration() const;
    std::optional<std::string> startStream();
    void noteOwnWindows(bool out);
    void streamStopped(platform::CaptureStopReason reason, int code, std::uint64_t generation);
    void displayChanged(std::optional<platform::ScreenRect> bounds);
    void finishSizeWait();
    void restartAfterStop(int attempt);
    void replaceSilent(int attempt);
    void finishReplacing();

    // On the stream's own thread.
    void frameArrived(platform::PixelBufferRef picture, bool complete);

    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::ScreenCapture> capture_;
    const std::weak_ptr<CapturedPictureSink> pictures_;
    const Hooks hooks_;
    const std::uint32_t displayID_;
    const bool onlyThisDisplay_;
    const bool noCursor_;

    // The queue only.
    bool cursorInVideo_;
    bool hidesOwnWindows_ = false;
    bool ownWindowsOut_ = false;
    std::shared_ptr<platform::CaptureStream> stream_;
    std::uint64_t generation_ = 0;
    bool running_ = false;
    bool stopped_ = false;
    bool paused_ = false;
    bool restarting_ = false;
    std::uint64_t lastRestartMicros_ = 0;
    std::optional<SizeWait> sizeWait_;

    // Written on the stream's thread.
    std::atomic<std::uint64_t> lastCallbackMicros_{0};
    std::atomic<std::int64_t> callbacks_{0};
};

} // namespace quorvane::host
