#pragma once

// Admission into a streaming session, the one running session, and what follows its end: the refusal rules
// in their order, takeover, the hello acknowledgement, and the end-of-session action with its grace.
// Everything runs on the server's queue; the session's hooks hop onto it.

#include "Host/Input/LocalInputBlocker.hpp"
#include "Host/Server/HostServices.hpp"
#include "Host/Server/HostStatus.hpp"
#include "Host/Session/HostSession.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvane::host {

class SessionAdmission final : public SessionStarter, public std::enable_shared_from_this<SessionAdmission> {
public:
    static constexpr double endGraceSeconds = 30;
    static constexpr double settleSeconds = 2;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<PairedDevices> devices;
        SessionServices services;
        // The tiers this host can encode, and the one for a client (nothing: no codec in common).
        std::function<std::vector<EncoderTier>()> available;
        // The tier for a client's capabilities and its wish for 4:4:4 pictures.
        std::function<std::optional<EncoderTier>(Capabilities, bool)> choose;
        // Run once when the server starts serving (never by a copy that quits because another runs): the
        // encoders tried ahead of the first device.
        std::function<void()> warmUp;
        std::function<std::string()> hostName;
        // The lid is closed and this machine goes back to sleep; the lid-closed mode ("off", "plugged",
        // "always") for the advice a refused device gets.
        std::function<bool()> lidShut;
        std::function<std::string()> lidMode;
        // The media port devices are told (the control port's number).
        std::function<std::uint16_t()> mediaPort;
        // Whether the host can post input at all.
        std::function<bool()> inputAllowed;
        // Changes of the host's status record.
        std::function<void(const std::function<void(HostStatus&)>&)> status;
        // Runs an end action (the screen lock through the lock watcher unless set).
        std::function<void(SessionEndAction, const std::string& device)> runAction;
        // The user's own programs for a device that starts a session and for one whose session ended.
        std::function<void(const std::string& device)> deviceConnected;
        std::function<void(const std::string& device)> deviceLeft;
        // Black-out and local input blocking at the start and lift.
        std::function<void(bool)> setBlackout;
        // This machine's own keyboards and mice; absent: they cannot be blocked.
        std::shared_ptr<LocalInputBlocker> blocker;
        // How a Tailscale address is reached ("direct", "relayed", or anything else when unknown), asked on
        // `background` since it waits for the Tailscale tool; absent: the path is "Tailscale".
        std::function<std::string(const std::string& address)> tailscalePath;
        std::shared_ptr<platform::DispatchQueue> background;
        // Whether a connection's interface is a cable between two machines; absent: the system's rule.
        std::function<bool(const LinkInterface&)> isCable;
    };

    static std::shared_ptr<SessionAdmission> make(Setup setup);

    void identify(std::shared_ptr<ControlChannel> channel, const Hello& hello, const PairedDevice& device,
                  std::function<void()> admitted) override;
    std::optional<Running> running() const override;
    void offerMedia(std::shared_ptr<DatagramTransport> connection, Bytes first,
                    std::function<void(MediaSink)> route) override;
    void permissionsChanged() override;
    void end(const Bye& bye) override;
    void setDropPercent(double percent) override;
    void setEncoderPreference(std::optional<EncoderMode> mode) override;
    // The server attaches as it starts serving.
    void attachStatus(StatusChange change) override {
        if (!setup_.status) setup_.status = std::move(change);
        if (auto warmUp = std::exchange(setup_.warmUp, nullptr)) warmUp();
    }

    // The end key at this computer, and this computer's user disconnecting the device.
    void keyAtMac();
    void disconnectClient() override;
    void blackoutPreferenceChanged(bool on) override;
    void speakerPreferenceChanged() override;

    // On the queue (tests).
    const std::shared_ptr<HostSession>& session() const { return session_; }
    const EndOfSession& endOfSession() const { return endOfSession_; }
    bool graceRunning() const { return static_cast<bool>(endGrace_) && !endGrace_.isCancelled(); }

private:
    explicit SessionAdmission(Setup setup);

    struct Refusal {
        Reject reject;
        std::string line;
    };
    std::optional<Refusal> refusal(const Hello& hello, const PairedDevice& device,
                                   std::optional<EncoderTier>& tier) const;
    void admit(const std::shared_ptr<ControlChannel>& channel, const Hello& hello, const std::string& ip,
               const PairedDevice& device, const std::string& path, std::function<void()> admitted);
    // What the device may choose for the session, from its permissions.
    struct Granted {
        bool privacy = true;
        bool endAllowed = true;
        bool lockAllowed = true;
    };
    // What the device asked the session to be: a second display, or this computer's own display as it is.
    struct Shape {
        bool second = false;
        bool ownDisplay = false;
    };
    Granted grantedTo(const std::string& keyID) const;
    std::optional<SessionChoices> choicesFor(const Hello& hello, const std::string& name,
                                             const Granted& granted, const Shape& shape);
    static bool endIsHostsOwn(const Hello& hello, const Granted& granted);
    void takeOver(const std::string& name, const std::string& keyID, const std::string& ip);
    void settleLocalInput(const Shape& shape, const std::optional<SessionChoices>& applied);
    void announce(const std::string& name, const std::string& keyID, const std::string& ip,
                  const std::string& path, const Hello& hello, EncoderTier tier, const Shape& shape) const;
    void acknowledge(ControlChannel& channel, const HostSession& session, EncoderTier tier) const;
    std::shared_ptr<HostSession> makeSession(SessionParameters parameters);
    HelloAck acknowledgement(const HostSession& session, EncoderTier tier, bool inputAllowed) const;
    void refuse(const std::shared_ptr<ControlChannel>& channel, const Reject& reject,
                const std::string& line);
    void ended(const std::shared_ptr<HostSession>& session, const std::string& why);
    void runEndOfSession(const EndOfSession::Event& event);
    void runEndAction(SessionEndAction action);
    void settleTap();
    void log(const std::string& line) const;
    void setStatus(const std::function<void(HostStatus&)>& change) const;

    Setup setup_;
    std::shared_ptr<HostSession> session_;
    EndOfSession endOfSession_;
    platform::TimerHandle endGrace_;
    platform::TimerHandle settle_;
    struct EndBy {
        std::string id;
        std::string name;
        bool hostsOwn = false;
    };
    std::optional<EndBy> endBy_;
    double dropPercent_ = 0;
    std::optional<EncoderMode> encoderPreference_;
};

} // namespace quorvane::host
