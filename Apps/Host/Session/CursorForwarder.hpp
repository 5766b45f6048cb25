#pragma once

// The pointer's place and shape for a device that draws the cursor itself: a tracker follows the display the
// session shows, and its readings go to the device as control messages.
//
// Queue: the session's (follow and stop). The tracker's readings are sent from the tracker's own queues and
// touch nothing here but the channel, which is thread-safe.

#include "Host/Server/SessionPeer.hpp"
#include "Platform/ScreenCapture.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quorvane::host {

class CursorTracker;

class CursorForwarder {
public:
    struct Parts {
        std::shared_ptr<const SessionPeer> peer;
        // Absent or null: the cursor is not forwarded.
        std::function<std::shared_ptr<CursorTracker>()> makeTracker;
        std::function<std::optional<platform::ScreenRect>(std::uint32_t)> displayBounds;
        std::function<std::pair<std::uint32_t, std::pair<int, int>>()> mainDisplay;
    };

    explicit CursorForwarder(Parts parts);
    ~CursorForwarder();
    CursorForwarder(const CursorForwarder&) = delete;
    CursorForwarder& operator=(const CursorForwarder&) = delete;

    // Follows the virtual display the session shows by its identifier, or the main display.
    void follow(std::optional<std::uint32_t> virtualDisplay);
    void stop();
    // No tracker starts after the end.
    void close();

    bool tracking() const { return tracker_ != nullptr; }

private:
    const Parts parts_;
    bool closed_ = false;
    std::shared_ptr<CursorTracker> tracker_;
};

} // namespace quorvane::host
