#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {
class ClientSession;
struct AppListReply;
struct CursorPosition;
struct CursorShape;
struct DockList;
struct MenuItems;
struct Rumble;
struct StreamInfo;
struct WindowList;
struct WindowThumb;
} // namespace quorvane

namespace quorvane::client {

// What the host answers during a session, as the connection passes it on to the parts that subscribed: on the
// main queue, and only from the session that is still the connection's. A part overrides what it takes and
// leaves the rest be; what the host says of itself goes to HostSays instead.
class HostReplies {
public:
    virtual ~HostReplies() = default;
    // Its installed apps, its open windows and their pictures, its Dock, the menus of its front app.
    virtual void appListReceived(const AppListReply&) {}
    virtual void windowListReceived(const WindowList&) {}
    virtual void windowThumbReceived(const WindowThumb&) {}
    virtual void dockListReceived(const DockList&) {}
    virtual void menuItemsReceived(const MenuItems&) {}
    // The picture's stream and the host's pointer (the session keeps the latest of each too).
    virtual void streamInfoReceived(const StreamInfo&) {}
    virtual void cursorPositionReceived(const CursorPosition&) {}
    virtual void cursorShapeReceived(const CursorShape&) {}
    // Its front app took the pointer (or let it go); a game controller should rumble.
    virtual void pointerHeld(bool) {}
    virtual void rumble(const Rumble&) {}
    // Decoded pictures waited too long before they were shown: how long, and the decode time of each.
    virtual void decoderBehind(double /*waitedMs*/, double /*decodeMs*/) {}
};

// The connection's own steps, for the parts that act with them.
class ConnectionSteps {
public:
    virtual ~ConnectionSteps() = default;
    // A connect attempt starts (after the owner's check); `fresh` unless it is a reconnect.
    virtual void connecting(bool /*fresh*/) {}
    // The attempt's session is made and not started yet.
    virtual void sessionMade(const std::string& /*host*/, bool /*fresh*/) {}
    // First thing in a user's disconnect, while the session can still carry what lets go of held input.
    virtual void userDisconnecting() {}
    // The session's picture now should be kept as the last screen of the saved host with this key id: while a
    // session is connected (Connection::keepLastScreenNow) and once more when one that showed pictures ends.
    virtual void keepLastScreen(const std::shared_ptr<ClientSession>& /*session*/,
                                const std::string& /*hostID*/) {}
    // A session with the saved host of this key id ended for good (no reconnect follows); `hostQuit` when
    // the host said its program quit.
    virtual void sessionEnded(const std::string& /*hostID*/, bool /*hostQuit*/) {}
    // A session with the saved host of this key id reached the connected phase.
    virtual void sessionConnected(const std::string& /*hostID*/) {}
};

// The subscribers of one kind, held weakly: one that is gone is passed over, so a part need not leave before
// it dies. Each is told in the order it came; one added or removed while they are told counts from the next.
template <class Listener> class Subscribers {
public:
    // Adding one already there keeps it once.
    void add(const std::shared_ptr<Listener>& listener) {
        prune(nullptr);
        if (std::none_of(list_.begin(), list_.end(),
                         [&](const auto& weak) { return weak.lock() == listener; }))
            list_.push_back(listener);
    }
    void remove(const Listener& listener) { prune(&listener); }

    template <class Call> void tell(const Call& call) const {
        const auto now = list_;
        for (const auto& weak : now)
            if (const auto listener = weak.lock()) call(*listener);
    }

private:
    void prune(const Listener* leaving) {
        std::erase_if(list_, [leaving](const auto& weak) {
            const auto listener = weak.lock();
            return !listener || listener.get() == leaving;
        });
    }

    std::vector<std::weak_ptr<Listener>> list_;
};

} // namespace quorvane::client
