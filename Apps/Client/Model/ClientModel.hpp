#pragma once

#include "Client/Model/ClientSettings.hpp"
#include "Client/Model/ModelSwitches.hpp"
#include "Client/Model/OwnerCheck.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "Client/Session/Watching.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/KeyVault.hpp"
#include "Platform/Pasteboard.hpp"
#include "QuorvaneKit/Clipboard/ClipboardEcho.hpp"
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"
#include "QuorvaneKit/Pairing/NearbyAttempt.hpp"
#include "QuorvaneKit/Pairing/NearbyLink.hpp"
#include "QuorvaneKit/Pairing/ReconnectPolicy.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client {

// Seconds as a double in its shortest form that reads back, with at least one fractional digit ("0.3",
// "2.0").
std::string seconds(double value);

// What one refresh of made-up statuses writes (the staged mode), keyed by host id.
struct StagedStatuses {
    std::map<std::string, std::string> lines;
    std::map<std::string, MacStatusSeen> readings;
    // Ids whose reading is removed.
    std::set<std::string> cleared;
    std::set<std::string> secondDisplay;
};

// One host in sight that is not paired, offered for pairing without a code.
struct NearbyMac {
    std::string id;
    std::string name;
    bool readyToPair = false;
    bool byCable = false;
    bool overCable = false;
    bool operator==(const NearbyMac&) const = default;
};

// The viewer's one model: the saved hosts, the live session and its phase, the settings and the notices,
// and every step the user, a link or the command line asks for. Plain C++: it runs on the main queue it is
// given and reads time only from that queue's clock, so tests drive it on a manual queue.
class ClientModel : public std::enable_shared_from_this<ClientModel> {
public:
    // What the model is built on; the app passes the real services, tests fakes.
    struct Environment {
        // The switches of this run, read once by the program.
        ModelSwitches switches;
        std::shared_ptr<platform::DispatchQueue> main;
        // The standard domain, and the domain of the saved hosts (a scratch suite in scratch mode; the
        // standard domain when none is given).
        std::shared_ptr<platform::Defaults> standard;
        std::shared_ptr<platform::Defaults> store;
        std::shared_ptr<const platform::KeyVault> vault;
        // Makes the session for one attempt (nothing started yet).
        std::function<ViewerSession(const std::string& host)> makeSession;
        std::shared_ptr<OwnerCheck> ownerCheck;
        std::function<void(std::string_view)> log;
        std::string clientName = "Linux";
        // The system's sleep inhibitor while a session runs; none: nothing is held.
        std::function<void(bool)> keepAwake;
        // Where the model's own dials (pairing) run and what they connect with.
        std::shared_ptr<platform::DispatchQueue> work;
        std::shared_ptr<const ChannelConnector> connector;
        // The main screen's pixels per point and its highest refresh rate; none: 2.0 and 60.
        std::function<double()> screenScale;
        std::function<double()> screenMaxFrameRate;
        // This computer's clipboard, asked for at the first session that shares it; none, or none given: the
        // clipboard is not shared. The queues are the watcher's.
        std::function<std::shared_ptr<platform::Pasteboard>()> pasteboard;
        MacClipboard::Queues clipboardQueues;
        // Whether a Tailscale interface is up (words failures and advice); none: never.
        std::function<bool()> tailscaleUp;
    };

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
    static constexpr double noticeSeconds = 2.5;
    static constexpr double viewportSettle = 0.25;
    static constexpr double linkSettleAfterResize = 3;
    static constexpr double reconnectWindow = ReconnectPolicy::giveUpAfter;
    static constexpr double waitingWindow = 60;
    static constexpr const char* keyFailureMessage =
        "Quorvane cannot read this device's key. Restart the app; if that does not help, pair again.";

    static std::shared_ptr<ClientModel> make(Environment environment);
    // The one model of the process, while it lives; read on the main queue only.
    static std::shared_ptr<ClientModel> current();

    // Observers: called on the main queue after any observable change.
    std::function<void()> changed;
    // Asked to end the program (automation) with this status.
    std::function<void(int)> quit;

    // Start-up and the device key.
    static bool scratchMode(const ModelSwitches& switches);
    std::optional<DeviceKey> deviceKey();

    // Saved hosts.
    const std::vector<SavedHost>& paired() const { return paired_; }
    void setPaired(std::vector<SavedHost> hosts);
    // The saved host with this key id, else the first with this name.
    const SavedHost* savedHost(const std::string& name, const std::optional<std::string>& keyID = {}) const;
    void forget(const SavedHost& host);
    void move(std::size_t from, std::size_t to);
    void learn(const std::optional<std::string>& kind,
               const std::optional<std::vector<std::string>>& addresses, const std::string& keyID);
    void setAskFirst(const SavedHost& host, bool on);
    // Pairs with the host a pairing code names; `done` gets whether it worked (not called for a call dropped
    // while another pairing runs, nor once the model is gone).
    void pair(const std::string& code, std::function<void(bool)> done = {});
    void savePaired(const PairingCode& code, const std::optional<std::string>& kind,
                    const std::optional<std::vector<std::string>>& said);
    bool pairing() const { return pairingDialer_ != nullptr; }
    const std::vector<std::string>& hosts() const { return settings_.hosts; }
    void setHosts(std::vector<std::string> hosts);

    // Connecting, the session's life and the end.
    void connect(ConnectRequest request);
    void connect(const std::string& host) { connect(ConnectRequest(host)); }
    void disconnect();
    // The window's content size in points changed.
    void windowChanged(double width, double height);
    std::optional<std::string> connectingTo() const;

    // Entry from outside: "quorvane://connect?host=…" and "quorvane://open?host=…&app=<pin id>" links, and
    // the connect request of another copy or a desktop action.
    void open(const std::string& url);
    void connectWhenAllowed(const std::string& name);
    // The id of a pinned app in links: 64-bit FNV-1a of bundle id, a line feed and path, lower-case hex.
    static std::string pinID(const std::string& bundleID, const std::string& path);

    // Notices.
    void showNotice(const std::string& text, double seconds = noticeSeconds);

    // State the screens read.
    const std::shared_ptr<ClientSession>& session() const { return session_; }
    const std::optional<Phase>& phase() const { return phase_; }
    std::optional<int> reconnecting() const { return reconnecting_; }
    bool waitingForHost() const { return waitingForHost_; }
    const std::optional<std::string>& waitingReason() const { return waitingReason_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<std::string>& notice() const { return notice_; }
    bool hasPicture() const { return hasPicture_; }
    bool sessionRevealed() const { return sessionRevealed_; }
    bool authenticating() const { return authenticating_; }
    bool secondDisplay() const { return secondDisplay_; }
    bool keepingAwake() const { return awake_; }
    const ClientStats& stats() const { return stats_; }
    const ClientSettings& settings() const { return settings_; }
    const ModelSwitches& switches() const { return env_.switches; }
    std::int64_t scalePercent() const { return scalePercent_; }
    bool dataSaverOn() const;
    std::int64_t effectiveLimitBits() const;
    std::int64_t effectiveFrameRate() const;
    Viewport viewport() const;

    // Viewport and stream quality. Each setter does nothing when the value is unchanged; during a connected
    // session it tells the host what changed, once.
    void viewportChanged(bool immediately);
    void sendFrameRate();
    void sendQuality();
    void setScalePercent(std::int64_t percent);
    void setFrameRate(std::int64_t rate);
    void setSharpText(bool on);
    void setBitrateLimit(std::int64_t mbps);
    void setFavourSharp(bool on);
    // The menus' data-saver switch; switching it off also ends a data saver taken for this session.
    void setDataSaver(bool on);
    void setLowDataMode(bool on);
    void setSessionDataSaver(bool on);
    void stopSavingDataForSession() { setSessionDataSaver(false); }
    std::int64_t frameRate() const { return settings_.frameRate; }
    bool sharpText() const { return settings_.sharpText; }
    std::int64_t bitrateLimit() const { return bitrateLimit_; }
    bool favourSharp() const { return favourSharp_; }
    bool dataSaver() const { return settings_.dataSaver; }
    bool lowDataMode() const { return lowDataMode_; }
    bool sessionDataSaver() const { return sessionDataSaver_; }
    const std::optional<Viewport>& lastSentViewport() const { return lastSentViewport_; }

    // Input and session settings, stored as they are set and passed on to a running session.
    void setPointerSpeed(double speed);
    void setReverseScroll(bool on);
    void setKeepScreenAwake(bool on);
    void setCursorInVideo(bool on);
    void setSoundOn(bool on);
    void setSoundVolume(double volume);
    void setHotCorners(bool on);
    void setShowStats(bool on);
    void setSendTrackpadGestures(bool on);
    void setPointerAlwaysRelative(bool on);
    void setDropPercent(double percent);
    double dropPercent() const { return dropPercent_; }
    void applyHotCorners();

    // The window's state for this run only (not stored): the floating picture, the dock, and whether the
    // system's own shortcuts go to the host.
    bool pictureInPicture() const { return pictureInPicture_; }
    void setPictureInPicture(bool on);
    bool dockShown() const { return dockShown_; }
    void setDockShown(bool on);
    bool captureSystemShortcuts() const { return captureSystemShortcuts_; }
    void setCaptureSystemShortcuts(bool on);

    // What the host says of itself during a session.
    void lockReported(bool locked);
    bool hostLocked() const { return hostLocked_; }
    bool adminWindowBlocks() const { return adminWindowBlocks_; }
    bool hostTextFocused() const { return hostTextFocused_; }
    bool hostSecureText() const { return hostSecureText_; }
    const DevicePermissions& hostAllows() const { return watching_->hostAllows(); }
    // The host's front app holds its pointer; the viewer's pointer lock follows this.
    bool hostHoldsPointer() const { return hostHoldsPointer_; }
    // Hooks for the viewer: the host's pointer-held message as it arrives, and its rumble requests (for the
    // game controllers).
    std::function<void(bool)> pointerHeld;
    std::function<void(const Rumble&)> rumble;

    // Status probes of the saved hosts while the home screen shows; every map is keyed by the host's key id.
    static constexpr double probeTimeLimit = 5;
    static constexpr double probeInterval = 15;
    void refreshHostStatus();
    void checkHostsNow();
    void keepHostStatusFresh(bool on);
    const std::map<std::string, std::string>& hostStatus() const { return hostStatus_; }
    const std::map<std::string, MacStatusSeen>& macStatus() const { return macStatus_; }
    bool checkingHosts() const { return checkingHosts_; }
    const std::optional<std::string>& reachAdvice() const { return reachAdvice_; }
    const std::set<std::string>& hostsWithTerminal() const { return hostsWithTerminal_; }
    const std::set<std::string>& hostsOfferingSecondDisplay() const { return hostsOfferingSecondDisplay_; }
    // The staged mode: each refresh writes made-up statuses and asks no host.
    using StagedStatusSource =
        std::function<StagedStatuses(const std::vector<SavedHost>&, WallClock::time_point)>;
    void pretendHostStatus(StagedStatusSource source) { stagedStatus_ = std::move(source); }
    // What the nearby search sees, keyed by key id: a nearby record adds its routes to a probe, a saved host
    // seen nearby changes the advice, and the others are offered for pairing.
    void setNearbyHosts(std::map<std::string, FoundHost> nearby) { nearbyChanged(std::move(nearby)); }
    void nearbyChanged(std::map<std::string, FoundHost> found);
    const std::map<std::string, FoundHost>& foundHosts() const { return nearbyHosts_; }
    const std::set<std::string>& nearby() const { return nearby_; }
    const std::set<std::string>& byCable() const { return byCable_; }
    const std::vector<NearbyMac>& nearbyMacs() const { return nearbyMacs_; }

    // Pairing without a code, one attempt at a time: by comparing a number, or over a cable.
    static constexpr std::uint16_t nearbyPort = 47800;
    static constexpr double nearbyTimeLimit = 95;
    static constexpr const char* pretendCableID = "pretend-cable-mac";
    void pairNearby(const NearbyMac& mac);
    void pairOverCable(const NearbyMac& mac);
    void cancelNearby();
    void confirmNearby();
    const std::optional<NearbyAttempt>& nearbyAttempt() const { return nearbyAttempt_; }
    std::uint64_t nearbySerial() const { return nearbySerial_; }
    // An attempt to show on a staged screen: nothing is dialled and it stays until cancelled.
    void stageNearbyAttempt(NearbyAttempt attempt);
    // Whether the machine has no network at all, read at each refresh (none: it is taken to have one).
    std::function<bool()> noNetworkCheck;
    bool noNetwork() const { return noNetwork_; }

    // Hands off: the user's own choice to only watch, and the one door the viewer's input goes through (it
    // is dropped, never queued, without a session or without control granted).
    bool watchOnly() const { return watching_->watchOnly(); }
    void setWatchOnly(bool on) { watching_->setWatchOnly(on); }
    bool sendInput(const InputEvent& event) { return watching_->send(event); }
    // Shows the notice for an action held back while only watching.
    void heldBack() { watching_->heldBack(); }
    std::optional<std::string> watchOnlyNotice() const { return watching_->watchOnlyNotice(); }
    KindText hostKindNow() const { return watching_->hostKindNow(); }

    // The clipboard shared with the host, and text typed on it.
    static constexpr double clipboardAnswerWindow = 10;
    static constexpr std::size_t typingLimit = 20'000;
    static constexpr std::size_t typingConfirmAbove = 1'000;
    static constexpr std::size_t typingPiece = 40;
    static constexpr double typingPace = 0.03;
    bool clipboardAuto() const { return settings_.clipboardAuto; }
    void setClipboardAuto(bool on);
    bool holdBackSecrets() const { return settings_.holdBackSecrets; }
    void setHoldBackSecrets(bool on);
    bool hostSharesClipboard() const;
    void clipboardConnected();
    void clipboardReceived(const ClipboardContent& content);
    void sendClipboardNow();
    void getHostClipboard();
    void typeClipboard();
    void typeOnHost(const std::optional<std::string>& text);
    void startTyping(const std::string& text);
    void stopTyping();
    void endTyping();
    std::optional<std::size_t> typingLeft() const { return typingLeft_; }
    const std::optional<std::string>& typingToConfirm() const { return typingToConfirm_; }

    // Keeps the session's last picture as the last screen of the saved host with this key id (the app sets
    // it: the pictures live beside the views). Called for a session that showed pictures when it ends, and
    // by keepLastScreenNow() (the app's 30-second timer) while a session is connected.
    std::function<void(const std::shared_ptr<ClientSession>&, const std::string& hostID)> keepLastScreen;
    void keepLastScreenNow();

    // Automation: the root view was shown (also called 1.5 s after start with "--connect").
    void viewAppeared();
    // Runs the viewer's input self-test (the app sets it).
    std::function<void()> runInputTest;

    // Automation values from the command line.
    const std::optional<std::string>& autoHost() const { return autoHost_; }
    const std::optional<double>& autoSeconds() const { return autoSeconds_; }
    const std::optional<std::string>& autoPair() const { return autoPair_; }

    ~ClientModel();

private:
    explicit ClientModel(Environment environment);
    void startUp();
    std::vector<SavedHost> loadPaired() const;
    void savePaired();
    void log(std::string_view line) const;
    void notify() const;
    double now() const;
    platform::TimerHandle after(double seconds, std::function<void(ClientModel&)> work);

    void checkOwner(const std::string& reason, std::function<void(ClientModel&)> then);
    void setSession(std::shared_ptr<ClientSession> session, std::shared_ptr<SessionMedia> media);
    void wire(const std::shared_ptr<ClientSession>& session);
    void runStart(const std::weak_ptr<ClientSession>& session, const std::string& host,
                  const SavedHost& saved, const DeviceKey& key);
    void phaseChanged(const std::shared_ptr<ClientSession>& session, const Phase& phase);
    bool scheduleReconnect(const std::string& host, const std::string& reason);
    void sessionOver(const ClientSession& session, const std::string& reason);
    void keepAwake(bool on);
    void keepLastScreenOf(const std::shared_ptr<ClientSession>& session);
    void setSecondDisplay(bool on);
    void applyHostSettings(const std::string& host);
    void scheduleStartAutomation();
    void pairThenQuit(const std::string& code);
    void pairNearbyThenQuit(const std::string& address);
    void pairNearby(const HostEndpoint& endpoint, const std::string& name,
                    const std::optional<LinkInterface>& cable);
    void stepNearby(const std::function<NearbyAttempt::Step(NearbyAttempt&)>& change);
    bool heldToCable() const;
    void endNearby(const std::optional<std::string>& reason);
    // Runs on the main queue when the attempt with this serial is still the current one.
    void onMainForAttempt(std::uint64_t serial, std::function<void(ClientModel&)> work);
    void statusTest();
    void resizeStep(std::size_t step);
    void exitWith(int status);
    void sendViewportNow();
    void sendToHost(const ClientOptions& options);
    bool hostHas(Capabilities capability) const;
    bool wantedSharpText() const;
    bool cursorInVideoForHost() const { return settings_.cursorInVideo || secondDisplay_; }
    void clearHostState();
    double screenScale() const;
    void hostStatusChanged();
    void applyStagedStatus();
    struct ProbeResult;
    void probeAnswered(const ProbeResult& result);
    bool tailscaleUp() const { return env_.tailscaleUp && env_.tailscaleUp(); }
    void localClipboardChanged(const ClipboardContent& content);
    void sendOnRequest(const std::optional<ClipboardContent>& content);
    void clipboardRefused(DevicePermissions::Kind kind);
    void notSharedNotice();
    void stopClipboard();
    void typeNextPiece();
    std::string hostWord() const;

    Environment env_;
    bool scratch_ = false;
    ClientSettings settings_;
    HostSettings hostSettings_;

    std::vector<SavedHost> paired_;
    std::shared_ptr<Dialer> pairingDialer_;
    std::optional<DeviceKey> cachedKey_;

    std::shared_ptr<ClientSession> session_;
    std::shared_ptr<SessionMedia> media_;
    std::optional<std::string> sessionKeyID_;
    std::optional<Phase> phase_;
    ClientStats stats_;
    std::optional<std::string> message_;
    std::optional<std::string> notice_;
    std::uint64_t noticeSerial_ = 0;
    bool authenticating_ = false;
    bool secondDisplay_ = false;
    bool hasPicture_ = false;
    bool sessionRevealed_ = false;
    bool awake_ = false;
    std::optional<double> sessionSince_;
    std::optional<double> connectedSince_;
    std::function<void()> startWhenLaidOut_;

    std::optional<int> reconnecting_;
    std::optional<double> reconnectStarted_;
    std::optional<ReconnectPolicy::Run> runWhenAnswered_;
    platform::TimerHandle reconnectWork_;
    bool sessionWasConnected_ = false;
    bool waitingForHost_ = false;
    std::optional<std::string> waitingReason_;

    std::int64_t scalePercent_ = 100;
    std::int64_t bitrateLimit_ = 0;
    bool favourSharp_ = false;
    double windowWidth_ = 1280;
    double windowHeight_ = 800;
    std::optional<std::pair<std::int64_t, std::int64_t>> fixedViewport_;
    std::optional<std::int64_t> testFPS_;
    std::optional<std::int64_t> testLimit_;
    std::optional<std::int64_t> decodeCap_;
    std::int64_t sentFrameRate_ = 0;
    double dropPercent_ = 0;
    bool lowDataMode_ = false;
    bool sessionDataSaver_ = false;
    std::optional<Viewport> lastSentViewport_;
    platform::TimerHandle viewportDebounce_;
    double linkSettlingUntil_ = 0;
    std::int64_t sentLimitBits_ = 0;
    bool sentFavourSharp_ = false;
    bool sentSharpText_ = false;
    std::optional<bool> sentHotCorners_;
    bool hostLocked_ = false;
    bool lockHeard_ = false;
    bool adminWindowBlocks_ = false;
    bool hostTextFocused_ = false;
    bool hostSecureText_ = false;
    std::map<std::string, std::string> hostStatus_;
    std::map<std::string, MacStatusSeen> macStatus_;
    bool checkingHosts_ = false;
    std::optional<std::string> reachAdvice_;
    std::set<std::string> hostsWithTerminal_;
    std::set<std::string> hostsOfferingSecondDisplay_;
    std::map<std::string, std::shared_ptr<Dialer>> probes_;
    std::map<std::string, std::string> statusWays_;
    platform::TimerHandle probeTimer_;
    StagedStatusSource stagedStatus_;
    std::map<std::string, FoundHost> nearbyHosts_;
    std::set<std::string> nearby_;
    std::set<std::string> byCable_;
    std::vector<NearbyMac> nearbyMacs_;
    std::optional<NearbyAttempt> nearbyAttempt_;
    std::shared_ptr<NearbyLink> nearbyLink_;
    std::optional<LinkInterface> nearbyCable_;
    std::optional<std::string> nearbyRanOn_;
    std::uint64_t nearbySerial_ = 0;
    platform::TimerHandle pairNearbyWatch_;
    bool noNetwork_ = false;
    std::unique_ptr<Watching> watching_;
    ClipboardEcho clipboardEcho_;
    std::shared_ptr<platform::Pasteboard> pasteboard_;
    bool pasteboardAsked_ = false;
    std::optional<double> askedForClipboardAt_;
    std::shared_ptr<MacClipboard> macClipboard_;
    // Pieces still to type, each with its count of characters.
    std::vector<std::pair<std::string, std::size_t>> typingQueue_;
    std::optional<std::size_t> typingLeft_;
    std::optional<std::string> typingToConfirm_;
    platform::TimerHandle typingWork_;
    bool hostHoldsPointer_ = false;
    bool pictureInPicture_ = false;
    bool dockShown_ = false;
    bool captureSystemShortcuts_ = false;

    std::optional<std::string> autoHost_;
    std::optional<double> autoSeconds_;
    std::optional<std::string> autoPair_;
    std::optional<std::string> testAddress_;
    bool appeared_ = false;
};

} // namespace quorvane::client
