#pragma once

#include "Platform/Appearance/ColourScheme.hpp"

#include <memory>
#include <optional>

namespace quorvane::platform {

// What the user asked of the desktop's look: less motion, larger text, light or dark colours.
struct DesktopLook {
    bool reduceMotion = false;
    // The desktop's text size against its standard one (1 = standard).
    double textScale = 1;
    // As the interface settings say it (a portal, where one runs, says it live: watchColourScheme).
    ColourScheme scheme = ColourScheme::noPreference;
    bool operator==(const DesktopLook&) const = default;
};

class DesktopPreferences {
public:
    virtual ~DesktopPreferences() = default;
    virtual DesktopLook look() = 0;
};

// The desktop's interface settings through GSettings; where the desktop has none of them, the standard look,
// with one log line.
std::shared_ptr<DesktopPreferences> systemDesktopPreferences();

} // namespace quorvane::platform
