#pragma once

// The pointer's place and shape for a device that draws the cursor itself: a tracker follows the display the
// session shows, and its readings go to the device as control messages.
//
// Queue: the session's (follow and stop). The tracker's readings are sent from the tracker's own queues and
// touch nothing here but the channel, which is thread-safe.

#include "Host/Server/SessionPeer.hpp"
#include "Host/Session/SessionEnvironment.hpp"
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
        // Makes the tracker (none: the cursor is not forwarded) and tells where the displays are.
        std::shared_ptr<SessionEnvironment> environment;
    };

    explicit CursorForwarder(Parts parts);
    ~CursorForwarder();
    CursorForwarder(const CursorForwarder&) = delete;
    CursorForwarder& operator=(const CursorForwarder&) = delete;

    // Follows the virtual display the session shows by its identifier, or the main display.
    void follow(std::optional<std::uint32_t> virtualDisplay);
    void stop();
    // The device moved the pointer: its new place is reported next.
    void nudge();
    // No tracker starts after the end.
    void close();

    bool tracking() const { return tracker_ != nullptr; }

private:
    const Parts parts_;
    bool closed_ = false;
    std::shared_ptr<CursorTracker> tracker_;
};

} // namespace quorvane::host
