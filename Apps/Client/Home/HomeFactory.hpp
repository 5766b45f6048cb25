#pragma once

// The home screen's services as the running app makes them: the nearby search through the system's
// discovery daemon, the last screens in the data folder, the Tailscale check and the log.

#include "Client/Home/HomeServices.hpp"

#include <memory>

namespace quorvane::client::home {

struct HomeEnvironment {
    std::shared_ptr<ClientModel> model;
    std::shared_ptr<platform::DispatchQueue> main;
    // Where "showLastScreens" lives (the standard domain).
    std::shared_ptr<platform::Defaults> defaults;
    // What status probes dial with and where they run (the model's own connector and work queue). Without a
    // connector only the staged mode fills statuses.
    std::shared_ptr<const ChannelConnector> connector;
    std::shared_ptr<platform::DispatchQueue> work;
    std::string clientName = "Linux";
    // Replaces the probe over the connector (tests).
    HomeServices::Probe probe;
};

// Starts the nearby search at once; it runs for the life of the services.
std::shared_ptr<HomeServices> makeHomeServices(HomeEnvironment environment);

} // namespace quorvane::client::home
