#pragma once

// The compositor's monitors as the display manager sees them, and the display manager's arrangements as the
// compositor's logical monitors. Plain values in, plain values out: the bus calls are elsewhere.
//
// A monitor that shows the same picture as another stands in the other's logical monitor, which needs a mode
// of the same size; one asked to mirror a display it has no such mode for is switched off while that lasts
// (its windows then move onto the display it was to mirror), and is listed as mirroring it all the same.
// The host's virtual displays are listed before the compositor has made their monitor (their stream makes
// it): where they are to stand once it comes, so that an arrangement asked for them is taken as done and is
// carried out as their monitor appears.

#include "Platform/Displays/DisplayServer.hpp"
#include "Platform/Wayland/MutterDisplayConfig.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

struct WaylandVirtual {
    std::uint32_t id = 0;
    int pixelsWide = 0;
    int pixelsHigh = 0;
    // 2 for a display of two pixels per point.
    int scale = 1;
    // Its monitor once the compositor made it; empty before.
    std::string connector;
};

// What a monitor was like before the host changed anything, to put it back as it was.
struct WaylandRemembered {
    std::map<std::string, std::pair<double, std::uint32_t>> scaleAndTransform;
    std::string primary;
};

class WaylandLayout {
public:
    WaylandLayout(const MutterDisplayState& state, const std::map<std::string, std::uint32_t>& ownIds,
                  const std::vector<WaylandVirtual>& virtuals, const WaylandRemembered& remembered);

    // The displays online: as they are, or as `arrangement` will make them while the virtual display it
    // makes the main one has no monitor yet. Sorted by identifier, one main display.
    std::vector<DisplayInfo> displays(const std::optional<DisplayConfiguration>& arrangement) const;
    // The modes of one of this computer's monitors, in the compositor's order (identifiers from 1).
    std::vector<DisplayMode> modes(std::uint32_t id) const;
    // The logical monitors that carry out `configuration`, virtual monitors last (the compositor draws them
    // in this order); none while the virtual display it makes the main one has no monitor yet. `notes` hears
    // each monitor switched off for want of a mode.
    std::optional<std::vector<MutterLogicalConfig>> logical(const DisplayConfiguration& configuration,
                                                            std::vector<std::string>* notes = nullptr) const;
    // The logical monitors as they are now.
    std::vector<MutterLogicalConfig> current() const;
    // Two lists of logical monitors that make the same arrangement, whatever their order.
    static bool same(std::vector<MutterLogicalConfig> a, std::vector<MutterLogicalConfig> b);

    // What to remember of the monitors as they are now.
    WaylandRemembered remember() const;

private:
    struct Placed {
        std::uint32_t id = 0;
        std::string connector;
        bool isVirtual = false;
        bool on = false;
        int x = 0, y = 0;
        std::string modeId;
        int pixelsWide = 0, pixelsHigh = 0;
        double refresh = 0;
        double scale = 1;
        std::uint32_t transform = 0;
        bool primary = false;
        std::uint32_t mirrorOf = 0;
        // A virtual display's size in points, and the scale it asks for.
        int pointsWide = 0, pointsHigh = 0;
        int wantedScale = 1;
    };

    std::pair<int, int> layoutSize(const Placed& p) const;
    Placed* find(std::vector<Placed>& all, std::uint32_t id) const;
    std::vector<Placed> changed(const DisplayConfiguration& configuration) const;
    std::vector<DisplayInfo> infos(const std::vector<Placed>& all) const;
    bool pending(const std::optional<DisplayConfiguration>& arrangement) const;
    const MutterMode* modeLike(const MutterMonitorState& monitor, int width, int height,
                               double refresh) const;

    const MutterDisplayState& state_;
    std::vector<Placed> placed_;
    const WaylandRemembered& remembered_;
};

} // namespace quorvane::platform
