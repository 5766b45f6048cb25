/*
 * Checks how a window is chosen and turned into fractions of a display. Candidates come from the
 * pointer position, from an app's window or from an ordered choice of focused, main and remaining
 * windows; the chosen frame is then clipped and divided by the display's size. An empty optional
 * is the answer wherever no usable window results, so callers have one case to handle.
 */
#include "QuorvaneKit/Desktop/WindowPick.hpp"

#include <gtest/gtest.h>
#include <limits>

using namespace quorvane;

namespace {
const ScreenRect display{0, 0, 1000, 500};

// A missing result counts as not near, and the small tolerance absorbs rounding in the divisions.
bool near(const std::optional<FractionRect>& a, const FractionRect& b) {
    return a && a->isClose(b, 1e-12);
}
} // namespace

TEST(WindowPick, FractionOfTheShownPart) {
    // 40 points is just enough: 40 / 1000 = 0.04 wide and 40 / 500 = 0.08 high. A width of 39.9 is
    // refused below.
    EXPECT_TRUE(near(WindowPick::fraction({100, 50, 40, 40}, display), {0.1, 0.1, 0.04, 0.08}));
    EXPECT_EQ(WindowPick::fraction({100, 50, 39.9, 40}, display), std::nullopt);
    // From -200 to 200 across, the part from 0 to 200 shows, giving 200 / 1000 = 0.2.
    EXPECT_TRUE(near(WindowPick::fraction({-200, 100, 400, 100}, display), {0, 0.2, 0.2, 0.2}));
    EXPECT_EQ(WindowPick::fraction({2000, 0, 100, 100}, display), std::nullopt);
    EXPECT_EQ(WindowPick::fraction({0, 0, 100, 100}, {0, 0, 0, 500}), std::nullopt);
    EXPECT_EQ(WindowPick::fraction({0, 0, std::numeric_limits<double>::quiet_NaN(), 100}, display),
              std::nullopt);
    // A display to the right of the main one: fractions count from its own corner.
    EXPECT_TRUE(near(WindowPick::fraction({1500, 0, 500, 250}, {1000, 0, 1000, 500}), {0.5, 0, 0.5, 0.5}));
}

TEST(WindowPick, UnderThePointerAllowsOnePointAroundTheWindow) {
    const ScreenRect window{100, 100, 200, 100};
    struct Case {
        ScreenPoint pointer;
        bool found;
    };
    // With the one-point margin the window spans 99 up to but not including 301 across, so 99 and
    // 300.5 hit while 301 misses.
    for (auto c : {Case{{150, 150}, true}, Case{{99, 150}, true}, Case{{150, 99}, true},
                   Case{{98.5, 150}, false}, Case{{150, 98.5}, false}, Case{{300.5, 150}, true},
                   Case{{301, 150}, false}, Case{{150, 201.5}, false}, Case{{1000, 150}, false}})
        EXPECT_EQ(WindowPick::underPointer(window, c.pointer, display).has_value(), c.found)
            << c.pointer.x << "," << c.pointer.y;
    EXPECT_EQ(WindowPick::underPointer(std::nullopt, {150, 150}, display), std::nullopt);
    // On the display's far edge the pointer is off it.
    EXPECT_EQ(WindowPick::underPointer(ScreenRect{900, 400, 100, 100}, {1000, 450}, display), std::nullopt);
}

TEST(WindowPick, AppWindowNeedsItsCentreOnTheDisplay) {
    EXPECT_TRUE(WindowPick::appWindow(ScreenRect{-100, 0, 300, 100}, display));
    // The centre is at -300 + 200 = -100, off the display, although 100 points of the window show.
    EXPECT_EQ(WindowPick::appWindow(ScreenRect{-300, 0, 400, 100}, display), std::nullopt);
    EXPECT_EQ(WindowPick::appWindow(std::nullopt, display), std::nullopt);
}

TEST(WindowPick, FrontTakesTheFirstUsableWindow) {
    const WindowFacts minimisedFocus{ScreenRect{0, 0, 100, 100}, true};
    const WindowFacts mainWindow{ScreenRect{200, 0, 100, 100}, false};
    const WindowFacts noFrame{std::nullopt, false};
    const WindowFacts offDisplay{ScreenRect{5000, 0, 100, 100}, false};
    auto facts = [](const WindowFacts& f) { return f; };

    // The minimised focused window is passed over for the main one. Windows without a frame are
    // passed over likewise, and the remaining list is tried last, in its order.
    EXPECT_EQ(WindowPick::front<WindowFacts>(minimisedFocus, mainWindow, {}, facts), mainWindow);
    EXPECT_EQ(WindowPick::front<WindowFacts>(std::nullopt, noFrame, {minimisedFocus, noFrame}, facts),
              std::nullopt);
    EXPECT_EQ(WindowPick::front<WindowFacts>(std::nullopt, std::nullopt, {noFrame, mainWindow}, facts),
              mainWindow);

    EXPECT_TRUE(near(WindowPick::frontWindow(minimisedFocus, mainWindow, {}, display), {0.2, 0, 0.1, 0.2}));
    // The first usable window is off the display: no later one is tried.
    EXPECT_EQ(WindowPick::frontWindow(offDisplay, mainWindow, {}, display), std::nullopt);
}

TEST(WindowPick, RecognisesTheWindowRole) {
    EXPECT_TRUE(WindowPick::isWindow("AXWindow"));
    EXPECT_FALSE(WindowPick::isWindow("AXSheet"));
    EXPECT_FALSE(WindowPick::isWindow(std::nullopt));
}
