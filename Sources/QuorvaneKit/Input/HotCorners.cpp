/*
 * Turns a pointer place into a screen corner and that corner into the desktop action the stored
 * preferences give it. PointerBox holds the pointer within its bounds and tells which corner it
 * has reached; action() then looks up the corner's code and checks the modifiers held. Missing or
 * unknown settings give no action. SessionSwitch keeps the client's wish apart from this, so the
 * caller has to consult it.
 */
#include "QuorvaneKit/Input/HotCorners.hpp"

#include "QuorvaneKit/Base/Json.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

std::string_view HotCorners::rawValue(Corner corner) {
    switch (corner) {
    case Corner::topLeft:
        return "tl";
    case Corner::topRight:
        return "tr";
    case Corner::bottomLeft:
        return "bl";
    case Corner::bottomRight:
        return "br";
    }
    // Reached only by a value that is none of the four enumerators.
    return "tl";
}

std::string HotCorners::actionKey(Corner corner) {
    return "wvous-" + std::string(rawValue(corner)) + "-corner";
}

std::string HotCorners::modifierKey(Corner corner) {
    return "wvous-" + std::string(rawValue(corner)) + "-modifier";
}

std::optional<HotCorners::Action> HotCorners::action(std::int64_t code) {
    switch (code) {
    case 2:
        return System{SystemAction::missionControl};
    case 3:
        return System{SystemAction::appWindows};
    case 4:
        return System{SystemAction::showDesktop};
    case 5:
        return StartScreenSaver{};
    case 10:
        return DisplaySleep{};
    case 11:
        return System{SystemAction::apps};
    case 12:
        return NotificationCenter{};
    case 13:
        return LockScreen{};
    case 14:
        return QuickNote{};
    default:
        return std::nullopt;
    }
}

namespace {

// A stored number as a whole number; none for anything else (wrong kinds count as absent).
std::optional<std::int64_t> wholeNumber(const json::Value& preferences, const std::string& key) {
    if (!preferences.is_object()) return std::nullopt;
    const auto it = preferences.find(key);
    if (it == preferences.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // Casting a double beyond the 64-bit range is undefined, so such values, infinities and
        // NaN count as absent. Within it the fraction is dropped: 5.7 gives 5.
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

} // namespace

std::optional<HotCorners::Action> HotCorners::action(Corner corner, const json::Value& preferences,
                                                     std::uint64_t held) {
    const auto code = wholeNumber(preferences, actionKey(corner));
    if (!code) return std::nullopt;
    auto found = action(*code);
    if (!found) return std::nullopt;
    // A missing or negative modifier entry means the corner needs no key.
    if (const auto m = wholeNumber(preferences, modifierKey(corner)); m && *m >= 0) {
        // Bits outside the mask are ignored, and extra held keys do no harm. A stored 0x120000
        // with 0x100000 held leaves 0x20000 missing, so there is no action.
        const auto needed = static_cast<std::uint64_t>(*m) & modifierBits;
        if ((needed & ~held) != 0) return std::nullopt;
    }
    return found;
}

HotCorners::PointerBox::PointerBox(double minX, double minY, double maxX, double maxY,
                                   const std::optional<std::string>& dockEdge, double shortOfDock)
    : lowX(minX), highX(maxX - 1), lowY(minY), highY(maxY - 1) {
    // The last point inside is max - 1, hence the -1 on the left alone: for 0 to 1920 and a
    // distance of 4, left starts at 3 and right ends at 1916, both three points from the edge. The
    // outer min and max keep a distance below 1 from widening the box.
    if (dockEdge == "bottom")
        highY = std::min(maxY - shortOfDock, maxY - 1);
    else if (dockEdge == "left")
        lowX = std::max(minX + shortOfDock - 1, minX);
    else if (dockEdge == "right")
        highX = std::min(maxX - shortOfDock, maxX - 1);
}

std::pair<double, double> HotCorners::PointerBox::clamp(double x, double y) const {
    return {std::min(std::max(x, lowX), highX), std::min(std::max(y, lowY), highY)};
}

std::optional<HotCorners::Corner> HotCorners::PointerBox::corner(double x, double y, double reach) const {
    // With lowX 0, highX 1919 and a reach of 3, x up to 3 is left and x from 1916 is right;
    // between them both are false, which also means no corner.
    const bool left = x <= lowX + reach;
    const bool right = x >= highX - reach;
    const bool top = y <= lowY + reach;
    const bool bottom = y >= highY - reach;
    // A box too narrow to tell its edges apart has no corners.
    if (left == right || top == bottom) return std::nullopt;
    if (top) return left ? Corner::topLeft : Corner::topRight;
    return left ? Corner::bottomLeft : Corner::bottomRight;
}

bool HotCorners::SessionSwitch::take(const ClientOptions& options) {
    // An absent option leaves the switch as it was.
    if (!options.hotCorners || *options.hotCorners == on) return false;
    on = *options.hotCorners;
    return true;
}

} // namespace quorvane
