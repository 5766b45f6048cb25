#pragma once

// The home screen's services as the running app makes them: the nearby search through the system's
// discovery daemon, the last screens in the data folder, the network check and the log.

#include "Client/Home/HomeAids.hpp"

#include <memory>

namespace quorvane::platform {
class Defaults;
class DispatchQueue;
} // namespace quorvane::platform

namespace quorvane::client {
class ClientModel;
}

namespace quorvane::client::home {

class HomeServices;

struct HomeEnvironment {
    std::shared_ptr<ClientModel> model;
    std::shared_ptr<platform::DispatchQueue> main;
    // Where the last screens are read, made smaller and written ("quorvane.last-screens").
    std::shared_ptr<platform::DispatchQueue> lastScreensQueue;
    // Where "showLastScreens" lives (the standard domain).
    std::shared_ptr<platform::Defaults> defaults;
    // The staged demonstration's views of this run.
    HomeAids aids;
};

// Starts the nearby search at once; it runs for the life of the services.
std::shared_ptr<HomeServices> makeHomeServices(HomeEnvironment environment);

} // namespace quorvane::client::home
