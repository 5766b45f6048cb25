#pragma once

// Opening a pinned app of a saved host from outside the viewer (an "open" link): connect to the host, wait
// for the session, for the host to say whether it is locked (at most two seconds) and to be unlocked, ask for
// its app list, find the pin in it and open the app. One step at most is pending; a fresh connect replaces
// it, a reconnect of the same request keeps it. Main queue only.

#include "Client/Core/HostReplies.hpp"
#include "Client/Core/Observers.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Desktop/AppPins.hpp"
#include "QuorvaneKit/Protocol/AppList.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {
class ClientSession;
struct SavedHost;
} // namespace quorvane

namespace quorvane::client {

class Connection;
class Notices;
class PinStore;
class RemoteApps;

class PendingApps : public ConnectionSteps, public std::enable_shared_from_this<PendingApps> {
public:
    static constexpr double lockWaitSeconds = 2.0;

    struct Step {
        // The saved host's name (the step applies only to a session of that name) and key id.
        std::string host;
        std::string mac;
        PinnedApp pin;
        // The user was told the step waits for the host to be unlocked.
        bool toldLocked = false;
        // The session last asked for the app list on the step's behalf.
        std::weak_ptr<ClientSession> askedOf;
    };

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<Connection> connection;
        std::shared_ptr<RemoteApps> apps;
        std::shared_ptr<PinStore> pins;
        std::shared_ptr<Notices> notices;
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<PendingApps> make(Setup setup);

    // Connects to the saved host and opens the pinned app once the session allows.
    void connectAndOpen(const PinnedApp& pin, const SavedHost& host);
    // Moves the pending step on when it can; safe to call at any time.
    void run();
    // The host's app-list reply, after the app list took it in.
    void listArrived(const AppListReply& reply);
    // An app was opened some other way: the step is not wanted any more.
    void drop() { step_.reset(); }

    const std::optional<Step>& step() const { return step_; }

    // A fresh request carries its own step (or none); a reconnect keeps the one pending.
    void connecting(bool fresh) override;

private:
    explicit PendingApps(Setup setup);
    void connectionChanged();
    void sessionConnected(const std::shared_ptr<ClientSession>& session);
    void tell(const std::string& text) const;
    void log(std::string_view line) const { setup_.log(line); }

    Setup setup_;
    Observers::Subscription watch_;
    Observers::Subscription hostWatch_;
    std::optional<Step> step_;
    // The step a connect about to start carries (a fresh connect takes it, or none).
    std::optional<Step> next_;
    // For this connect request: the "no longer lists its apps" notice was shown.
    bool noticeGiven_ = false;
    // For this attempt: two seconds passed since the session connected.
    bool lockWaitOver_ = false;
    const void* connectedSession_ = nullptr;
    bool hadSession_ = false;
    platform::TimerHandle lockWait_;
};

} // namespace quorvane::client
