/*
 * Computes the measurements of a drawn laptop, such as its camera, desk keys and pad, reads a
 * theme from text or program arguments, and decides how an on-screen keyboard shares the view with
 * the desk. Results come from the arguments and constants alone, with no stored state, so calls
 * may come in any order.
 */
#include "QuorvaneKit/Input/Touch/LaptopLook.hpp"

#include "Platform/Text.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace LaptopLook {

namespace {

// Trimmed of white space and lower-cased.
std::string tidy(std::string_view text) {
    auto scalars = platform::Text::scalars(text);
    auto first = std::find_if_not(scalars.begin(), scalars.end(), platform::Text::isWhiteSpace);
    // The backward search stops at first, so text of white space alone gives an empty range.
    auto last = std::find_if_not(scalars.rbegin(), std::make_reverse_iterator(first), platform::Text::isWhiteSpace);
    return platform::Text::lowercased(platform::Text::fromScalars({first, last.base()}));
}

} // namespace

Bezel bezel(bool withInnerFrame) {
    return withInnerFrame ? Bezel{18, 14, 14} : Bezel{13, 8, 8};
}

std::optional<double> cameraDiameter(std::string_view lookID) {
    if (lookID == "plain" || lookID == "clamshell") return std::nullopt;
    if (lookID == "modern") return 5.5;
    return 4.5;
}

std::optional<Point> cameraCentre(double lidTop, const Box& opening, bool withInnerFrame, double diameter) {
    const double t = opening.y - (withInnerFrame ? innerFrame : 0);
    // Asks for a point to spare above and below the camera. In a strip from 0 to 13, a diameter of
    // 4.5 needs 6.5 and fits, centred at 6.5.
    if (!(diameter + 2 <= t - lidTop)) return std::nullopt;
    return Point{opening.x + opening.width * 0.5, (lidTop + t) * 0.5};
}

DeskKeys deskKeys(double minX, double maxX, bool full, double rim, bool grilles) {
    double side = std::max(rim + 4, 8.0);
    // A full-width keyboard is not narrowed for grilles; it gets them only if the rim already
    // leaves enough room.
    if (grilles && !full) side = std::max(side, grilleRoom);
    const double left = minX + side;
    const double right = maxX - side;
    DeskKeys out;
    if (grilles && side >= grilleRoom && left < right) {
        const double g = std::round((side - grilleWidth) * 0.5);
        out.grilles = {{minX + g, grilleWidth}, {maxX - g - grilleWidth, grilleWidth}};
    }
    out.keys = {left + wellMargin, std::max(right - left - 2 * wellMargin, 0.0)};
    return out;
}

DeskPad deskPad(double width, double top, double bottom, double fraction, bool bar) {
    const double pw = std::round(width * std::clamp(fraction, 0.4, 0.8));
    const double x = std::round((width - pw) * 0.5);
    const double h = std::max(bottom - top, 0.0);
    if (!bar) return {{x, top, pw, h}, std::nullopt};
    // A height of 100 gives a bar of 26 and a pad of 68, with 6 between them; a height of 200
    // would give 52, held to 34.
    const double bh = std::clamp(std::round(h * 0.26), 22.0, 34.0);
    return {{x, top, pw, std::max(h - bh - 6, 0.0)}, Box{x, bottom - bh, pw, bh}};
}

Buttons buttons(double x, double width, double gap) {
    // The second button takes the remainder, so rounding never changes the total width.
    const double e = std::round((width - gap) * 0.6);
    return {{x, e}, {x + e + gap, width - e - gap}};
}

std::optional<Theme> parse(std::string_view text) {
    const auto colon = text.find(':');
    // Only the first colon splits, and without one the whole text is the id. "Snow : Dark" gives
    // "snow" and "dark", "snow:" has no variant, and ":dark" gives none.
    const std::string id = tidy(text.substr(0, colon));
    if (id.empty()) return std::nullopt;
    Theme theme{id, std::nullopt};
    if (colon != std::string_view::npos) {
        std::string variant = tidy(text.substr(colon + 1));
        if (!variant.empty()) theme.variant = std::move(variant);
    }
    return theme;
}

std::optional<Theme> flag(const std::vector<std::string>& arguments) {
    const auto it = std::find(arguments.begin(), arguments.end(), "--laptop-theme");
    if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
    return parse(*std::next(it));
}

} // namespace LaptopLook

namespace KeyboardRoom {

std::optional<Band> deskPad(double viewHeight, double covered, double bottomStrip, double below) {
    const double middle = viewHeight * 0.5 + belowFold;
    // Order matters: an uncovered view uses its lower half, then room below the keyboard is
    // preferred to room between the fold and the keyboard.
    if (covered < 1) return Band{middle, viewHeight - bottomStrip};
    if (below >= minimumDeskPad) return Band{viewHeight - below, viewHeight};
    if ((viewHeight - covered) - middle >= minimumDeskPad) return Band{middle, viewHeight - covered};
    return std::nullopt;
}

double deskKeyboardHeight(double screenHeight, double fold) {
    return std::max(screenHeight - fold, 0.0);
}

DeskKeys deskKeys(double height, double fold, double keys) {
    // Keys start at the fold but move up when they would not fit. With height 900 and keys 300, a
    // fold at 450 gives 450 to 750, and one at 700 gives 600 to 900.
    const double top = std::min(std::max(height - keys, 0.0), std::max(fold, 0.0));
    const double bottom = std::min(height, keys + top);
    return {top, bottom, top, height - bottom};
}

bool flatUpright(bool hingeKnown, bool fullyOpen, double degrees, double width, double height) {
    return hingeKnown && (degrees >= 170 || fullyOpen) && width > 500 && width * 1.15 < height;
}

double desktopCover(bool isFlatUpright, bool deskMode, bool onMonitor, bool allowed, double covered) {
    return covered >= 1 && isFlatUpright && !deskMode && !onMonitor && allowed ? covered : 0;
}

} // namespace KeyboardRoom

} // namespace quorvane
