/*
 * Pins down how a viewer's size becomes the points and pixels of a virtual display, and which
 * displays and input events count as belonging to it. Two overloads of plan are fed from tables:
 * one takes width, height and percent, the other a viewport that uses the first one's rule when it
 * has a scale factor. The later tests cover the plan's JSON form, the pair of numbers that marks a
 * display as Quorvane's own, and the rules that let an event, a refusal or an offer through.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Desktop/DisplaySizing.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(DisplaySizing, Plans) {
    struct Case {
        std::int64_t w, h, percent;
        // Reads points wide, points high, pixels wide, pixels high, hiDPI.
        DisplayPlan expected;
    };
    // Rows above 50 % get two pixels per point, so 2880x1800 at 100 % is 1440x900 points; at 50 %
    // it is one to one. Small sizes grow in shape until the short side has 528 points and the long
    // side 800: at 200 %, 720x450 is too low, and 528/450 makes it 845x528. Pixels stop at
    // 7680x4320. Where the limits clash the least side wins over the shape, as in the 528x2160
    // row.
    const Case cases[] = {
        {1920, 1080, 100, {960, 540, 1920, 1080, true}},  {2880, 1800, 50, {2880, 1800, 2880, 1800, false}},
        {2880, 1800, 100, {1440, 900, 2880, 1800, true}}, {2880, 1800, 200, {845, 528, 1690, 1056, true}},
        {2880, 1800, 300, {845, 528, 1690, 1056, true}},  {1280, 800, 100, {845, 528, 1690, 1056, true}},
        {1170, 2532, 100, {585, 1266, 1170, 2532, true}}, {800, 600, 100, {800, 600, 1600, 1200, true}},
        {640, 480, 50, {800, 600, 800, 600, false}},      {15360, 8640, 100, {3840, 2160, 7680, 4320, true}},
        {700, 100, 50, {3696, 528, 3696, 528, false}},    {0, 0, 100, {800, 800, 1600, 1600, true}},
        {1, 1, 50, {800, 800, 800, 800, false}},          {-5, 1000, 51, {528, 2160, 1056, 4320, true}},
        {1001, 701, 50, {1000, 700, 1000, 700, false}}, // odd sides round down to even
    };
    for (const auto& c : cases) {
        auto plan = DisplaySizing::plan(c.w, c.h, c.percent);
        EXPECT_EQ(plan, c.expected) << c.w << "x" << c.h << " at " << c.percent << ": " << plan.pointsWide
                                    << "x" << plan.pointsHigh;
    }
}

// A viewer without a scale factor gets its view's pixels one for one; with one, the plan above.
TEST(DisplaySizing, ViewsWithoutAScaleFactorArePixelForPixel) {
    struct Case {
        Viewport view;
        DisplayPlan expected;
    };
    // The least side is 400 here, with no larger floor for the long side, so 300x200 stops at
    // 600x400. At 200 % the view halves to 620x380 and grows by 400/380 to an even 652x400.
    // 100x3000 cannot keep its shape: at a height of 4320 it would be 144 wide, so the width is
    // lifted to 400 alone.
    const Case cases[] = {
        {{1240, 760, 1.0, 100}, {1240, 760, 1240, 760, false}},
        {{2560, 1400, 1.0, 100}, {2560, 1400, 2560, 1400, false}},
        {{800, 458, 1.0, 100}, {800, 458, 800, 458, false}},
        {{1241, 761, 1.0, 100}, {1240, 760, 1240, 760, false}},     // even sides
        {{1240, 760, 1.0, 200}, {652, 400, 652, 400, false}},       // larger text: half, then grown
        {{1240, 760, 1.0, 50}, {2480, 1520, 2480, 1520, false}},    // smaller text: twice
        {{1240, 760, 1.0, 400}, {652, 400, 652, 400, false}},       // the setting stops at 200 %
        {{300, 200, 1.0, 100}, {600, 400, 600, 400, false}},        // grown to the least side, same shape
        {{100, 3000, 1.0, 100}, {400, 4320, 400, 4320, false}},     // shrunk, then the least side again
        {{15360, 8640, 1.0, 100}, {7680, 4320, 7680, 4320, false}}, // the largest display
        {{0, 0, 0.0, 100}, {400, 400, 400, 400, false}},
        {{1280, 800, 2.0, 100}, DisplaySizing::plan(1280, 800, 100)}, // a scale factor: the points rule
    };
    for (const auto& c : cases)
        EXPECT_EQ(DisplaySizing::plan(c.view), c.expected)
            << c.view.width << "x" << c.view.height << " scale " << c.view.scale << " at "
            << c.view.scalePercent;
}

TEST(DisplaySizing, PlanJsonRoundTrips) {
    DisplayPlan plan{960, 540, 1920, 1080, true};
    // Keys come out in alphabetical order and without spaces, which is what lets the text be
    // compared as one string.
    EXPECT_EQ(json::writeText(plan.toJson()),
              R"({"hiDPI":true,"pixelsHigh":1080,"pixelsWide":1920,"pointsHigh":540,"pointsWide":960})");
    EXPECT_EQ(json::decode<DisplayPlan>(plan.toJson()), plan);
    // Missing fields have no defaults: a plan holding just pointsWide throws instead of leaving
    // the rest at zero.
    EXPECT_THROW(json::decode<DisplayPlan>(json::parse(R"({"pointsWide":1})")), json::JsonError);
}

TEST(VirtualDisplayIdentity, TellsOwnDisplaysApart) {
    EXPECT_TRUE(VirtualDisplayIdentity::isQuorvanes(0x5156, 1));
    EXPECT_FALSE(VirtualDisplayIdentity::isQuorvanes(0x5156, 2));
    // The second and third values of an entry are the pair isQuorvanes checks. Display 2 matches
    // on both and drops out; 3 and 4 match on one number each and stay.
    EXPECT_EQ(VirtualDisplayIdentity::thisMacsOwn({{1, 0x610, 5}, {2, 0x5156, 1}, {3, 0x5156, 7}, {4, 9, 1}}),
              (std::vector<std::uint32_t>{1, 3, 4}));
}

TEST(SecondDisplay, EventsWhilePointerIsElsewhere) {
    using E = InputEvent;
    struct Case {
        const char* name;
        InputEvent event;
        // Expected answers of acts with the pointer off the display, and of actsWithoutDisplay.
        bool elsewhere, noDisplay;
    };
    // Events that end something pass while the pointer is elsewhere, so a button or gesture begun
    // on the display is not left hanging: a release passes where a press does not. With no display
    // at all, moves and gesture ends stop too, and the release, keys, text and the lost gamepad
    // still act.
    const Case cases[] = {
        {"move", E::PointerMove{1, 1}, true, false},
        {"absolute", E::PointerAbsolute{0.5, 0.5}, true, false},
        {"press", E::Button{0, true, 1}, false, false},
        {"release", E::Button{0, false, 1}, true, true},
        {"scroll", E::Scroll{0, 1, E::ScrollPhase::changed}, false, false},
        {"scroll ended", E::Scroll{0, 0, E::ScrollPhase::ended}, true, false},
        {"momentum ended", E::Scroll{0, 0, E::ScrollPhase::momentumEnded}, true, false},
        {"magnify", E::Magnify{0.1f, E::GesturePhase::changed}, false, false},
        {"magnify ended", E::Magnify{0, E::GesturePhase::ended}, true, false},
        {"rotate ended", E::Rotate{0, E::GesturePhase::ended}, true, false},
        {"smart magnify", E::SmartMagnify{}, false, false},
        {"key", E::Key{12, true, {}}, true, true},
        {"text", E::Text{"a"}, true, true},
        {"password", E::PasswordPromptText{"x"}, true, true},
        {"pad gone", E::GamepadGone{1}, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(SecondDisplay::acts(c.event, true)) << c.name;
        EXPECT_EQ(SecondDisplay::acts(c.event, false), c.elsewhere) << c.name;
        EXPECT_EQ(SecondDisplay::actsWithoutDisplay(c.event), c.noDisplay) << c.name;
    }
}

TEST(SecondDisplay, RefusalsAndGrant) {
    EXPECT_EQ(SecondDisplay::refusal(DeviceVerdict::allowed), std::nullopt);
    EXPECT_EQ(SecondDisplay::refusal(DeviceVerdict::notAllowed)->reason, "second-display-off");
    EXPECT_EQ(SecondDisplay::refusal(DeviceVerdict::switchedOff)->reason, "second-display-locked");
    EXPECT_EQ(SecondDisplay::refusal(DeviceVerdict::locked)->detail,
              "That computer is locked. Unlock it, then use this device as a second display.");
    HelloAck ack;
    // Both sides must agree: a fresh HelloAck grants nothing, and neither does a granting one when
    // the first argument is false.
    EXPECT_FALSE(SecondDisplay::granted(true, ack));
    ack.secondDisplay = true;
    EXPECT_TRUE(SecondDisplay::granted(true, ack));
    EXPECT_FALSE(SecondDisplay::granted(false, ack));
    HandshakeReply reply;
    reply.status = HandshakeStatus::ok;
    reply.secondDisplay = true;
    EXPECT_TRUE(SecondDisplay::offered(reply));
    // Each condition is broken alone, so locked goes back to false before the status changes. A
    // missing reply offers nothing.
    reply.locked = true;
    EXPECT_FALSE(SecondDisplay::offered(reply));
    reply.locked = false;
    reply.status = HandshakeStatus::notPaired;
    EXPECT_FALSE(SecondDisplay::offered(reply));
    EXPECT_FALSE(SecondDisplay::offered(std::nullopt));
    EXPECT_TRUE(SecondDisplay::textFocused(true, false, true));
    EXPECT_FALSE(SecondDisplay::textFocused(true, true, true));
}
