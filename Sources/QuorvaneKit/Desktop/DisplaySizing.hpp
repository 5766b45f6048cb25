#pragma once

// The host's virtual displays: the size made for a client's viewport, the identity numbers that tell them
// from the Mac's own displays, and the rules for a device used as a second display.

#include "QuorvaneKit/Base/JsonValue.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane {

struct DisplayPlan {
    std::int64_t pointsWide = 0;
    std::int64_t pointsHigh = 0;
    std::int64_t pixelsWide = 0;
    std::int64_t pixelsHigh = 0;
    bool hiDPI = false;

    bool operator==(const DisplayPlan&) const = default;
    json::Value toJson() const;
    static DisplayPlan fromJson(const json::Value& value);
};

struct DisplaySizing {
    static constexpr std::int64_t maxPixelsWide = 7680;
    static constexpr std::int64_t maxPixelsHigh = 4320;
    static constexpr std::int64_t minPointsWide = 528;
    static constexpr std::int64_t minPointsHigh = 528;
    static constexpr std::int64_t minPointsLong = 800;
    static constexpr std::array<int, 6> percents{50, 75, 100, 125, 150, 200};

    // The smallest side of a display shown pixel for pixel.
    static constexpr std::int64_t minPixelsOneToOne = 400;

    static DisplayPlan plan(std::int64_t viewportWidth, std::int64_t viewportHeight, std::int64_t percent);
    // The display for a viewer's view. A screen with a scale factor (more than one pixel per point) gets the
    // plan above; a screen without one (X has none) sees the desktop pixel for pixel: the view's pixels
    // times 100 over the scale setting, one point each, never below 400 pixels a side.
    static DisplayPlan plan(const Viewport& viewport);
};

struct VirtualDisplayIdentity {
    static constexpr std::uint32_t vendor = 0x5156;
    static constexpr std::uint32_t product = 1;
    static constexpr std::uint32_t sessionSerial = 0x51560001;
    static constexpr std::uint32_t secondDisplaySerial = 0x51560002;

    struct Seen {
        std::uint32_t id = 0;
        std::uint32_t vendor = 0;
        std::uint32_t product = 0;
    };

    static bool isQuorvanes(std::uint32_t vendor, std::uint32_t product);
    static std::vector<std::uint32_t> thisMacsOwn(const std::vector<Seen>& displays);
};

struct SecondDisplay {
    static bool acts(const InputEvent& event, bool pointerOnDisplay);
    // The device's display is known but has no area (it is gone).
    static bool actsWithoutDisplay(const InputEvent& event);
    static std::optional<Reject> refusal(DeviceVerdict verdict);
    static bool granted(bool asked, const HelloAck& ack);
    // From a status probe's reply: the Mac offers the second display and is not locked.
    static bool offered(const std::optional<HandshakeReply>& reply);
    static bool textFocused(bool focused, bool locked, bool spotOnDisplay);
};

} // namespace quorvane
