/*
 * Checks how successive controller states become key, button, scroll and pointer events under a
 * mapping. The translator remembers what it has pressed, so each test is a sequence of steps in
 * which a result depends on the steps before it; the second argument of a step is the time in
 * seconds that scales motion. Releases are driven by that memory, which is why they stay right
 * when the mapping changes between steps. The final test covers the button requests that open or
 * close a panel.
 */
#include "QuorvaneKit/Input/ControllerTranslator.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using I = ControllerInput;
using E = InputEvent;

ControllerState with(std::set<I> pressed) {
    ControllerState s;
    s.pressed = std::move(pressed);
    return s;
}

TEST(ControllerTranslator, TwoInputsOnOneKeyPressItOnce) {
    ControllerTranslator t;
    // East and menu both stand for key 53 in the standard mapping. The key goes down once and
    // comes up when the last of the two is released, so letting go of east alone sends nothing.
    EXPECT_EQ(t.step(with({I::east, I::menu}), 0), std::vector<E>{E::key(53, true)});
    EXPECT_TRUE(t.step(with({I::menu}), 0).empty());
    EXPECT_EQ(t.step(with({}), 0), std::vector<E>{E::key(53, false)});
}

TEST(ControllerTranslator, UpsComeBeforeDowns) {
    ControllerTranslator t;
    t.step(with({I::south}), 0);
    // Releasing first means the two keys are not held together when one button replaces another
    // within a single step.
    EXPECT_EQ(t.step(with({I::north}), 0), (std::vector<E>{E::key(49, false), E::key(48, true)}));
}

TEST(ControllerTranslator, TriggerHysteresis) {
    ControllerTranslator t;
    ControllerState s;
    const auto at = [&](float travel) {
        s.l2 = travel;
        return t.step(s, 0);
    };
    // Pressing happens somewhere above 0.45 and at or below 0.5, releasing between 0.31 and 0.29.
    // The gap keeps a trigger resting near one threshold from flickering.
    EXPECT_EQ(at(0.5f), std::vector<E>{E::button(1, true, 1)});
    EXPECT_TRUE(at(0.31f).empty());
    EXPECT_EQ(at(0.29f), std::vector<E>{E::button(1, false, 1)});
    EXPECT_TRUE(at(0.45f).empty());
}

TEST(ControllerTranslator, ScrollActionsStepThenFlow) {
    auto m = ControllerMapping::standard();
    m.actions[I::north] = ControllerAction::scrollUp();
    ControllerTranslator t(m);
    const auto first = t.step(with({I::north}), 0.016);
    ASSERT_EQ(first.size(), 1u);
    // A new press gives a step of 40 plus the flow for the elapsed time, 600 per second: 40 + 600
    // * 0.016 = 49.6.
    EXPECT_NEAR(first[0].as<E::Scroll>()->dy, 49.6f, 1e-4);
    EXPECT_EQ(first[0].as<E::Scroll>()->dx, 0);
    EXPECT_EQ(first[0].as<E::Scroll>()->phase, E::ScrollPhase::wheel);
    // Half a second would flow 300 at that rate, but the result is 60, the amount for 0.1 s, so a
    // long pause cannot cause a huge jump.
    EXPECT_NEAR(t.step(with({I::north}), 0.5)[0].as<E::Scroll>()->dy, 60.0f, 1e-4);
    // No time, no flow: a held scroll adds nothing, a new press still gives its step.
    EXPECT_TRUE(t.step(with({I::north}), 0).empty());
    // A fresh translator is needed because the first one already holds north. Negative time adds
    // no flow and leaves the bare step of 40.
    ControllerTranslator fresh(m);
    EXPECT_EQ(fresh.step(with({I::north}), -1), std::vector<E>{E::scroll(0, 40, E::ScrollPhase::wheel)});
}

TEST(ControllerTranslator, MouseStickMovesWithUpAsUp) {
    ControllerTranslator t;
    ControllerState s;
    s.rightStick = {1, 0};
    // Full tilt moves 1400 units per second, which makes 14 in 0.01 s.
    EXPECT_EQ(t.step(s, 0.01), std::vector<E>{E::pointerMove(14, 0)});
    s.rightStick = {0, 1};
    const auto up = t.step(s, 0.01);
    ASSERT_EQ(up.size(), 1u);
    // Stick y grows upwards while pointer y grows downwards, so the sign is turned.
    EXPECT_NEAR(up[0].as<E::PointerMove>()->dy, -14, 1e-4);
    EXPECT_TRUE(t.step(s, 0).empty());
}

TEST(ControllerTranslator, TiltCurve) {
    struct Case {
        ControllerState::Stick stick;
        float deadZone, x, y;
    };
    // For the first row, (0.575 - 0.15) / (1 - 0.15) = 0.5, and squaring gives 0.25. The diagonal
    // has length 1.41 and is cut to 1, leaving 0.7071 on both axes. A dead zone of 1 would divide
    // by zero and an infinite stick has no usable length; both must yield no tilt.
    for (const auto& c :
         {Case{{0.575f, 0}, 0.15f, 0.25f, 0}, Case{{0.15f, 0}, 0.15f, 0, 0},
          Case{{1, 1}, 0.15f, 0.7071f, 0.7071f}, Case{{1, 0}, 1, 0, 0}, Case{{INFINITY, 0}, 0.1f, 0, 0}}) {
        const auto [x, y] = ControllerTranslator::tilt(c.stick, c.deadZone);
        EXPECT_NEAR(x, c.x, 1e-3);
        EXPECT_NEAR(y, c.y, 1e-3);
    }
}

TEST(ControllerTranslator, StickKeysWithHysteresisAndDeadZone) {
    // The press threshold is 0.5 or the dead zone, whichever is larger, and release lies 0.15
    // below it: 0.5 and 0.35 for a dead zone of 0.15, 0.6 and 0.45 for one of 0.6.
    for (const auto& [deadZone, pressAt, releaseBelow] :
         {std::tuple{0.15f, 0.5f, 0.35f}, std::tuple{0.6f, 0.6f, 0.45f}}) {
        auto m = ControllerMapping::standard();
        m.leftStick.deadZone = deadZone;
        ControllerTranslator t(m);
        ControllerState s;
        s.leftStick.y = pressAt - 0.01f;
        EXPECT_TRUE(t.step(s, 0).empty());
        // Reaching the threshold exactly is enough to press.
        s.leftStick.y = pressAt;
        EXPECT_EQ(t.step(s, 0), std::vector<E>{E::key(13, true)});
        s.leftStick.y = releaseBelow + 0.001f;
        EXPECT_TRUE(t.step(s, 0).empty());
        s.leftStick.y = releaseBelow - 0.001f;
        EXPECT_EQ(t.step(s, 0), std::vector<E>{E::key(13, false)});
    }
}

TEST(ControllerTranslator, DiagonalArrowsAndAModeChangeSwapsTheKey) {
    auto m = ControllerMapping::standard();
    m.leftStick.mode = StickMode::arrows();
    ControllerTranslator t(m);
    ControllerState s;
    s.leftStick = {0.6f, 0.6f};
    // On a diagonal both keys go down, the vertical one first.
    EXPECT_EQ(t.step(s, 0), (std::vector<E>{E::key(126, true), E::key(124, true)}));
    s.leftStick = {0, 0.9f};
    t.step(s, 0);
    // The mode changes while the up arrow is held. The next step must release key 126, which was
    // really sent, before pressing 13, or the arrow would stay down on the other side.
    t.mapping.leftStick.mode = StickMode::wasd();
    EXPECT_EQ(t.step(s, 0), (std::vector<E>{E::key(126, false), E::key(13, true)}));
}

TEST(ControllerTranslator, DisabledMappingReleasesOnceAndKeepsIgnoring) {
    ControllerTranslator t;
    t.step(with({I::south, I::west}), 0);
    t.ignoreHeld(with({I::south, I::west, I::north}));
    t.mapping.enabled = false;
    // Disabling releases the held keys on the next step even though south is still pressed; the
    // step after that has nothing left to release.
    const auto ups = t.step(with({I::south}), 0);
    EXPECT_EQ(ups, (std::vector<E>{E::key(49, false), E::key(15, false)}));
    EXPECT_TRUE(t.step(with({I::south}), 0).empty());
    // North stays ignored although two disabled steps saw it up, so those steps do not clear the
    // set. South and west, whose keys were already down, are not in it.
    EXPECT_EQ(t.ignoredUntilUp(), std::set<I>{I::north});
}

TEST(ControllerTranslator, ReleaseAllWithAndWithoutAState) {
    ControllerTranslator t;
    t.step(with({I::south}), 0);
    // Passing the current state makes its pressed inputs ignored until they are let go, so south
    // does not press again in the next step.
    EXPECT_EQ(t.releaseAll(with({I::south})), std::vector<E>{E::key(49, false)});
    EXPECT_TRUE(t.step(with({I::south}), 0).empty());
    EXPECT_TRUE(t.step(with({}), 0).empty());
    EXPECT_EQ(t.step(with({I::south}), 0), std::vector<E>{E::key(49, true)});
    // Without a state nothing is ignored, and a south that is still held presses again at once.
    t.releaseAll(std::nullopt);
    EXPECT_EQ(t.step(with({I::south}), 0), std::vector<E>{E::key(49, true)});
}

TEST(ControllerTranslator, ReleaseAllOrderIsFixed) {
    auto m = ControllerMapping::standard();
    m.leftStick.mode = StickMode::arrows();
    m.rightStick = {StickMode::wasd(), 0.15f};
    ControllerTranslator t(m);
    // The four controls lead to four different keys, so none hides another's release and the whole
    // order becomes visible.
    ControllerState s = with({I::west, I::down});
    s.leftStick = {0, 1};
    s.rightStick = {1, 0};
    t.step(s, 0);
    // Controls by text (down before west), then the right stick before the left.
    EXPECT_EQ(t.releaseAll(std::nullopt),
              (std::vector<E>{E::key(125, false), E::key(15, false), E::key(2, false), E::key(126, false)}));
    EXPECT_FALSE(t.holdsAnything());
}

TEST(ControllerTranslator, TapOnReleaseSendsACompleteTap) {
    ControllerTranslator t;
    t.tapOnRelease = {I::south};
    // The press is held back, and down and up are sent together in the step that sees the release.
    EXPECT_TRUE(t.step(with({I::south}), 0).empty());
    EXPECT_EQ(t.step(with({}), 0), (std::vector<E>{E::key(49, true), E::key(49, false)}));
}

TEST(ControllerTranslator, KeyModifiersDropTheRepeatBit) {
    auto m = ControllerMapping::standard();
    // 0x11 is command, 0x01, plus the repeat bit 0x10. Building the Key directly lets the raw
    // value reach the translator, which must send command alone.
    m.actions[I::south] = ControllerAction{ControllerAction::Key{4, 0x11}};
    ControllerTranslator t(m);
    EXPECT_EQ(t.step(with({I::south}), 0), std::vector<E>{E::key(4, true, E::KeyModifiers::command)});
}

TEST(ControllerWayOut, Requests) {
    const auto home = with({I::home});
    const auto chord = with({I::menu, I::options});
    EXPECT_EQ(ControllerWayOut::request({}, home, true, true), ControllerPanelRequest::close);
    EXPECT_EQ(ControllerWayOut::request(with({I::menu}), chord, true, false), ControllerPanelRequest::open);
    // A request belongs to the step that completes the chord; a chord already held in the previous
    // state asks for nothing.
    EXPECT_FALSE(ControllerWayOut::request(chord, chord, true, false));
    EXPECT_FALSE(ControllerWayOut::request({}, home, false, false));
    EXPECT_FALSE(ControllerWayOut::holdsHome(true, true, false, true));
}

} // namespace
} // namespace quorvane
