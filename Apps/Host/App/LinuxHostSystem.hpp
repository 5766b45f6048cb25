#pragma once

#include "Host/App/HostSystem.hpp"
#include "Host/App/SingleCopy.hpp"
#include "Host/Apps/WindowFiller.hpp"
#include "Host/Input/MacStatusSampler.hpp"
#include "Host/Input/PowerKeeper.hpp"
#include "Host/Input/ScreenLockWatcher.hpp"
#include "Host/Input/SpeakerSilencer.hpp"
#include "Host/Server/HostServer.hpp"

#include <functional>
#include <memory>

class QSocketNotifier;

namespace quorvane::host {

// The host server behind the model's interface.
class RealServerControl final : public ServerControl {
public:
    explicit RealServerControl(std::shared_ptr<HostServer> server) : server_(std::move(server)) {}
    void setOnStatus(std::function<void(const HostStatus&)> onStatus) override;
    void setLoopbackTest(bool on) override { server_->setLoopbackTest(on); }
    void setDropPercent(double percent) override { server_->setDropPercent(percent); }
    // The running session and every later one read it when they choose their encoder.
    void setEncoderPreference(EncoderChoice choice) override;
    EncoderChoice encoderPreference() const { return encoder_; }
    void start() override { server_->start(); }
    void stop() override { server_->stop(); }
    void pairingCodeForWindow(CodeDone done) override;
    void givePairingCodeOut(CodeDone done) override;
    void cancelPairing() override { server_->cancelPairing(); }
    void answerPairRequest(int id, bool allow) override { server_->answerPairRequest(id, allow); }
    void pairingsChanged() override { server_->pairingsChanged(); }
    void disconnectClient() override { server_->disconnectClient(); }
    void reachPreferenceChanged() override { server_->reachPreferenceChanged(); }
    void blackoutPreferenceChanged(bool on) override { server_->blackoutPreferenceChanged(on); }
    void speakerPreferenceChanged() override { server_->speakerPreferenceChanged(); }
    void terminalKeepTurnedOff() override { server_->terminalKeepTurnedOff(); }
    void endTerminals() override { server_->endTerminals(); }
    const std::shared_ptr<HostServer>& server() const { return server_; }

private:
    std::shared_ptr<HostServer> server_;
    EncoderChoice encoder_ = EncoderChoice::automatic;
};

// The operating system's name and version from os-release ("Debian GNU/Linux 12 (bookworm)").
std::string osReleaseDescription(const std::string& text);

// This Linux desktop. Pieces not built yet (the Dock) answer "nothing was
// changed" and are marked where they plug in.
class LinuxHostSystem final : public HostSystem {
public:
    LinuxHostSystem();
    ~LinuxHostSystem() override;
    void openLog(const std::filesystem::path& path) override;
    std::filesystem::path defaultLogPath() const override;
    LoginItemStatus loginItemStatus() override;
    std::optional<std::string> setLoginItem(bool on) override;
    bool isAgent() const override;
    bool handOverToService() override;
    std::string loginItemHow() override;
    bool otherCopyRunning() override { return copies_.otherCopyRunning(); }
    bool claimSingleCopy() override { return copies_.claim(); }
    void markWaiting(bool waiting) override { copies_.markWaiting(waiting); }
    bool askServingCopyToShow() override { return copies_.knock(); }
    void listenForLaterCopies(std::function<void()> show) override;
    std::string osDescription() override;
    std::optional<std::string> tailscaleCLI() override;
    void dockLetGo() override {}
    void recoverDisplays() override;
    bool speakersLeftSilenced() override;
    void restoreSpeakers() override;
    void watchDisplayHolding(std::function<void(bool, bool)> onHolding) override;
    void setHoldBackSecrets(bool on) override;
    void startWatchers() override;
    void applyReachableSetting() override;
    std::string lidMode() override { return services_.lid ? services_.lid->mode() : "off"; }
    bool setLidMode(const std::string& mode) override;
    bool isLaptop() override { return services_.lid && services_.lid->isLaptop(); }
    std::optional<std::string> lidModeUnavailable() override;
    std::optional<std::string> sessionManagerMissing() override;
    bool accessibilityTrusted() override;
    bool screenRecordingGranted() override;
    void requestPermissions() override {}
    void putBackWindows(double timeoutSeconds) override {
        if (services_.windowFiller) services_.windowFiller->putBackEverything(timeoutSeconds);
    }
    void putBackEndedWindows(std::function<void()> then) override {
        if (services_.windowFiller)
            services_.windowFiller->putBackEnded(std::move(then));
        else
            then();
    }
    void releaseDisplays() override;
    // The desktop's own panel is never hidden (X lets no other program hide a dock window), so there is
    // nothing to put back.
    bool putBackDock() override { return false; }
    void terminate() override {
        if (onTerminate) onTerminate();
    }

    // Set by the process entry: ends the event loop through the shut-down order.
    std::function<void()> onTerminate;

    // This machine's services the host made at start-up; each may be absent.
    struct Services {
        std::shared_ptr<ScreenLockWatcher> lock;
        std::shared_ptr<MacStatusSampler> status;
        std::shared_ptr<SpeakerSilencer> speakers;
        std::shared_ptr<PowerKeeper> power;
        std::shared_ptr<LidHelper> lid;
        std::shared_ptr<WindowFiller> windowFiller;
    };
    void attach(Services services) { services_ = std::move(services); }

    // The host program start at login names: the installed one when there is one, else this one.
    static std::filesystem::path program();

private:
    std::filesystem::path autostartFile() const;
    SingleCopy copies_;
    std::unique_ptr<QSocketNotifier> knocks_;
    Services services_;
    bool watching_ = false;
};

} // namespace quorvane::host
