#pragma once

// How the main window moves between the home screen and the viewer screen.

#include "Client/Home/HomeRules.hpp"
#include "Shared/Motion.hpp"

namespace quorvane::client {

struct ScreenSwitch {
    shared::motion::Animation animation;
    // The viewer grows out of the card the session was opened from while it fades in; otherwise it only
    // fades. It always only fades when it goes, and the home screen fades both ways.
    bool viewerGrows = false;
    static constexpr double viewerStartScale = 0.9;
    bool operator==(const ScreenSwitch&) const = default;
};

// The staged demonstration switches at once; reduced motion fades quickly; otherwise a soft spring.
ScreenSwitch screenSwitch(bool staged, bool reduceMotion);

// Where the viewer grows from before any card set it: the window's centre.
inline constexpr home::UnitPoint windowCentre{0.5, 0.5};

} // namespace quorvane::client
