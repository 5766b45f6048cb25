#pragma once

#include "Client/Core/HostRoutes.hpp"
#include "Client/Core/Observers.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
class ChannelConnector;
}
namespace quorvane::platform {
class Defaults;
}

namespace quorvane::client {

class Connection;
class DeviceKeys;
class OwnerGate;
class Pairing;
class SavedHosts;
class StatusProbes;
class TerminalLink;

// The model's part of the remote terminal: which hosts offer one, the one open terminal link, and the
// shells hosts keep for this device ("keptShells", by host key id, in the standard domain). Main queue only.
class Terminals : public std::enable_shared_from_this<Terminals> {
public:
    static constexpr const char* keptShellsKey = "keptShells";

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        // Where terminal links dial and their channels run ("app.quorvane.client.terminal").
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<const ChannelConnector> connector;
        std::shared_ptr<platform::Defaults> standard;
        std::shared_ptr<SavedHosts> savedHosts;
        std::shared_ptr<const Pairing> pairing;
        std::shared_ptr<const Connection> connection;
        std::shared_ptr<const StatusProbes> probes;
        std::shared_ptr<DeviceKeys> keys;
        std::shared_ptr<OwnerGate> owner;
        std::string clientName;
        std::function<bool()> tailscaleUp;
        std::function<void(std::string_view)> log;
        // How every dial reaches a host ("--address" overrides it); the model's one.
        std::shared_ptr<const HostRoutes> routes = std::make_shared<const HostRoutes>();
        std::function<bool()> tailscaleInstalled = {};
    };
    static std::shared_ptr<Terminals> make(Setup setup);
    ~Terminals();

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    bool offersTerminal(const std::string& host) const;
    void openTerminal(const std::string& host, bool verified);
    void closeTerminal();
    // Closes the terminal's screen and leaves its shell running on the host, where the host keeps it.
    void leaveTerminalRunning();
    const std::shared_ptr<TerminalLink>& terminal() const { return terminal_; }
    std::optional<std::string> keptShell(const std::string& hostID) const;

    // What the open terminal shows (its screen and the newest scrollback), set by the view that draws it.
    std::function<std::string()> shownText;

    // The machine sleeps and wakes; the app comes to the front.
    void wentToBackground();
    void cameToFront();

private:
    explicit Terminals(Setup setup) : setup_(std::move(setup)), changed_(setup_.main) {}
    void remember(const std::string& hostID, const std::optional<std::string>& shell);

    Setup setup_;
    Observers changed_;
    std::shared_ptr<TerminalLink> terminal_;
    Observers::Subscription linkWatch_;
};

} // namespace quorvane::client
