#pragma once

// The host's displays as the display manager sees them: the online outputs of the X server, their modes,
// virtual displays made on spare outputs, one-transaction re-arrangement, gamma and display sleep.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// A display mode. Points equal pixels except on a virtual display made for a HiDPI plan, where a point is
// two pixels.
struct DisplayMode {
    std::uint32_t id = 0;
    int pointsWide = 0;
    int pointsHigh = 0;
    int pixelsWide = 0;
    int pixelsHigh = 0;
    double refresh = 0;

    bool operator==(const DisplayMode&) const = default;
};

// How a display's picture maps onto the screen, a 3x3 matrix by rows (RandR's CRTC transform): screen point =
// matrix x the display's own pixel. A display that shows a part of the screen of another size scales by it.
using DisplayTransform = std::array<double, 9>;
inline constexpr DisplayTransform identityTransform{1, 0, 0, 0, 1, 0, 0, 0, 1};

// One online display (an output driving a CRTC) at one moment. Bounds are in the screen's coordinates.
struct DisplayInfo {
    std::uint32_t id = 0;
    // A stable text for the output ("?" when there is none): its name on X, with the X server's instance
    // ("DUMMY0@1234.5678") where that can be read.
    std::string uuid = "?";
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::optional<DisplayMode> mode;
    bool isMain = false;
    // The display it shows the same picture as; 0 for none.
    std::uint32_t mirrorOf = 0;
    DisplayTransform transform = identityTransform;
    // 0x5156 and 1 for a virtual display of this system; 0 otherwise.
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
};

// What a virtual display is made with.
struct VirtualDisplayDescriptor {
    std::string name;
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    std::uint32_t serial = 0;
    int maxPixelsWide = 0;
    int maxPixelsHigh = 0;
};

// One display's part of a configuration transaction. Unset fields are left as they are.
struct DisplayChange {
    std::uint32_t id = 0;
    std::optional<std::pair<int, int>> origin;
    // Mirror that display (0: mirror none, which ends any mirroring the display has now). A display of
    // another size mirrors it scaled to its bounds, at the same place.
    std::optional<std::uint32_t> mirrorOf;
    std::optional<std::uint32_t> modeId;
    // Set on its own (a display that mirrors none goes back to the identity unless one is given here).
    std::optional<DisplayTransform> transform;
};

struct DisplayConfiguration {
    std::vector<DisplayChange> changes;
    // The display that becomes the main display.
    std::optional<std::uint32_t> main;
};

// A CRTC's gamma ramps, kept to undo a black-out.
struct GammaRamp {
    std::uint32_t display = 0;
    std::vector<std::uint16_t> red, green, blue;

    bool operator==(const GammaRamp&) const = default;
};

class DisplayServer {
public:
    virtual ~DisplayServer() = default;

    // Online displays, sorted by identifier.
    virtual std::vector<DisplayInfo> online() = 0;
    virtual std::vector<DisplayMode> modes(std::uint32_t display) = 0;

    // Makes a virtual display on a spare output; none when the server has no spare output.
    virtual std::optional<std::uint32_t> createVirtual(const VirtualDisplayDescriptor& descriptor) = 0;
    // Gives the virtual display exactly one mode of that size and rate and shows it; false when refused.
    virtual bool applySettings(std::uint32_t display, bool hiDPI, int pointsWide, int pointsHigh,
                               double refresh) = 0;
    // Turns the virtual display off and frees its output.
    virtual void destroyVirtual(std::uint32_t display) = 0;
    // Frees what a run that ended without letting its virtual displays go left on outputs that show nothing
    // (the mark of ours, the modes made for them); how many outputs it freed.
    virtual int freeLeftovers() { return 0; }

    // Whether a display can mirror another of another size, scaled to its bounds (an X output by its
    // transform); one that cannot stands beside the other instead.
    virtual bool mirrorsScaled() const { return false; }

    // Applies every change at once; 0 on success, else an error number of the server.
    virtual int configure(const DisplayConfiguration& configuration) = 0;

    virtual std::optional<GammaRamp> gamma(std::uint32_t display) = 0;
    // Sets every channel of the display's ramp to put out zero.
    virtual void darken(std::uint32_t display) = 0;
    // False when the server could not be reached, so the ramp is still to be put back.
    virtual bool setGamma(const GammaRamp& ramp) = 0;

    // Puts the screens to sleep now (DPMS off, or blanked where the server has no DPMS); an error text when
    // the server can do neither.
    virtual std::optional<std::string> sleepDisplays() = 0;

    // Told, on a thread of the server's own, whenever displays or their arrangement changed.
    virtual void setOnChange(std::function<void()> onChange) = 0;
};

// The X server that DISPLAY names (or `display`), through RandR; none when it cannot be opened or has no
// RandR 1.3. The reason is in `whyNot`.
std::shared_ptr<DisplayServer> openXDisplayServer(const std::string& display = {},
                                                  std::string* whyNot = nullptr);

// A server with no displays, for a host that has no X server to share: nothing is online, no virtual display
// can be made, and every change is refused, so its users follow their own failure paths.
std::shared_ptr<DisplayServer> noDisplayServer();

} // namespace quorvane::platform
