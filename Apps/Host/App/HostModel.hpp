#pragma once

#include "Host/App/ConnectNotifier.hpp"
#include "Host/App/HostOptions.hpp"
#include "Host/App/HostSystem.hpp"
#include "Host/Server/HostPreferences.hpp"
#include "Host/Server/HostStatus.hpp"
#include "Host/Server/PairedDevices.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Image/QRCode.hpp"
#include "Platform/Pasteboard.hpp"
#include "QuorvaneKit/Input/HotCorners.hpp"
#include "QuorvaneKit/Updates/UpdateChecker.hpp"
#include "Shared/Install/InstallOffer.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

// The start-up steps, in their order.
enum class StartStep {
    initialState = 1,
    openLog,
    setUpUpdates,
    setLoginAgent,
    turnOnStartAtLogin,
    gestureTest,
    singleCopy,
    startLine,
    dockLetGo,
    drop,
    encoder,
    displayRecovery,
    speakers,
    holdingCallback,
    loopbackTest,
    holdBackSecrets,
    onStatus,
    watchers,
    reachableSetting,
    startServing,
    testPanel,
    pairingCodeFile,
    guideDone,
    permissionPrompts,
    accessibilityLine,
    checkPermission,
    permissionTimer,
    termination,
    willTerminate,
};
const char* startStepName(StartStep step);

// The shut-down steps, in their order.
enum class StopStep { server, windows, speakers, displays, dock };
const char* stopStepName(StopStep step);

// The Allow / Don't Allow panel for a pair request made at a device; its window belongs to the menu-bar
// views.
class PairRequestPanel {
public:
    virtual ~PairRequestPanel() = default;
    // Replaces any open panel; `answer` is called once with the user's choice.
    virtual void show(const PairRequest& request, std::function<void(bool allow)> answer) = 0;
    virtual void close() = 0;
};

// The host's own windows as the model drives them.
class HostViews {
public:
    virtual ~HostViews() = default;
    // A new code is on offer.
    virtual void showPairing() = 0;
    // The code ended; a window that is closing already is left alone.
    virtual void closePairing() = 0;
    // The set-up guide: asked for by the user, or opened by itself at a first start (where the panel
    // opens, and without taking the focus from what the user is doing).
    virtual void showGuide() = 0;
    virtual void showGuideAtStart() { showGuide(); }
    // The panel, as a click on the tray icon opens it: asked for by a later copy's start or "--show".
    virtual void showPanel() {}
    // Told once the log is open: says where the panel is to be found when the desktop has no tray.
    virtual void tellPlace() {}
    // The test panel of scratch runs: a window of this program's own that stays until the process ends.
    virtual void showTestPanel() = 0;
};

// The host's one model: start-up, single copy, pairing code and status, shut-down. Main queue only.
class HostModel : public std::enable_shared_from_this<HostModel> {
public:
    static constexpr double permissionSeconds = 2.0;
    static constexpr double retrySeconds = 1.0;
    static constexpr double pairingFileSeconds = 1.0;
    static constexpr double gestureTestSeconds = 2.0;

    struct Environment {
        HostOptions options;
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<HostSystem> system;
        std::shared_ptr<ServerControl> server;
        // The paired-device store (standard defaults, or the scratch suite).
        std::shared_ptr<platform::Defaults> store;
        // The number of paired devices.
        std::function<std::size_t()> pairedCount;
        std::function<std::vector<PairedDevice>()> loadPaired;
        // The paired-device store's renaming (trims; empty or the own name clears) and forgetting.
        std::function<void(const std::string& id, const std::string& to)> renamePaired;
        std::function<void(const std::string& id)> removePaired;
        // The user's settings in the standard defaults; absent: the defaults, kept in memory only.
        std::shared_ptr<HostPreferences> preferences;
        // The "dock" store: the hot corners' actions (each session reads them at every dwell) and the apps
        // kept in the Dock (read at every Dock list); absent: neither can be set.
        std::shared_ptr<platform::Defaults> corners;
        std::shared_ptr<platform::Pasteboard> pasteboard;
        // A capture for a restricted device has not managed to leave this program's windows out.
        std::function<bool()> ownWindowsExposed;
        std::shared_ptr<PairRequestPanel> requestPanel;
        std::shared_ptr<ConnectNotifier> notifier;
        // The update check, made once for the life of the program; none: no update check.
        std::shared_ptr<UpdateChecker> updates;
        // The offer to install this program for the user (its notice is in the panel); none: no offer.
        std::shared_ptr<shared::InstallOffer> install;
        // The gesture test of scratch runs, told whether input may be posted; it ends the program itself.
        std::function<void(bool allowed)> gestureTest;
        // Spoken feedback ("Copied"); the views plug in here.
        std::function<void(const std::string&)> announce;
        std::function<void(const std::string&)> log;
        // Told each step as it begins (tests).
        std::function<void(StartStep)> onStep;
        std::function<void(StopStep)> onStopStep;
    };

    static std::shared_ptr<HostModel> make(Environment environment);

    // The start-up sequence. An exit status when the process must end now (before serving).
    std::optional<int> start();
    // A start by hand while another copy serves: the serving copy is asked to open its panel, the hand-over
    // logged; true when this copy is to quit. The program asks this before it connects to this computer's
    // services, so a later start says only this (and leaves the serving copy's displays and sound alone);
    // the start-up sequence asks it again for a copy that came up beside another since.
    static bool handOverToRunningCopy(HostSystem& system, const std::function<void(const std::string&)>& log);
    // The shut-down order; runs once.
    void willTerminate();

    // Serving, waiting and the permission poll.
    void startServing();
    void handOverIfIdle();
    void checkPermission();

    void statusChanged(const HostStatus& status);

    // The windows: told after every change of what the model shows (main queue).
    void observe(std::function<void()> changed) { observers_.push_back(std::move(changed)); }
    void attachViews(std::shared_ptr<PairRequestPanel> panel, std::shared_ptr<HostViews> views);
    ServerControl& server() const { return *env_.server; }
    // Where "guideDone" is kept.
    platform::Defaults* deviceStore() const { return env_.store.get(); }

    // Pairing at this computer.
    static constexpr int codeImageSide = 220;
    static constexpr double copiedSeconds = 2.0;
    // While files stream in, the windows are redrawn for the file count at most this often; the count itself
    // is always current, and the last one shown within this time of its arrival.
    static constexpr double fileRedrawSeconds = 0.25;
    void startPairing();
    void endPairing(const std::string& note);
    // A new code for the terminal or a file; the window shows it again while it is on offer, and closing the
    // window leaves it on offer. The completion runs on the main queue.
    void givePairingCodeOut(ServerControl::CodeDone done);
    // The code shown is one given out: closing the window leaves it on offer.
    bool pairingCodeGivenOut() const { return pairingCode_ && pairingCode_ == givenOutCode_; }
    // True when the code went on the clipboard.
    bool copyPairingCode();
    void copyPairingCodeShowingCopied();
    const std::optional<std::string>& pairingCode() const { return pairingCode_; }
    const std::optional<platform::QRMatrix>& pairingImage() const { return pairingImage_; }
    const std::optional<WallTime>& pairingExpires() const { return pairingExpires_; }
    std::string pairingNote() const;
    bool codeCopied() const { return codeCopied_; }
    const std::vector<PairedDevice>& paired() const { return paired_; }
    std::string displayName(const std::optional<std::string>& id, const std::string& fallback) const;

    // Settings: each setter stores the value in the standard defaults and passes the change on.
    bool localNetwork() const { return localNetwork_; }
    void setLocalNetwork(bool on);
    bool matchClient() const { return matchClient_; }
    void setMatchClient(bool on);
    bool blackout() const { return blackout_; }
    void setBlackout(bool on);
    bool silenceSpeakers() const { return silenceSpeakers_; }
    void setSilenceSpeakers(bool on);
    bool notifyOnConnect() const { return notifyOnConnect_; }
    void setNotifyOnConnect(bool on);
    bool shareClipboard() const { return shareClipboard_; }
    void setShareClipboard(bool on);
    bool holdBackSecrets() const { return holdBackSecrets_; }
    void setHoldBackSecrets(bool on);
    bool followClient() const { return followClient_; }
    void setFollowClient(bool on);
    double graceSeconds() const { return graceSeconds_; }
    void setGraceSeconds(double seconds);
    const std::string& stayAwake() const { return stayAwake_; }
    void setStayAwake(const std::string& mode);
    bool remoteUnlock() const { return remoteUnlock_; }
    void setRemoteUnlock(bool on);
    bool lockOnEnd() const { return lockOnEnd_; }
    void setLockOnEnd(bool on);
    const std::string& shortcutOnConnect() const { return shortcutOnConnect_; }
    void setShortcutOnConnect(const std::string& name);
    const std::string& shortcutOnLeave() const { return shortcutOnLeave_; }
    void setShortcutOnLeave(const std::string& name);
    TermKeepChoice terminalKeep() const { return terminalKeep_; }
    void setTerminalKeep(TermKeepChoice choice);
    // A hot corner's action code (0: none): what a device's pointer resting in that corner of this
    // computer's screen runs, while the device has hot corners on.
    std::int64_t hotCorner(HotCorners::Corner corner) const;
    void setHotCorner(HotCorners::Corner corner, std::int64_t code);
    // The apps a device's Dock shows even when they do not run, by their desktop-file ids without
    // ".desktop", in their order; kept with the entry file they were chosen from.
    std::vector<std::string> keptInDock() const;
    void keepInDock(const std::string& id, const std::filesystem::path& entry);
    void removeFromDock(const std::string& id);
    // The lid-closed mode; one that could not be carried out shows the mode still in force.
    const std::string& lidMode() const { return lidMode_; }
    void setLidMode(const std::string& mode);
    // Whether the lid matters on this machine (it has a battery), and why the mode cannot be set here.
    bool isLaptop() const { return isLaptop_; }
    const std::optional<std::string>& lidModeUnavailable() const { return lidModeUnavailable_; }
    const std::optional<std::string>& sessionManagerMissing() const { return sessionManagerMissing_; }
    void setEncoderChoice(const std::string& choice);
    // Start at login, as the login item reports it after each change.
    bool startAtLogin() const { return startAtLogin_; }
    bool startAtLoginNeedsApproval() const { return startAtLoginNeedsApproval_; }
    const std::string& startAtLoginNote() const { return startAtLoginNote_; }
    // While it is on: whether it is started again after a crash.
    const std::string& startAtLoginHow() const { return startAtLoginHow_; }
    void setStartAtLogin(bool on);
    LoginItemStatus loginItemStatus() const;
    void setDropPercent(double percent);
    // The update check: the user's switch mirrors the checker's, and the offer and note follow its answers.
    bool lookForUpdates() const { return lookForUpdates_; }
    void setLookForUpdates(bool on);
    const std::optional<UpdateCheck::Offer>& updateOffer() const { return updateOffer_; }
    const std::string& updateNote() const { return updateNote_; }
    const std::shared_ptr<UpdateChecker>& updates() const { return env_.updates; }
    const std::shared_ptr<shared::InstallOffer>& installOffer() const { return env_.install; }
    // Asks the version feed now ("Check Now").
    void checkForUpdates();

    // Devices by the names this computer shows.
    std::optional<std::string> clientName() const;
    std::vector<std::string> terminalNames() const;
    std::string terminalSummary(WallTime now) const;
    void rename(const PairedDevice& device, const std::string& to);
    void unpair(const PairedDevice& device);
    // Gives back at once a display kept for a device that left; nothing when none is kept.
    void restoreDisplaysNow();

    // State read by views and tests.
    const HostStatus& status() const { return status_; }
    bool waitingForOtherCopy() const { return waitingForOtherCopy_; }
    bool accessibility() const { return accessibility_; }
    std::optional<bool> screenRecording() const { return screenRecording_; }
    bool holdingDisplay() const { return holdingDisplay_; }
    bool holdingSecondDisplay() const { return holdingSecondDisplay_; }
    double dropPercent() const { return dropPercent_; }
    const std::string& encoderChoice() const { return encoderChoice_; }
    bool scratch() const { return env_.options.scratch; }
    // Where a later piece plugs in: the pairing flow and the notifier are told every status.
    std::function<void(const HostStatus& old, const HostStatus& now)> onStatusChanged;

private:
    explicit HostModel(Environment environment);
    void step(StartStep step);
    // The start-up sequence's parts, in their order.
    void openLogAndState();
    // The login-item switches; an exit status when the run only changed the login item.
    std::optional<int> settleStartAtLogin();
    void scheduleGestureTest();
    void announceStart(bool agent);
    void applyStreamSwitches();
    // Displays and speakers a run that ended without its shut-down left changed.
    void undoWhatALastRunLeft();
    // The callbacks and watchers that keep the model in step with the system and the server.
    void followTheSystem();
    // The test panel and the pairing-code file of test runs.
    void scheduleScratchAids();
    void askForPermissions();
    void log(const std::string& line) const;
    void writePairingCode(const std::string& path);
    void loadSettings();
    void reloadPaired();
    void store(const std::string& key, nlohmann::json value);
    void changed();
    // A change of the received-file count alone: redrawn at once after a quiet spell, else spaced in time.
    void fileCountChanged();
    void setUpUpdates();
    void updatesChanged();

    Environment env_;
    HostStatus status_;
    bool accessibility_ = false;
    std::optional<bool> screenRecording_;
    bool holdingDisplay_ = false;
    bool holdingSecondDisplay_ = false;
    double dropPercent_ = 0;
    std::string encoderChoice_ = "auto";
    bool localNetwork_ = true;
    bool matchClient_ = true;
    bool blackout_ = false;
    bool silenceSpeakers_ = true;
    bool notifyOnConnect_ = true;
    bool shareClipboard_ = true;
    bool holdBackSecrets_ = false;
    bool followClient_ = true;
    double graceSeconds_ = HostPreferences::defaultGraceSeconds;
    std::string stayAwake_ = "plugged";
    bool remoteUnlock_ = true;
    bool lockOnEnd_ = false;
    std::string shortcutOnConnect_;
    std::string shortcutOnLeave_;
    TermKeepChoice terminalKeep_ = TermKeepChoice::oneHour;
    std::string lidMode_;
    bool isLaptop_ = false;
    std::optional<std::string> lidModeUnavailable_;
    std::optional<std::string> sessionManagerMissing_;
    bool startAtLogin_ = false;
    bool lookForUpdates_ = true;
    std::optional<UpdateCheck::Offer> updateOffer_;
    std::string updateNote_;
    bool startAtLoginNeedsApproval_ = false;
    std::string startAtLoginNote_;
    std::string startAtLoginHow_;
    void readLoginItem(const std::optional<std::string>& failure);
    bool sawWaitingCopy_ = false;
    bool waitingForOtherCopy_ = false;
    bool terminated_ = false;
    std::vector<PairedDevice> paired_;
    std::optional<std::string> pairingCode_;
    std::optional<platform::QRMatrix> pairingImage_;
    std::optional<WallTime> pairingExpires_;
    std::string pairingNote_;
    // The note after a pairing, kept as the device's key id and the name it had then.
    struct PairedNote {
        std::optional<std::string> id;
        std::string name;
    };
    std::optional<PairedNote> pairedNote_;
    std::optional<std::string> givenOutCode_;
    platform::TimerHandle pairingTimer_;
    bool codeCopied_ = false;
    int seenListVersion_ = 0;
    int seenPairedEvents_ = 0;
    std::optional<PairRequest> shownRequest_;
    platform::TimerHandle permissionTimer_;
    platform::TimerHandle retry_;
    std::weak_ptr<HostViews> views_;
    std::vector<std::function<void()>> observers_;
    std::optional<platform::Duration> fileRedrawnAt_;
    platform::TimerHandle fileRedraw_;
    bool fileRedrawDue_ = false;
};

} // namespace quorvane::host
