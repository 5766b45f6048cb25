#pragma once

// The streaming sessions over this desktop's real services: admission with its end actions, the machine's
// shared parts (speakers, power, prompts, the hot corners' actions), and the connections each session's
// parts are made from (Host/App/DesktopSessionEnvironment.hpp): the X screen with the system's encoders,
// RandR virtual displays, the window manager's windows, XTest input and virtual pads. A service that is
// missing here is left out with one log line; the sessions then go on without it.

#include "Host/App/DesktopSessionEnvironment.hpp"
#include "Host/App/HostOptions.hpp"
#include "Host/App/HostThreads.hpp"
#include "Host/Apps/WindowFiller.hpp"
#include "Host/Input/PasswordPromptWatcher.hpp"
#include "Host/Input/PowerKeeper.hpp"
#include "Host/Input/ScreenLockWatcher.hpp"
#include "Host/Input/SpeakerSilencer.hpp"
#include "Host/Session/SessionAdmission.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Session/TextFocusSource.hpp"

#include <functional>
#include <memory>

namespace quorvane::host {

struct SessionWiring {
    HostThreads threads;
    std::shared_ptr<PairedDevices> devices;
    std::shared_ptr<DevicePermissionStore> permissions;
    std::shared_ptr<HostPreferences> preferences;
    // This machine's session services; each may be absent.
    std::shared_ptr<ScreenLockWatcher> lock;
    std::shared_ptr<platform::Workspace> workspace;
    std::shared_ptr<SpeakerSilencer> speakers;
    std::shared_ptr<PowerKeeper> power;
    // The lid-closed mode and the lid; absent: a closed lid never refuses a device.
    std::shared_ptr<LidHelper> lid;
    std::shared_ptr<PasswordPromptWatcher> prompt;
    // The element in focus through the accessibility bus; absent: text focus is not watched.
    std::shared_ptr<platform::TextFocusSource> textFocus;
    // The hot corners' actions as the settings window stores them; absent: no corner does anything.
    std::shared_ptr<platform::Defaults> corners;
    // The host's one window filler; absent: window asks are not offered.
    std::shared_ptr<WindowFiller> windowFiller;
    std::function<std::string()> hostName;
    // The control port devices are told; asked on the server's queue.
    std::function<std::uint16_t()> mediaPort;
    std::function<void(const std::string&)> log;

    std::shared_ptr<SessionAdmission> make(const HostOptions& options) const;

private:
    // The steps of `make`, in its order.
    SessionAdmission::Setup admission() const;
    SessionServices machine(const HostOptions& options) const;
    DesktopSessionEnvironment::Parts desktop(const HostOptions& options) const;
    std::shared_ptr<platform::VirtualHidMaker> gamepads(const HostOptions& options) const;
    void shareScreen(const HostOptions& options, DesktopSessionEnvironment::Parts& parts,
                     SessionAdmission::Setup& setup) const;
    void shareWayland(const HostOptions& options, DesktopSessionEnvironment::Parts& parts,
                      SessionAdmission::Setup& setup) const;
    void shareWindows(DesktopSessionEnvironment::Parts& parts, SessionServices& services) const;
};

} // namespace quorvane::host
