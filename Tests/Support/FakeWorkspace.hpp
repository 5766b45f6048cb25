#pragma once

#include "Platform/Workspace/Workspace.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// A desktop in memory: the test sets what it reads and counts what was asked of it.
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
    bool listsApps() const override { return tellsApps; }
    bool showOverview() override { return hasOverview && count(overviews); }
    bool showApps() override { return hasOverview && count(appGrids); }
    std::optional<std::int32_t> frontmostProcess() override { return get(frontmost); }
    bool switchWindow(bool sameApp) override {
        std::lock_guard guard(mutex);
        switches.push_back(sameApp);
        return works;
    }

    std::mutex mutex;
    std::optional<double> idle;
    std::optional<bool> asleep;
    bool works = true;
    // False: a desktop that does not tell its open apps (GNOME's Wayland compositor).
    bool tellsApps = true;
    // True: a desktop with its own overview and grid of apps (GNOME's shell).
    bool hasOverview = false;
    int overviews = 0, appGrids = 0;
    int resets = 0, screenSavers = 0, sleeps = 0, showDesktops = 0;
    std::vector<int> steps;
    std::vector<bool> switches;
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

} // namespace quorvane::platform
