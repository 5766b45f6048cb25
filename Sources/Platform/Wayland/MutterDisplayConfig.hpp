#pragma once

// The compositor's display configuration (org.gnome.Mutter.DisplayConfig on the session bus): its monitors
// with their modes, the logical monitors they stand in (several monitors in one logical monitor show the same
// picture), the change of that arrangement for this login session only, and the signal that it changed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

struct MutterMode {
    std::string id;
    int width = 0;
    int height = 0;
    double refresh = 0;
    std::vector<double> scales;
    bool current = false;
    bool preferred = false;
};

struct MutterMonitorState {
    std::string connector, vendor, product, serial;
    std::vector<MutterMode> modes;
    // The monitors a screen-cast stream made for a virtual monitor of its own.
    bool streamsOwn() const { return product == "Virtual remote monitor"; }
    const MutterMode* currentMode() const;
};

struct MutterLogicalMonitor {
    int x = 0;
    int y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    bool primary = false;
    // Connectors; the first is the one the others show the same picture as.
    std::vector<std::string> monitors;

    bool operator==(const MutterLogicalMonitor&) const = default;
};

struct MutterDisplayState {
    std::uint32_t serial = 0;
    std::vector<MutterMonitorState> monitors;
    std::vector<MutterLogicalMonitor> logical;
    // 1: logical monitors are sized in logical pixels (a monitor's size divided by its scale); 2: in the
    // monitors' own pixels.
    std::uint32_t layoutMode = 1;

    const MutterMonitorState* monitor(const std::string& connector) const;
    const MutterLogicalMonitor* logicalOf(const std::string& connector) const;
};

// One logical monitor of a configuration to apply: its monitors with the mode each takes.
struct MutterLogicalConfig {
    int x = 0;
    int y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    bool primary = false;
    std::vector<std::pair<std::string, std::string>> monitors;

    bool operator==(const MutterLogicalConfig&) const = default;
};

// The configuration now; none when the compositor does not answer.
std::optional<MutterDisplayState> readMutterDisplays();
// Applies `logical` for this login session only (monitors left out are switched off); none, or why the
// compositor refused.
std::optional<std::string> applyMutterDisplays(std::uint32_t serial,
                                               const std::vector<MutterLogicalConfig>& logical);
// Puts the monitors in power-save mode `mode` (0 on, 3 off); none, or why not.
std::optional<std::string> setMutterPowerSave(int mode);
// The monitors' power-save mode; none when the compositor does not say.
std::optional<int> mutterPowerSave();
// Tells `changed` (on the bus's reader thread, free to call the bus) whenever the monitors or their
// arrangement changed; false when the signal cannot be watched.
bool watchMutterDisplays(std::function<void()> changed);

} // namespace quorvane::platform
