#pragma once

// What the host's start-up and shut-down do to this machine, behind one interface so that the order of the
// steps can be checked on a stand-in. LinuxHostSystem is the real one.

#include "Host/Server/HostStatus.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvane::host {

// The start-at-login item's state.
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };
// The word the start line shows for a status.
std::string loginItemWord(LoginItemStatus status);

enum class EncoderChoice { automatic, lowLatency, normal };
EncoderChoice encoderChoiceFrom(const std::string& text);

// The host server as the model drives it.
class ServerControl {
public:
    using CodeDone =
        std::function<void(std::optional<PairingCode>, std::optional<std::chrono::system_clock::time_point>)>;
    virtual ~ServerControl() = default;
    // Reports arrive on a queue of the server's; the model hops to the main queue.
    virtual void setOnStatus(std::function<void(const HostStatus&)> onStatus) = 0;
    virtual void setLoopbackTest(bool on) = 0;
    virtual void setDropPercent(double percent) = 0;
    virtual void setEncoderPreference(EncoderChoice choice) = 0;
    virtual void start() = 0;
    // Runs the stop work on the server's own queue and returns when it is done; never waits for the main
    // thread.
    virtual void stop() = 0;
    // The completions run on the main queue. The window's code: one given out that is still on offer, else
    // a new one.
    virtual void pairingCodeForWindow(CodeDone done) = 0;
    // A new code to print or write out; it stays on offer when the window closes.
    virtual void givePairingCodeOut(CodeDone done) = 0;
    virtual void cancelPairing() = 0;
    virtual void answerPairRequest(int id, bool allow) = 0;
    virtual void pairingsChanged() = 0;
    // Ends the running session from this computer.
    virtual void disconnectClient() = 0;
    // Settings that reach the server at once.
    virtual void reachPreferenceChanged() = 0;
    virtual void blackoutPreferenceChanged(bool on) = 0;
    virtual void speakerPreferenceChanged() = 0;
    virtual void terminalKeepTurnedOff() = 0;
    virtual void endTerminals() = 0;
};

class HostSystem {
public:
    virtual ~HostSystem() = default;

    virtual void openLog(const std::filesystem::path& path) = 0;
    virtual std::filesystem::path defaultLogPath() const = 0;

    // Start at login.
    virtual LoginItemStatus loginItemStatus() = 0;
    // A note for the user when the change failed.
    virtual std::optional<std::string> setLoginItem(bool on) = 0;
    // This copy was started by the login item.
    virtual bool isAgent() const = 0;
    // For a copy the login item started: hands the start over to what restarts the host after a crash;
    // true when it did and this copy should quit.
    virtual bool handOverToService() { return false; }
    // What the start-at-login setting does besides starting at login (empty: nothing to say).
    virtual std::string loginItemHow() { return {}; }

    // Single copy: whether another copy serves or waits; claimSingleCopy takes this copy's place as the
    // serving one (false while another copy holds it).
    virtual bool otherCopyRunning() = 0;
    virtual bool claimSingleCopy() = 0;
    // Marks this copy as waiting for the serving one to go.
    virtual void markWaiting(bool waiting) = 0;
    // The single-copy link. As a later copy: asks the serving copy to open its panel; false when none
    // answered. As the serving copy: `show` runs on the main queue whenever a later copy asks.
    virtual bool askServingCopyToShow() { return false; }
    virtual void listenForLaterCopies(std::function<void()> show) { (void)show; }

    // "Debian GNU/Linux 12 (bookworm)".
    virtual std::string osDescription() = 0;
    virtual std::optional<std::string> tailscaleCLI() = 0;

    // Things a crashed or earlier run may have left changed.
    virtual void dockLetGo() = 0;
    virtual void recoverDisplays() = 0;
    virtual bool speakersLeftSilenced() = 0;
    virtual void restoreSpeakers() = 0;
    // `onHolding(holding, second display)` whenever the display manager starts or stops holding a display.
    virtual void watchDisplayHolding(std::function<void(bool holding, bool second)> onHolding) = 0;

    virtual void setHoldBackSecrets(bool on) = 0;
    // The screen-lock watcher and the status sampler; the own-windows anchor.
    virtual void startWatchers() = 0;
    virtual void applyReachableSetting() = 0;
    // The lid-closed mode ("off", "plugged", "always") and carrying out a new one; false when it could not
    // be, and the mode in force is unchanged.
    virtual std::string lidMode() = 0;
    virtual bool setLidMode(const std::string& mode) = 0;
    // A machine with a battery, where the lid matters; why the lid mode cannot be set here (none: it can).
    virtual bool isLaptop() = 0;
    virtual std::optional<std::string> lidModeUnavailable() = 0;
    // Why this computer can neither lock nor be kept awake from here (no session manager); none when it can.
    virtual std::optional<std::string> sessionManagerMissing() { return std::nullopt; }

    // Permissions.
    virtual bool accessibilityTrusted() = 0;
    virtual bool screenRecordingGranted() = 0;
    virtual void requestPermissions() = 0;

    // Shut-down pieces.
    virtual void putBackWindows(double timeoutSeconds) = 0;
    // Puts back at once the windows of ended sessions whose grace still runs, then calls `then` (on any
    // thread).
    virtual void putBackEndedWindows(std::function<void()> then) { then(); }
    virtual void releaseDisplays() = 0;
    // True when something was put back.
    virtual bool putBackDock() = 0;

    // Ends the process's event loop; the shut-down order runs after it.
    virtual void terminate() = 0;
};

} // namespace quorvane::host
