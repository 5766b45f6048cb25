#pragma once

// Start at login where this user has a systemd user manager (Debian's desktops start one): the desktop's
// autostart entry starts the host in the desktop's environment, and that start hands over to a user service
// of the manager's, which starts the host again when it ends by a crash. Where there is no manager the
// autostart entry's start serves itself, and nothing restarts it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvane::host {

class LoginService {
public:
    using Log = std::function<void(const std::string&)>;
    // The user manager answers on its private socket in this session's runtime folder.
    static bool managerRuns();
    // Writes the service for `program` and has the manager read it; the reason when it could not.
    static std::optional<std::string> install(const std::filesystem::path& program, const Log& log);
    // Removes the service (a running host stays until it quits).
    static void remove(const Log& log);
    static bool installed();
    // This process runs as the service.
    static bool runningAsService();
    // For a start by the autostart entry: gives the manager the desktop's display and session, and has it
    // (re)start the service. True when the service was started and this copy should quit.
    static bool handOver(const Log& log);
    // The words the settings show under the switch while start at login is on.
    static std::string how();
};

} // namespace quorvane::host
