#pragma once

#include "Host/Server/HostServices.hpp"
#include "Platform/Workspace/Workspace.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Input/HotCorners.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Protocol/SystemActions.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::host {

// Actions on the desktop for a device: the system actions a device asks for and the actions of the hot
// corners its pointer dwells in. Every action first asks the device's permission for it and the screen lock.
class DesktopActions {
public:
    struct Settings {
        // "--no-input": nothing is done.
        bool noInput = false;
        // "--log-keys": actions are logged, not done.
        bool logKeys = false;
        // Desktop entries tried in order for `apps`.
        std::vector<std::string> appLaunchers{"xfce4-appfinder.desktop", "org.kde.krunner.desktop",
                                              "rofi.desktop"};
    };
    // The device's verdict on an act (its permissions, the lock included).
    using Verdict = std::function<DeviceVerdict(DeviceAct)>;
    // The stored hot-corner settings (a JSON object of "wvous-<corner>-corner"/"-modifier" to numbers).
    using CornerSettings = std::function<json::Value()>;

    // `workspace` null: workspace, desktop, screen-saver and display-sleep actions are not possible.
    DesktopActions(Settings settings, std::shared_ptr<platform::Workspace> workspace,
                   std::shared_ptr<LockWatcher> lock, CornerSettings corners);

    // A `systemAction` message's action, on the session's queue.
    void perform(SystemAction action, const Verdict& verdict);
    // The corner's action under the stored settings and the client's held modifier flags.
    std::optional<HotCorners::Action> action(HotCorners::Corner corner, std::uint64_t held) const;
    // The action of a corner the pointer dwelt in.
    void perform(const HotCorners::Action& action, HotCorners::Corner corner, std::uint64_t held,
                 const Verdict& verdict);

private:
    bool allowed(const std::string& prefix, DeviceAct act, const Verdict& verdict);
    void doSystem(SystemAction action, const std::string& prefix);

    Settings settings_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<LockWatcher> lock_;
    CornerSettings corners_;
};

} // namespace quorvane::host
