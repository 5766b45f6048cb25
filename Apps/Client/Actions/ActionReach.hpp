#pragma once

#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {
class Defaults;
}

namespace quorvane::client::actions {

// The one sentence a failed action shows.
struct ActionFailure : std::runtime_error {
    explicit ActionFailure(const std::string& text) : std::runtime_error(text) {}
    std::string text() const { return what(); }
};

// Reaches one paired computer outside a session: finds it by name among the saved hosts, looks for it nearby
// for a second, dials one short control channel with a single intent under a time limit, and runs the lock
// exchange on it. Works without the viewer's model: the saved hosts are read from the defaults. Every dial
// and exchange runs on the actions queue ("quorvane.actions"), and its answer is given there.
class ActionReach : public std::enable_shared_from_this<ActionReach> {
public:
    static constexpr double lookSeconds = 1;
    static constexpr double lockDialSeconds = 6;
    static constexpr double lockConfirmSeconds = 5;
    static constexpr const char* keySentence =
        "Quorvane cannot read this device's key. Restart the app; if that does not help, pair again.";

    // Looks for the host with this key id for at most `seconds`; answers once (none when not seen).
    using LookNearby = std::function<void(const std::string& keyID, double seconds,
                                          std::function<void(std::optional<FoundHost>)> answer)>;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<const ChannelConnector> connector;
        // Where "pairedHosts" is read.
        std::shared_ptr<const platform::Defaults> defaults;
        // This device's key; throws when it cannot be read.
        std::function<DeviceKey()> deviceKey;
        LookNearby lookNearby;
        LinkJudge links = LinkJudge::system();
        std::function<bool()> tailscaleUp;
        // Only where Tailscale is installed is it advised; none: it is not (unless up).
        std::function<bool()> tailscaleInstalled;
        std::function<std::uint64_t()> monotonicMicros;
        std::string clientName;
        std::function<void(std::string_view)> log;
    };

    struct Target {
        SavedHost host;
        DeviceKey key;
        std::vector<Dialer::Route> routes;
        std::string clientName;
    };

    struct Dialed {
        std::shared_ptr<ControlChannel> channel;
        std::optional<HandshakeReply> reply;
        bool hostNotRunning = false;
    };

    static std::shared_ptr<ActionReach> make(Setup setup);

    // The saved host of that name: the exact name first, then the first equal ignoring case.
    static const SavedHost* pick(const std::vector<SavedHost>& hosts, const std::string& name);
    // Throws ActionFailure.
    void target(const std::string& name, std::function<void(Target)> then,
                std::function<void(ActionFailure)> failed);
    void dial(const Target& target, HandshakeIntent intent, double timeout, std::function<void(Dialed)> then);
    // None when the host confirmed it locked, else why not.
    void lock(const Target& target, std::function<void(std::optional<std::string>)> then);
    std::string noAnswer(const Target& target, bool hostNotRunning) const;

private:
    explicit ActionReach(Setup setup) : setup_(std::move(setup)) {}
    void log(const std::string& line) const {
        if (setup_.log) setup_.log(line);
    }
    bool tailscaleUp() const { return setup_.tailscaleUp && setup_.tailscaleUp(); }

    Setup setup_;
};

} // namespace quorvane::client::actions
