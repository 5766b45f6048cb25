#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// The buttons of a controller laid out as a standard pad; names by place, not by label.
enum class PadButton : std::uint32_t {
    south = 1u << 0,
    east = 1u << 1,
    west = 1u << 2,
    north = 1u << 3,
    leftShoulder = 1u << 4,
    rightShoulder = 1u << 5,
    leftStick = 1u << 6,
    rightStick = 1u << 7,
    up = 1u << 8,
    down = 1u << 9,
    left = 1u << 10,
    right = 1u << 11,
    menu = 1u << 12,
    view = 1u << 13,
    home = 1u << 14,
    touchpad = 1u << 15
};

// One reading of a controller. Sticks from -1 to 1 with y growing upward; triggers from 0 to 1.
struct PadSample {
    std::uint32_t buttons = 0;
    float leftX = 0, leftY = 0, rightX = 0, rightY = 0;
    float leftTrigger = 0, rightTrigger = 0;
    bool has(PadButton b) const { return buttons & static_cast<std::uint32_t>(b); }
    bool operator==(const PadSample&) const = default;
};

// The game controllers of this computer. Used on one thread (the viewer's main thread): the owner calls
// poll() once a display frame and reads what changed.
class Controllers {
public:
    using Id = std::int32_t;
    struct Info {
        Id id = 0;
        std::string name;
        bool hasRumble = false;
        bool hasTouchpad = false;
        bool operator==(const Info&) const = default;
    };
    struct Changes {
        bool devices = false;
        // Controllers whose buttons, sticks or triggers moved, each once, in the order first seen.
        std::vector<Id> values;
    };

    virtual ~Controllers() = default;
    // Reads the devices' events since the last call.
    virtual Changes poll() = 0;
    // Connected controllers with a standard pad layout, oldest first.
    virtual std::vector<Info> list() const = 0;
    virtual std::optional<PadSample> sample(Id id) const = 0;
    // Strengths of the big (low) and small (high) motors, 0 to 65535, held for `milliseconds` unless changed
    // sooner; false when the controller cannot rumble.
    virtual bool rumble(Id id, std::uint16_t low, std::uint16_t high, std::uint32_t milliseconds) = 0;
};

// The SDL backend; none (with a line through `log`) when SDL's controller support cannot start.
std::shared_ptr<Controllers> makeSdlControllers(const std::function<void(std::string_view)>& log);

} // namespace quorvane::platform
