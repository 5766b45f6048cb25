#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::platform {

// The desktop's notification service.
class DesktopNotifications {
public:
    virtual ~DesktopNotifications() = default;
    // Shows a banner; `done` (on the thread that runs the Qt event loop) gets an error text when it failed.
    virtual void notify(const std::string& title, const std::string& body,
                        std::function<void(std::optional<std::string> error)> done) = 0;
};

// org.freedesktop.Notifications on the session bus; none when no session bus is reachable (`whyNot` says
// why). Needs a Qt application object.
std::shared_ptr<DesktopNotifications> sessionBusNotifications(std::string* whyNot = nullptr);

} // namespace quorvane::platform
