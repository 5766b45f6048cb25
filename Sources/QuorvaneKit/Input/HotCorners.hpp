#pragma once

#include "QuorvaneKit/Base/JsonValue.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"
#include "QuorvaneKit/Protocol/SystemActions.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane {

// How the host honours the desktop's hot corners for pointer movement a device injects.
struct HotCorners {
    enum class Corner { topLeft, topRight, bottomLeft, bottomRight };
    static constexpr std::array<Corner, 4> allCorners{Corner::topLeft, Corner::topRight, Corner::bottomLeft,
                                                      Corner::bottomRight};
    // "tl", "tr", "bl", "br".
    static std::string_view rawValue(Corner corner);
    // The preference holding the corner's action code, and the one holding the modifier flags it needs.
    static std::string actionKey(Corner corner);
    static std::string modifierKey(Corner corner);

    struct System {
        SystemAction action;
        bool operator==(const System&) const = default;
    };
    struct StartScreenSaver {
        bool operator==(const StartScreenSaver&) const = default;
    };
    struct DisplaySleep {
        bool operator==(const DisplaySleep&) const = default;
    };
    struct NotificationCenter {
        bool operator==(const NotificationCenter&) const = default;
    };
    struct LockScreen {
        bool operator==(const LockScreen&) const = default;
    };
    struct QuickNote {
        bool operator==(const QuickNote&) const = default;
    };
    using Action =
        std::variant<System, StartScreenSaver, DisplaySleep, NotificationCenter, LockScreen, QuickNote>;

    // Shift, control, option and command in posted-event flags.
    static constexpr std::uint64_t modifierBits = 0x1E0000;
    static constexpr int quickNoteHotKey = 190;
    static constexpr int notificationCenterHotKey = 163;
    static constexpr std::uint64_t dwellMicros = 250'000;
    static constexpr double reach = 3.0;

    // The action of a stored action code.
    static std::optional<Action> action(std::int64_t code);
    // The corner's action under the stored preferences (a JSON object of key to value), or none when it has
    // none or needs a modifier key the client does not hold.
    static std::optional<Action> action(Corner corner, const json::Value& preferences, std::uint64_t held);

    // The box the injected pointer is kept in, in global coordinates (y grows downward).
    struct PointerBox {
        double lowX = 0, highX = 0, lowY = 0, highY = 0;

        PointerBox() = default;
        // `dockEdge` "bottom", "left" or "right" keeps the pointer `shortOfDock` points away from a hidden
        // dock on that edge.
        PointerBox(double minX, double minY, double maxX, double maxY,
                   const std::optional<std::string>& dockEdge, double shortOfDock);

        std::pair<double, double> clamp(double x, double y) const;
        std::optional<Corner> corner(double x, double y, double reach) const;
        bool operator==(const PointerBox&) const = default;
    };

    // Whether the client wants hot corners; a session starts with them off.
    struct SessionSwitch {
        bool on = false;
        // Answers whether `on` changed.
        bool take(const ClientOptions& options);
    };
};

} // namespace quorvane
