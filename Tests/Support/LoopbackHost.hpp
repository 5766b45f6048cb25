#pragma once

// The host's real server on 127.0.0.1 for network tests, with no desktop and no streaming session behind it
// (ServerStandIns): it pairs, admits and refuses as the program's server does. Its defaults, key vault and
// replay record live in the test's folder. A test adds what its feature needs to `environment` (a file
// intake, shells, the addresses a code carries) before start().

#include "Host/Server/HostServer.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Discovery/Discovery.hpp"
#include "Platform/KeyVault.hpp"
#include "Support/Inbox.hpp"
#include "Support/ServerStandIns.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

namespace quorvane::testing {

class LoopbackHost {
public:
    // `main` stands for the host program's main queue; the server works on `queue`.
    LoopbackHost(const std::filesystem::path& folder, std::shared_ptr<platform::SerialQueue> queue,
                 std::shared_ptr<platform::SerialQueue> background,
                 std::shared_ptr<platform::SerialQueue> main)
        : defaults(std::make_shared<platform::Defaults>(folder / "host.json")),
          preferences(std::make_shared<host::HostPreferences>(
              defaults, host::HostPreferences::Switches{.tailscaleOnly = true})),
          permissions(std::make_shared<host::DevicePermissionStore>(defaults, preferences, nullptr)),
          queue_(queue) {
        environment.lock = std::make_shared<host::UnknownLock>();
        environment.sessions = std::make_shared<host::NoSessions>();
        environment.queue = std::move(queue);
        environment.background = std::move(background);
        environment.main = std::move(main);
        environment.preferences = preferences;
        environment.permissions = permissions;
        environment.devices = std::make_shared<host::PairedDevices>(defaults, "host", permissions->hooks());
        environment.vault = std::make_shared<platform::KeyVault>(folder / "host-vault");
        environment.tailscale = std::make_shared<host::NoTailscale>();
        environment.announcer = platform::discovery::Registry::make();
        environment.replayGuard = std::make_shared<HandshakeReplayGuard>(folder / "replay");
        environment.hostName = [] { return std::string("Studio"); };
        environment.listenPort = 0;
        environment.lastRemoteInput = []() -> std::optional<std::uint64_t> { return std::nullopt; };
        environment.watchPaths = false;
    }
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;
    ~LoopbackHost() { stop(); }

    // Makes and starts the server from `environment` and waits until it listens on loopback; false when it
    // never does.
    bool start() {
        server = host::HostServer::make(std::move(environment));
        server->setLoopbackTest(true);
        server->start();
        return eventually([&] {
            std::optional<std::uint16_t> p;
            queue_->sync([&] { p = server->loopbackPort(); });
            if (p) port = *p;
            return p.has_value();
        });
    }

    // Drops the server on its own queue, where its work runs.
    void stop() {
        if (server) queue_->sync([this] { server.reset(); });
    }

    // Asks for a code as the host's window does; the future holds it once made.
    std::future<std::optional<PairingCode>> askCode() {
        auto made = std::make_shared<std::promise<std::optional<PairingCode>>>();
        server->makePairingCode(
            [made](std::optional<PairingCode> c, std::optional<host::WallTime>) { made->set_value(c); });
        return made->get_future();
    }

    std::shared_ptr<platform::Defaults> defaults;
    std::shared_ptr<host::HostPreferences> preferences;
    std::shared_ptr<host::DevicePermissionStore> permissions;
    // What start() makes the server of; moved from there.
    host::HostServer::Environment environment;
    std::shared_ptr<host::HostServer> server;
    std::uint16_t port = 0;

private:
    std::shared_ptr<platform::SerialQueue> queue_;
};

} // namespace quorvane::testing
