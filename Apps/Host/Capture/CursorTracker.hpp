#pragma once

// Reports the pointer's place relative to the captured display and the cursor's shape, each shape's picture
// once per tracker, so that the viewer can draw the cursor itself. A source that tells its changes is read
// when it tells them (and the resting pointer's place again after each second); any other is read every
// 8 ms, its picture every 50 ms.

#include "Platform/Cursor.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/ScreenCapture.hpp"
#include "QuorvaneKit/Protocol/Cursor.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace quorvane::host {

class CursorTracker : public std::enable_shared_from_this<CursorTracker> {
public:
    // `queue` (the host's input queue) runs the position ticks, `mainQueue` the shape checks.
    static std::shared_ptr<CursorTracker> make(std::shared_ptr<platform::CursorSource> source,
                                               std::shared_ptr<platform::DispatchQueue> queue,
                                               std::shared_ptr<platform::DispatchQueue> mainQueue);
    ~CursorTracker();

    std::function<void(const CursorPosition&)> onPosition;
    std::function<void(const CursorShape&)> onShape;

    // `bounds` gives the captured display's area in the screen's coordinates, asked again at every tick.
    void start(std::function<platform::ScreenRect()> bounds);
    void stop();
    void checkShape();
    // Looks at the pointer now (after the ticks already queued): called after each move the device made, so
    // that the position it hears next is where that move put the pointer, however busy the host is.
    void nudge();
    // A display's place read over the tracker's own connection to the display server, so that a tick asks no
    // new connection of it; nothing when it cannot be read that way.
    std::optional<platform::ScreenRect> displayBounds(std::uint32_t id);

    // The id of a picture with its hot spot: 32-bit FNV-1a of the picture's bytes, then the hot spot mixed
    // in.
    static std::uint32_t shapeID(ByteView identity, double hotX, double hotY);

private:
    CursorTracker(std::shared_ptr<platform::CursorSource> source,
                  std::shared_ptr<platform::DispatchQueue> queue,
                  std::shared_ptr<platform::DispatchQueue> mainQueue);
    void tick(const std::function<platform::ScreenRect()>& bounds);
    std::uint64_t nowMicros() const;

    std::shared_ptr<platform::CursorSource> source_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    // `queue` only.
    std::function<platform::ScreenRect()> bounds_;
    std::atomic<bool> stopped_ = false;
    platform::TimerHandle positionTimer_;
    platform::TimerHandle shapeTimer_;
    // Whether the source tells its changes; then the repeat of a resting pointer's place (`queue` only).
    bool told_ = false;
    platform::TimerHandle repeatTimer_;
    // `queue` only.
    CursorPosition last_{-1, -1, false, 0};
    std::uint64_t lastSentMicros_ = 0;

    std::mutex lock_;
    std::uint32_t shapeID_ = 0;
    std::unordered_set<std::uint32_t> sent_;
};

} // namespace quorvane::host
