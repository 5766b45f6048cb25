#pragma once

// Asks one saved host how it is doing over a short control connection of its own (handshake intent
// "status"): the status line of the home screen's card and, when the host sends one, its reading.

#include "Client/Home/HomeServices.hpp"
#include "QuorvaneKit/Net/Transport.hpp"

#include <functional>
#include <memory>

namespace quorvane::client::home {

struct ProbeSetup {
    std::shared_ptr<platform::DispatchQueue> main;
    // Where the dials run.
    std::shared_ptr<platform::DispatchQueue> work;
    std::shared_ptr<const ChannelConnector> connector;
    std::function<std::optional<DeviceKey>()> deviceKey;
    // The nearby record of a host id, when the search sees it.
    std::function<std::optional<FoundHost>(const std::string&)> nearby;
    std::function<bool()> tailscaleUp;
    std::string clientName = "Linux";
    double timeLimit = 6;
};

// The line for a dial that got no host to answer.
std::string silentLine(const Dialer::Failed& failed, bool tailscaleUp);

HomeServices::Probe statusProbe(ProbeSetup setup);

} // namespace quorvane::client::home
