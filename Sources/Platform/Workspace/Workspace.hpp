#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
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
    // The process id of the app whose window is active; none when the window manager does not say.
    virtual std::optional<std::int32_t> frontmostProcess() { return std::nullopt; }
};

// Connects to `display` (empty: $DISPLAY); null, with one log line, when it cannot.
std::shared_ptr<Workspace> connectWorkspace(const std::string& display = {});

class FakeWorkspace final : public Workspace {
public:
    std::optional<double> secondsIdle() override { return get(idle); }
    std::optional<bool> displaysAsleep() override { return get(asleep); }
    bool resetIdle() override { return count(resets); }
    bool startScreenSaver() override { return count(screenSavers); }
    bool sleepDisplays() override { return count(sleeps); }
    bool switchWorkspace(int step) override {
        std::lock_guard guard(mutex);
        steps.push_back(step);
        return works;
    }
    bool toggleShowDesktop() override { return count(showDesktops); }
    std::vector<std::string> openApps() override { return get(apps); }
    std::optional<std::int32_t> frontmostProcess() override { return get(frontmost); }

    std::mutex mutex;
    std::optional<double> idle;
    std::optional<bool> asleep;
    bool works = true;
    int resets = 0, screenSavers = 0, sleeps = 0, showDesktops = 0;
    std::vector<int> steps;
    std::vector<std::string> apps;
    std::optional<std::int32_t> frontmost;

private:
    template <class T> T get(const T& value) {
        std::lock_guard guard(mutex);
        return value;
    }
    bool count(int& counter) {
        std::lock_guard guard(mutex);
        ++counter;
        return works;
    }
};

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
