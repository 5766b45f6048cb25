#pragma once

namespace quorvane {
struct ClipboardContent;
}

namespace quorvane::client {

// What goes with a session beside the connection (the clipboard sharing), told on the main queue.
class SessionFollower {
public:
    virtual ~SessionFollower() = default;
    virtual void sessionConnected() = 0;
    // The session ended or is gone: what it shared stops.
    virtual void sessionStopped() = 0;
    virtual void clipboardReceived(const ClipboardContent& content) = 0;
    virtual bool typing() const = 0;
    virtual void stopTyping() = 0;
};

} // namespace quorvane::client
