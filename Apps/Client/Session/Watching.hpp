#pragma once

#include "QuorvaneKit/Protocol/InputEvent.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {
class ClientSession;
}

namespace quorvane::client {

// What the viewer needs of one session for watching and volume; a test implements its own.
class SessionHandle {
public:
    virtual ~SessionHandle() = default;
    // The host's name as the session was started with it.
    virtual std::string hostName() const = 0;
    virtual KindText hostKind() const = 0;
    virtual void setWatchOnly(bool on) = 0;
    virtual void setVolume(double volume) = 0;
    virtual void send(const InputEvent& event) = 0;
    // Installs the handler for messages the session's gate held back.
    virtual void onHeldBack(std::function<void()> told) = 0;

    // A handle over a live session that holds it weakly: once it is gone every call does nothing.
    static std::shared_ptr<SessionHandle> of(const std::shared_ptr<ClientSession>& session);
};

// The viewer's side of what a host grants and of the user's own hands-off switch: applies permissions,
// keeps hands off, words the notices, carries the volume to the session, and is the one door input goes
// through. Main thread only.
class Watching {
public:
    enum class Phase { none, connecting, connected, ended };

    // What the rest of the viewer does for these rules.
    struct Hooks {
        std::function<void(const std::string& text, double seconds)> showNotice;
        std::function<void(std::string_view)> log;
        std::function<void()> closeFileBrowser;
        std::function<void()> stopSystemShortcutCapture;
        // Hides the Dock bar, the shortcuts bar, the all-apps sheet and the window bar, in that order.
        std::function<void()> hideControlBars;
        std::function<void()> resendViewport;
        std::function<void()> hideKeyboard;
        // Stops typing on the host when it is under way.
        std::function<void()> stopTyping;
        std::function<bool()> typing;
    };

    explicit Watching(Hooks hooks);

    const DevicePermissions& hostAllows() const { return hostAllows_; }
    bool watchOnly() const { return watchOnly_; }
    void setWatchOnly(bool on);
    double soundVolume() const { return soundVolume_; }
    void setSoundVolume(double volume);
    Phase phase = Phase::none;
    std::optional<std::string> handsOffNext;

    void permissionsReceived(DevicePermissions permissions);
    void heldBack();
    // Before a session starts; `fresh` is neither a retry nor a resumption.
    void prepare(std::shared_ptr<SessionHandle> session, bool fresh);
    void sessionGone();

    KindText hostKindNow() const;
    std::optional<std::string> watchOnlyNotice() const;

    // Input leaves only with a session and with control granted; anything else is dropped, never queued.
    bool send(const InputEvent& event);

    static constexpr double noticeSeconds = 2.5;

private:
    void watchOnlyChanged();
    std::string hostWord() const;

    Hooks hooks_;
    DevicePermissions hostAllows_ = DevicePermissions::everything;
    bool watchOnly_ = false;
    double soundVolume_ = 1;
    std::shared_ptr<SessionHandle> session_;
};

} // namespace quorvane::client
