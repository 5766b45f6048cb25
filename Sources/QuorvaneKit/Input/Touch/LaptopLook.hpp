#pragma once

// Geometry for a touch client that draws the shared display inside a notebook computer: a lid with a
// bezel and a camera above the picture, and below it a desk with the notebook keyboard, speaker grilles,
// a trackpad and an optional bar. Also how much of the device's screen the desk takes, and when the device
// stands open like a notebook. Lengths are points, origin at the top left.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

namespace LaptopLook {

struct Box {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box&) const = default;
};
struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
// A stretch along x.
struct Span {
    double x = 0, width = 0;
    bool operator==(const Span&) const = default;
};

inline constexpr double innerFrame = 7;  // the inner frame around the picture
inline constexpr double wellMargin = 6;  // between the keyboard well's edge and the keys
inline constexpr double grilleWidth = 10;
inline constexpr double grilleRoom = 34; // the side room speaker grilles need

struct Bezel {
    double top = 0, side = 0, bottom = 0;
    bool operator==(const Bezel&) const = default;
};
Bezel bezel(bool innerFrame);

// The camera's size for a look; none for looks without a camera.
std::optional<double> cameraDiameter(std::string_view lookID);
// Where the camera sits above the picture's `opening`; none when the bezel has no room for it.
std::optional<Point> cameraCentre(double lidTop, const Box& opening, bool innerFrame, double diameter);

struct DeskKeys {
    Span keys;
    std::vector<Span> grilles;
    bool operator==(const DeskKeys&) const = default;
};
// The keys between minX and maxX, with speaker grilles at both sides when wanted and there is room.
DeskKeys deskKeys(double minX, double maxX, bool full, double rim, bool grilles);

struct DeskPad {
    Box pad;
    std::optional<Box> bar;
    bool operator==(const DeskPad&) const = default;
};
// The trackpad centred in the band from `top` to `bottom`, `fraction` of `width` wide, with a bar below.
DeskPad deskPad(double width, double top, double bottom, double fraction, bool bar);

struct Buttons {
    Span left, right;
    bool operator==(const Buttons&) const = default;
};
// Two trackpad buttons side by side, the left one the wider.
Buttons buttons(double x, double width, double gap);

// A look named as "id" or "id:variant".
struct Theme {
    std::string id;
    std::optional<std::string> variant;
    bool operator==(const Theme&) const = default;
};
std::optional<Theme> parse(std::string_view text);
// The look given after "--laptop-theme" among command-line arguments.
std::optional<Theme> flag(const std::vector<std::string>& arguments);

} // namespace LaptopLook

namespace KeyboardRoom {

inline constexpr double minimumDeskPad = 100; // the least desk worth drawing
inline constexpr double belowFold = 8;        // the desk starts this far below the middle of the view

struct Band {
    double top = 0, bottom = 0;
    bool operator==(const Band&) const = default;
};
// The band of a view `viewHeight` high that the desk takes, with `covered` points of it under the device's
// keyboard, `bottomStrip` points kept free at the bottom and `below` points below the fold.
std::optional<Band> deskPad(double viewHeight, double covered, double bottomStrip, double below);
double deskKeyboardHeight(double screenHeight, double fold);

struct DeskKeys {
    double top = 0, bottom = 0, above = 0, below = 0;
    bool operator==(const DeskKeys&) const = default;
};
// A keyboard `keys` high in a desk `height` high, pushed down by the fold.
DeskKeys deskKeys(double height, double fold, double keys);

// The device stands open like a notebook: hinge open flat (or fully) and a tall enough screen.
bool flatUpright(bool hingeKnown, bool fullyOpen, double degrees, double width, double height);
// How much the drawn desktop is covered; 0 unless the device stands open like a notebook on its own.
double desktopCover(bool flatUpright, bool deskMode, bool onMonitor, bool allowed, double covered);

} // namespace KeyboardRoom

} // namespace quorvane
