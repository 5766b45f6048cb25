#pragma once

#include "Client/Core/HostReplies.hpp"
#include "Client/Core/HostRoutes.hpp"
#include "Client/Core/HostSays.hpp"
#include "Client/Core/Observers.hpp"
#include "Client/Core/SessionFollower.hpp"
#include "Client/Core/Settings.hpp"
#include "Client/Core/StreamQuality.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"
#include "QuorvaneKit/Pairing/ReconnectPolicy.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {
struct SavedHost;
} // namespace quorvane

namespace quorvane::client {

struct ModelSwitches;
class DeviceKeys;
class Notices;
class OwnerGate;
class SavedHosts;
class SessionMedia;
class Watching;
struct ViewerSession;

// The connection to one host: connecting (after the owner where the host asks first), the session's phase,
// the reconnect run after a loss and the user's end; the host's replies passed on to their subscribers; the
// user's hands off, the one door input goes through; and the window's state for this run. It owns the
// stream's quality (StreamQuality, which reads it only as a StreamedSession) and what the host says of itself
// (HostSays). Its observers hear every change but the statistics and the host's word of itself, which have
// their own. Main queue only.
class Connection : public Settings::Follower,
                   public StreamedSession,
                   public std::enable_shared_from_this<Connection> {
public:
    using Phase = ClientSession::Phase;

    // One connect request; `keyID` picks one of several saved hosts with the same name.
    struct ConnectRequest {
        explicit ConnectRequest(std::string host = {}) : host(std::move(host)) {}
        std::string host;
        std::optional<std::string> keyID;
        bool retry = false;
        bool verified = false;
        bool asSecondDisplay = false;
        bool handsOff = false;
    };

    static constexpr double startWait = 0.35;
    static constexpr double startAfterLayout = 0.05;
    static constexpr double reconnectWindow = ReconnectPolicy::giveUpAfter;
    static constexpr double waitingWindow = 60;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        // Makes the session for one attempt (nothing started yet).
        std::function<ViewerSession(const std::string& host)> makeSession;
        std::string clientName = "Linux";
        std::shared_ptr<SavedHosts> savedHosts;
        std::shared_ptr<Settings> settings;
        std::shared_ptr<DeviceKeys> keys;
        std::shared_ptr<OwnerGate> owner;
        std::shared_ptr<Notices> notices;
        // The system's sleep inhibitor while a session runs; none: nothing is held.
        std::function<void(bool)> keepAwake;
        // Whether the sessions' decoder decodes 4:4:4 pictures; none: as this computer's 4:4:4 probe says.
        std::function<bool()> decodesFullColour;
        // The main screen's pixels per point and its highest refresh rate; none: 2.0 and 60.
        std::function<double()> screenScale;
        std::function<double()> screenMaxFrameRate;
        // Where the per-host card choices are kept ("cardChoices"); read afresh at each start, since the
        // settings edit them through their own store. None: no host is asked for anything.
        std::shared_ptr<platform::Defaults> cardChoices;
        // The host as the nearby search sees it now, by key id; its route races the saved addresses.
        std::function<std::optional<FoundHost>(const std::string& keyID)> nearby;
        // How every dial reaches a host ("--address" overrides it); the model's one.
        std::shared_ptr<const HostRoutes> routes = std::make_shared<const HostRoutes>();
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<Connection> make(Setup setup, const ModelSwitches& switches);
    ~Connection() override;

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }
    // The session's statistics, about once a second.
    [[nodiscard]] Observers::Subscription observeStats(std::function<void()> observer) {
        return statsChanged_.subscribe(std::move(observer));
    }
    void setFollower(std::weak_ptr<SessionFollower> follower) { follower_ = std::move(follower); }

    // What the host answers, and the connection's own steps, each to every part that subscribed.
    Subscribers<HostReplies>& replies() { return replies_; }
    Subscribers<ConnectionSteps>& steps() { return steps_; }
    // Tells the steps' subscribers to keep the session's last picture, while a session is connected (the
    // app's 30-second timer).
    void keepLastScreenNow();

    void connect(ConnectRequest request);
    void connect(const std::string& host) { connect(ConnectRequest(host)); }
    void disconnect();
    // The window's content size in points changed.
    void windowChanged(double width, double height);
    // The host being connected to while the viewer is not shown yet.
    std::optional<std::string> connectingTo() const;

    const std::shared_ptr<ClientSession>& session() const override { return session_; }
    // The key id of the saved host of the session.
    const std::optional<std::string>& sessionKeyID() const { return sessionKeyID_; }
    const std::optional<Phase>& phase() const { return phase_; }
    bool connected() const override { return phase_ && phase_->kind == Phase::Case::connected; }
    std::optional<int> reconnecting() const { return reconnecting_; }
    bool waitingForHost() const { return waitingForHost_; }
    const std::optional<std::string>& waitingReason() const { return waitingReason_; }
    bool hasPicture() const { return hasPicture_; }
    bool sessionRevealed() const { return sessionRevealed_; }
    bool secondDisplay() const override { return secondDisplay_; }
    bool keepingAwake() const { return awake_; }
    const ClientStats& stats() const { return stats_; }
    // Whether this computer decodes 4:4:4 pictures, and whether the session's stream is 4:4:4 now (nothing
    // before the host described it).
    bool decodesFullColour() const;
    std::optional<bool> streamsFullColour() const;
    StreamQuality& quality() { return *quality_; }
    const StreamQuality& quality() const { return *quality_; }

    // What the host says of itself during a session.
    HostSays& hostSays() { return hostSays_; }
    const HostSays& hostSays() const { return hostSays_; }
    // The host says whether it is locked (its session reports it; the made-up lock period too).
    void lockReported(bool locked) { hostSays_.lockReported(locked); }
    // The session's sound cannot play on this computer (no sound server to play it on).
    bool soundCannotPlay() const;
    static constexpr const char* noSoundSentence =
        "The host's sound cannot play here: this computer has no sound server running (PulseAudio or "
        "PipeWire). The session goes on without sound.";
    const DevicePermissions& hostAllows() const;
    // The host's permissions read as these for the rest of this session, whatever it reports (a test aid).
    void pretendPermissions(DevicePermissions permissions);
    // What the session's host offers: the features of its hello and those it said it offers since (none
    // without a session). A feature counts as offered once the session is connected and its hello listed
    // it, or once the host said so.
    Capabilities hostCapabilities() const override;
    bool hostOffers(Capabilities feature) const;

    // Hands off: the user's own choice to only watch, and the one door the viewer's input goes through (it
    // is dropped, never queued, without a session or without control granted).
    bool watchOnly() const;
    void setWatchOnly(bool on);
    bool sendInput(const InputEvent& event);
    // Shows the notice for an action held back while only watching.
    void heldBack();
    std::optional<std::string> watchOnlyNotice() const;
    KindText hostKindNow() const;

    // The window's state for this run only (not stored): the floating picture, and whether the
    // system's own shortcuts go to the host.
    bool pictureInPicture() const override { return pictureInPicture_; }
    void setPictureInPicture(bool on);
    bool captureSystemShortcuts() const { return captureSystemShortcuts_; }
    void setCaptureSystemShortcuts(bool on);

    // The share of datagrams the session drops on purpose (a test aid of the menus).
    double dropPercent() const { return dropPercent_; }
    void setDropPercent(double percent);

    void settingChanged(Settings::Key key) override;

private:
    class Replies;

    Connection(Setup setup, const ModelSwitches& switches);
    void notify() { changed_.notify(); }
    void log(std::string_view line) const { setup_.log(line); }
    double now() const;
    void setSession(std::shared_ptr<ClientSession> session, std::shared_ptr<SessionMedia> media);
    void wire(const std::shared_ptr<ClientSession>& session);
    void runStart(const std::weak_ptr<ClientSession>& session, const std::string& host,
                  const SavedHost& saved, const DeviceKey& key,
                  const std::function<void(const ClientSession::Start&)>& begin);
    void startNow();
    void phaseChanged(const std::shared_ptr<ClientSession>& session, const Phase& phase);
    void connectedNow(const std::shared_ptr<ClientSession>& session);
    bool scheduleReconnect(const std::string& host, const std::string& reason);
    void sessionOver(const ClientSession& session, const std::string& reason);
    void endReconnecting();
    void keepAwake(bool on);
    void keepLastScreenOf(const std::shared_ptr<ClientSession>& session);
    void setSecondDisplay(bool on);

    Setup setup_;
    Observers changed_;
    Observers statsChanged_;
    std::shared_ptr<StreamQuality> quality_;
    std::unique_ptr<Watching> watching_;
    std::weak_ptr<SessionFollower> follower_;
    bool secondDisplaySwitch_ = false;

    std::shared_ptr<ClientSession> session_;
    std::shared_ptr<SessionMedia> media_;
    // The notice that sound cannot play is given once a connection the user asked for, not at each retry.
    bool soundNoticeGiven_ = false;
    std::optional<std::string> sessionKeyID_;
    std::optional<Phase> phase_;
    ClientStats stats_;
    bool secondDisplay_ = false;
    // The host a hands-off connection was asked for, for this visit.
    HandsOffConnect handsOffConnect_;
    bool hasPicture_ = false;
    bool sessionRevealed_ = false;
    bool awake_ = false;
    std::function<void()> startWhenLaidOut_;

    std::optional<int> reconnecting_;
    std::optional<double> reconnectStarted_;
    std::optional<ReconnectPolicy::Run> runWhenAnswered_;
    platform::TimerHandle reconnectWork_;
    bool sessionWasConnected_ = false;
    bool waitingForHost_ = false;
    std::optional<std::string> waitingReason_;

    double dropPercent_ = 0;
    std::optional<DevicePermissions> pretendedPermissions_;
    HostSays hostSays_;
    Subscribers<HostReplies> replies_;
    Subscribers<ConnectionSteps> steps_;
    bool pictureInPicture_ = false;
    bool captureSystemShortcuts_ = false;
};

} // namespace quorvane::client
