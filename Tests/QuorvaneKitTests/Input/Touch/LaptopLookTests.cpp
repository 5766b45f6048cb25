/*
 * Checks the geometry and naming behind the drawn laptop, as pure functions of numbers and strings
 * with no state between calls. The first half covers the lid, the camera, the keys, pad and
 * buttons on the desk, and the parsing of theme names and their command line flag. The second half
 * covers how much room a keyboard or pad gets in a view, and when the device counts as standing
 * open. Many cases sit right at a limit, so a changed constant or comparison shows up as one named
 * failure.
 */
#include "QuorvaneKit/Input/Touch/LaptopLook.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using LaptopLook::Box;
using LaptopLook::Span;

TEST(LaptopLook, LidAndCamera) {
    EXPECT_EQ(LaptopLook::bezel(true), (LaptopLook::Bezel{18, 14, 14}));
    EXPECT_EQ(LaptopLook::bezel(false), (LaptopLook::Bezel{13, 8, 8}));
    // No value means that the look has no camera at all.
    EXPECT_EQ(LaptopLook::cameraDiameter("plain"), std::nullopt);
    EXPECT_EQ(LaptopLook::cameraDiameter("clamshell"), std::nullopt);
    EXPECT_EQ(LaptopLook::cameraDiameter("modern"), 5.5);
    EXPECT_EQ(LaptopLook::cameraDiameter("snow"), 4.5);

    // The box is x, y, width and height, so the camera's x is 100 + 400 / 2 = 300.
    const Box opening{100, 30, 400, 300};
    // The inner frame takes 7 of the 30 points above the picture: the camera centres in the 23 left.
    EXPECT_EQ(LaptopLook::cameraCentre(0, opening, true, 4.5), (LaptopLook::Point{300, 11.5}));
    // Without the inner frame the whole 30 counts, and the first argument cuts off the top 10: (10
    // + 30) / 2 = 20.
    EXPECT_EQ(LaptopLook::cameraCentre(10, opening, false, 4.5), (LaptopLook::Point{300, 20}));
    // Exactly the diameter and a point either side fits; less does not.
    EXPECT_EQ(LaptopLook::cameraCentre(16.5, opening, true, 4.5), (LaptopLook::Point{300, 19.75}));
    // From 16.6 to 23 leaves 6.4, just under the 6.5 that a diameter of 4.5 needs.
    EXPECT_EQ(LaptopLook::cameraCentre(16.6, opening, true, 4.5), std::nullopt);
}

TEST(LaptopLook, DeskKeys) {
    struct Case {
        std::string name;
        double minX, maxX;
        bool full;
        double rim;
        bool grilles;
        LaptopLook::DeskKeys want;
    };
    // Spans are start and width. The side margin is the rim plus 10, but at least 14, or 40 when
    // grilles are asked for without full width. Grilles are 10 wide and centred in the margin less
    // 6: a margin of 40 gives (34 - 10) / 2 = 12. They are dropped when they don't fit, and the
    // key width stops at 0.
    const std::vector<Case> cases = {
        {"no rim, no grilles", 0, 600, false, 0, false, {{14, 572}, {}}},
        {"rim", 0, 600, false, 10, false, {{20, 560}, {}}},
        {"grilles", 0, 600, false, 0, true, {{40, 520}, {{12, 10}, {578, 10}}}},
        {"grilles with a wide rim", 50, 650, false, 40, true, {{100, 500}, {{67, 10}, {623, 10}}}},
        {"full width: no room for grilles", 0, 600, true, 0, true, {{14, 572}, {}}},
        // (35 - 10) / 2 = 12.5 rounds away from zero.
        {"full width with a wide rim", 0, 600, true, 31, true, {{41, 518}, {{13, 10}, {577, 10}}}},
        {"too narrow", 0, 60, false, 0, true, {{40, 0}, {}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LaptopLook::deskKeys(c.minX, c.maxX, c.full, c.rim, c.grilles), c.want) << c.name;
}

TEST(LaptopLook, DeskPadAndButtons) {
    struct Case {
        std::string name;
        double width, top, bottom, fraction;
        bool bar;
        LaptopLook::DeskPad want;
    };
    // The fraction is held between 0.4 and 0.8 of the width, and the pad is centred after
    // rounding: 500.5 becomes 501, at x 250. A bar is 22 to 34 high, sits on the bottom edge and
    // has 6 above it. So a height of 60 leaves 60 - 22 - 6 = 32 for the pad, and with no room the
    // pad's height is 0, not negative.
    const std::vector<Case> cases = {
        {"plain", 1000, 100, 300, 0.5, false, {{250, 100, 500, 200}, std::nullopt}},
        {"fraction capped", 1000, 100, 300, 0.9, false, {{100, 100, 800, 200}, std::nullopt}},
        {"fraction raised", 1000, 100, 300, 0.1, false, {{300, 100, 400, 200}, std::nullopt}},
        {"rounded half away", 1001, 0, 50, 0.5, false, {{250, 0, 501, 50}, std::nullopt}},
        {"short bar raised", 1000, 0, 60, 0.5, true, {{250, 0, 500, 32}, Box{250, 38, 500, 22}}},
        {"tall bar capped", 1000, 0, 200, 0.5, true, {{250, 0, 500, 160}, Box{250, 166, 500, 34}}},
        {"no room", 1000, 100, 90, 0.5, true, {{250, 100, 500, 0}, Box{250, 68, 500, 22}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LaptopLook::deskPad(c.width, c.top, c.bottom, c.fraction, c.bar), c.want) << c.name;

    // The gap comes off first, then the rest is split 60 to 40: 104 - 4 = 100.
    EXPECT_EQ(LaptopLook::buttons(10, 104, 4), (LaptopLook::Buttons{{10, 60}, {74, 40}}));
    // Only the first width is rounded, 60.6 to 61. The second takes the remainder, so the two
    // still add up to 101.
    EXPECT_EQ(LaptopLook::buttons(0, 101, 0), (LaptopLook::Buttons{{0, 61}, {61, 40}}));
}

TEST(LaptopLook, Themes) {
    using T = LaptopLook::Theme;
    struct Case {
        std::string text;
        std::optional<T> want;
    };
    // The text is split at the first colon, and both parts are trimmed and lowercased. A missing
    // first part makes the whole theme invalid, while a blank second part is just absent.
    const std::vector<Case> cases = {
        {" Snow : Blue ", T{"snow", "blue"}},
        {":blue", std::nullopt},
        {"  ", std::nullopt},
        {"modern:", T{"modern", std::nullopt}},
        {"modern: \t", T{"modern", std::nullopt}},
        {"Onyx", T{"onyx", std::nullopt}},
        {"a:b:c", T{"a", "b:c"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LaptopLook::parse(c.text), c.want) << c.text;

    using Args = std::vector<std::string>;
    // The first flag wins when it is given twice.
    EXPECT_EQ(LaptopLook::flag(Args{"viewer", "--laptop-theme", "Titanium", "--laptop-theme", "snow"}),
              (T{"titanium", std::nullopt}));
    EXPECT_EQ(LaptopLook::flag(Args{"viewer", "--laptop-theme"}), std::nullopt);
    // A theme name counts only directly after the flag.
    EXPECT_EQ(LaptopLook::flag(Args{"viewer", "modern"}), std::nullopt);
    EXPECT_EQ(LaptopLook::flag(Args{"--laptop-theme", ":x"}), std::nullopt);
}

TEST(KeyboardRoom, DeskBand) {
    using B = KeyboardRoom::Band;
    struct Case {
        std::string name;
        double view, covered, strip, below;
        std::optional<B> want;
    };
    // The band starts 8 below the middle of the view and must be at least 100 high. The strip is
    // subtracted only while nothing covers the view, and a cover of 0.5 counts as nothing: 800 -
    // 20 = 780. If the band is too short, the space below the fold is used instead, provided it is
    // 100 or more.
    const std::vector<Case> cases = {
        {"nothing covers", 800, 0.5, 20, 0, B{408, 780}},
        {"covered with room", 800, 250, 20, 0, B{408, 550}},
        {"covered, exactly the least desk", 800, 292, 0, 0, B{408, 508}},
        {"covered without room", 800, 300, 0, 0, std::nullopt},
        {"below the fold", 800, 300, 0, 100, B{700, 800}},
        {"too little below", 800, 300, 0, 99, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyboardRoom::deskPad(c.view, c.covered, c.strip, c.below), c.want) << c.name;
}

TEST(KeyboardRoom, DeskKeysAndFold) {
    EXPECT_EQ(KeyboardRoom::deskKeyboardHeight(1000, 400), 600);
    EXPECT_EQ(KeyboardRoom::deskKeyboardHeight(300, 400), 0);
    using K = KeyboardRoom::DeskKeys;
    // The result is top, bottom, space above and space below. The wanted top is moved so that the
    // keys stay in view: 200 becomes 400 - 300 = 100, and -10 becomes 0. Keys taller than the view
    // are cut to it.
    EXPECT_EQ(KeyboardRoom::deskKeys(400, 50, 300), (K{50, 350, 50, 50}));
    EXPECT_EQ(KeyboardRoom::deskKeys(400, 200, 300), (K{100, 400, 100, 0}));
    EXPECT_EQ(KeyboardRoom::deskKeys(400, -10, 300), (K{0, 300, 0, 100}));
    EXPECT_EQ(KeyboardRoom::deskKeys(200, 50, 300), (K{0, 200, 0, 0}));
}

TEST(KeyboardRoom, StandingOpen) {
    struct Case {
        std::string name;
        bool known, fullyOpen;
        double degrees, width, height;
        bool want;
    };
    // A known hinge is required first, even when fully open is reported. After that, either fully
    // open or 170 degrees will do, and then the width and height must be large enough.
    const std::vector<Case> cases = {
        {"open flat", true, false, 170, 600, 700, true},
        {"169 degrees", true, false, 169, 600, 700, false},
        {"reports fully open", true, true, 90, 600, 700, true},
        {"hinge unknown", false, true, 180, 600, 700, false},
        {"500 wide", true, false, 180, 500, 700, false},
        {"not tall enough", true, false, 180, 600, 690, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyboardRoom::flatUpright(c.known, c.fullyOpen, c.degrees, c.width, c.height), c.want) << c.name;

    // The one combination of flags that lets the cover through. The last four lines each flip a
    // single flag and get 0.
    EXPECT_EQ(KeyboardRoom::desktopCover(true, false, false, true, 250), 250);
    // A cover of less than a point counts as none.
    EXPECT_EQ(KeyboardRoom::desktopCover(true, false, false, true, 0.5), 0);
    EXPECT_EQ(KeyboardRoom::desktopCover(false, false, false, true, 250), 0);
    EXPECT_EQ(KeyboardRoom::desktopCover(true, true, false, true, 250), 0);
    EXPECT_EQ(KeyboardRoom::desktopCover(true, false, true, true, 250), 0);
    EXPECT_EQ(KeyboardRoom::desktopCover(true, false, false, false, 250), 0);
}

} // namespace
} // namespace quorvane
