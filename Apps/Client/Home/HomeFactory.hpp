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
    // The model's own connector, work queue and name, as the app hands them over. The model runs the status
    // probes with them; the home screen dials nothing itself.
    std::shared_ptr<const ChannelConnector> connector;
    std::shared_ptr<platform::DispatchQueue> work;
    std::string clientName = "Linux";
    // Where the last screens are shrunk and written ("quorvane.last-screens").
    std::shared_ptr<platform::DispatchQueue> lastScreensQueue;
};

// Starts the nearby search at once; it runs for the life of the services.
std::shared_ptr<HomeServices> makeHomeServices(HomeEnvironment environment);

} // namespace quorvane::client::home
