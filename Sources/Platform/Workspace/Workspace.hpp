#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// The desktop of the served X screen, as the host's watchers and actions need it. Thread-safe.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Seconds since someone last used the keyboard or pointer (posted input counts too); none when unknown.
    virtual std::optional<double> secondsIdle() = 0;
    // Whether the displays are asleep (DPMS standby, suspend or off); none when the server has no DPMS.
    virtual std::optional<bool> displaysAsleep() = 0;
    // Counts as activity: the screen saver's idle timer starts again and sleeping displays wake.
    virtual bool resetIdle() = 0;
    virtual bool startScreenSaver() = 0;
    virtual bool sleepDisplays() = 0;
    // Moves to the workspace `step` away (no wrap); false when the window manager offers no workspaces or
    // there is none in that direction.
    virtual bool switchWorkspace(int step) = 0;
    // Shows the desktop, or brings the windows back when it shows; false without a window manager for it.
    virtual bool toggleShowDesktop() = 0;
    // The names of the open apps (their windows' class names), sorted, each once.
    virtual std::vector<std::string> openApps() = 0;
    // Whether the desktop tells which apps are open at all (a Wayland compositor does not): else none is
    // said to be.
    virtual bool listsApps() const { return true; }
    // The process id of the app whose window is active; none when the window manager does not say.
    virtual std::optional<std::int32_t> frontmostProcess() { return std::nullopt; }
    // Brings forward the window below the active one in the window manager's stacking order: of another app
    // (the app switcher's first step), or with `sameApp` of the active window's app. False when there is none
    // or the window manager takes no activation requests.
    virtual bool switchWindow(bool sameApp) = 0;
    // The desktop's overview of its windows and workspaces, and its grid of apps, where it has them; false
    // where not.
    virtual bool showOverview() { return false; }
    virtual bool showApps() { return false; }
};

// Connects to `display` (empty: $DISPLAY); null, with one log line, when it cannot.
std::shared_ptr<Workspace> connectWorkspace(const std::string& display = {});

// Apps by their desktop entries (the XDG desktop-entry files in the data folders' "applications").
namespace DesktopEntries {
// The entry file of `id` ("org.example.App.desktop"), searched in $XDG_DATA_HOME then $XDG_DATA_DIRS.
std::optional<std::filesystem::path> find(const std::string& id);
// The command line of an entry's Exec key as an argv: quoting undone, field codes (%f, %U, ...) dropped,
// "%%" kept as "%". Empty when the entry has no usable Exec or is hidden.
std::vector<std::string> command(const std::filesystem::path& entry);
// Starts the argv without a shell and without waiting; the process id, or none with `error` set.
std::optional<int> launch(const std::vector<std::string>& argv, std::string& error);
} // namespace DesktopEntries

} // namespace quorvane::platform
