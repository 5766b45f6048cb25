#pragma once

// Capture of one display of the served X screen as a stream of pictures, delivered when the picture changed.

#include "Platform/Dispatch.hpp"
#include "Platform/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quorvane::platform {

// An area of the screen in its global coordinates (pixels; on X one point is one pixel).
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct CaptureStreamConfig {
    std::uint32_t displayID = 0;
    // With `onlyThisDisplay` false a display that is gone falls back to the first one.
    bool onlyThisDisplay = false;
    bool showsCursor = false;
    // This process's own windows are blacked out of the picture.
    bool hideOwnWindows = false;
    // Pictures come no closer together than this.
    Duration minimumFrameInterval = std::chrono::microseconds(1'000'000 / 240);
};

// Why a stream ended on its own.
enum class CaptureStopReason { userStopped, failed };

struct CaptureStreamCallbacks {
    // A new picture; `complete` is false for one that must not be shown. Runs on the stream's own thread.
    std::function<void(PixelBufferRef picture, bool complete)> onFrame;
    // The stream ended by itself; `code` is a number for the log.
    std::function<void(CaptureStopReason reason, int code)> onStopped;
    // The captured display moved or changed size (nothing: it is gone), as the server's change events tell
    // it; on the stream's own thread. The stream goes on capturing the area it started with.
    std::function<void(std::optional<ScreenRect> bounds)> onDisplayChanged;
};

// One running capture stream; stopping is final.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual void stop() = 0;
    // Applies a new cursor or own-window setting to the running stream; an error text when it could not.
    virtual std::optional<std::string> update(const CaptureStreamConfig& config) = 0;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // Starts a stream of the configured display, or says why it could not.
    virtual std::variant<std::shared_ptr<CaptureStream>, std::string>
    startStream(const CaptureStreamConfig& config, CaptureStreamCallbacks callbacks) = 0;
    // The bounds of a display (what `displayID` names, or the first display with `fallBack`); nothing when
    // there is none or the screen cannot be read.
    virtual std::optional<ScreenRect> displayBounds(std::uint32_t displayID, bool fallBack) = 0;
};

} // namespace quorvane::platform
