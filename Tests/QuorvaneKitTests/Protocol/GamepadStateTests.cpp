/*
 * Checks how controller readings become the integer fields of a GamepadState. Float sticks and
 * triggers are scaled, clamped and rounded, stick values are held to a range that is the same size
 * on both sides of zero, and buttons live in a 32-bit set that keeps bits without a name. The
 * early tests call the scaling functions, the constructor and the set operations directly, and the
 * last one sends a whole ControllerState through the conversion.
 */
#include "QuorvaneKit/Protocol/GamepadState.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <unordered_set>

using namespace quorvane;

TEST(GamepadState, AxisAndTriggerScaling) {
    const float nan = std::nanf("");
    struct Axis {
        float v;
        std::int16_t out;
    };
    // Half deflection is 0.5 * 32767 = 16383.5, so the expected 16384 and -16384 show that halves
    // round away from zero. Infinity clamps like any other large value, but NaN has to come out as
    // 0.
    for (auto [v, out] : std::vector<Axis>{{0.5f, 16384},
                                           {-0.5f, -16384},
                                           {1.0f, 32767},
                                           {2.0f, 32767},
                                           {INFINITY, 32767},
                                           {-1.0f, -32767},
                                           {-7.0f, -32767},
                                           {-INFINITY, -32767},
                                           {0.0f, 0},
                                           {nan, 0}})
        EXPECT_EQ(GamepadState::axis(v), out) << v;

    struct Trigger {
        float v;
        std::uint8_t out;
    };
    // 0.5 * 255 = 127.5 rounds up to 128, while 0.001 gives 0.255 and 0.003 gives 0.765, which
    // land on 0 and 1.
    for (auto [v, out] : std::vector<Trigger>{{0.5f, 128},
                                              {1.0f, 255},
                                              {1.5f, 255},
                                              {-0.2f, 0},
                                              {0.0f, 0},
                                              {nan, 0},
                                              {0.001f, 0},
                                              {0.003f, 1}})
        EXPECT_EQ(GamepadState::trigger(v), out) << v;
}

TEST(GamepadState, SticksAreFlooredAtMinus32767) {
    // The constructor raises -32768 to -32767, so full travel has the same size in both
    // directions.
    const GamepadState s(1, {}, -32768, 32767, -32768, -32767, 0, 0);
    EXPECT_EQ(s.leftX, -32767);
    EXPECT_EQ(s.leftY, 32767);
    EXPECT_EQ(s.rightX, -32767);
    EXPECT_EQ(s.rightY, -32767);
    EXPECT_EQ(GamepadState(9, {}, 0, 0, 0, 0, 0, 0).pad, 9); // kept as given; the decoder drops it
}

TEST(GamepadState, NeutralIgnoresThePadNumber) {
    EXPECT_TRUE(GamepadState::neutral(2).isNeutral());
    // Equality does compare the pad number, although isNeutral leaves it out.
    EXPECT_NE(GamepadState::neutral(1), GamepadState::neutral(2));
    EXPECT_FALSE(GamepadState(0, {}, 0, 0, 0, 0, 0, 1).isNeutral());
    EXPECT_FALSE(GamepadState(0, {}, 0, 0, 0, -1, 0, 0).isNeutral());
    // A bit above the named buttons still counts as pressed.
    EXPECT_FALSE(GamepadState(0, GamepadButtons(0x10000u), 0, 0, 0, 0, 0, 0).isNeutral());
}

TEST(GamepadButtons, SetOperationsKeepUnnamedBits) {
    const GamepadButtons pressed{GamepadButtons::south, GamepadButtons::menu, GamepadButtons::home};
    EXPECT_EQ(pressed.rawValue, 0x5001u);
    const GamepadButtons high(0x80000000u | GamepadButtons::touchpad.rawValue);
    // 0x5001 joined with 0x80008000 gives 0x8000D001, so the unnamed top bit survives the union.
    EXPECT_EQ((pressed | high).rawValue, 0x8000D001u);
    EXPECT_EQ(pressed.subtracting(GamepadButtons::menu),
              (GamepadButtons{GamepadButtons::south, GamepadButtons::home}));
    EXPECT_TRUE(pressed.isDisjoint(high));
    EXPECT_FALSE(pressed.isDisjoint(GamepadButtons::home));
    EXPECT_EQ(pressed.symmetricDifference(GamepadButtons::south), GamepadButtons(0x5000u));
    // The first two values are equal, so hashing has to agree with equality for the set to end up
    // with two members.
    std::unordered_set<GamepadButtons> set{pressed, GamepadButtons(0x5001u), high};
    EXPECT_EQ(set.size(), 2u);
}

TEST(GamepadState, FromAControllerSample) {
    ControllerState sample;
    sample.leftStick = {0.5f, -1.0f};
    sample.rightStick = {std::nanf(""), 2.0f};
    sample.l2 = 0.5f;
    sample.r2 = 1.5f;
    sample.pressed = {ControllerInput::south, ControllerInput::menu, ControllerInput::home};
    EXPECT_EQ(GamepadState(3, sample),
              GamepadState(3, GamepadButtons(0x5001u), 16384, -32767, 0, 32767, 128, 255));

    // Triggers show only as values, never as buttons.
    ControllerState triggers;
    triggers.pressed = {ControllerInput::l2, ControllerInput::r2};
    EXPECT_TRUE(GamepadState(0, triggers).buttons.isEmpty());

    // Every other input has its own button.
    GamepadButtons all;
    for (auto input : allControllerInputs) {
        const GamepadButtons b(input);
        EXPECT_EQ(b.isEmpty(), isTrigger(input)) << toString(input);
        // Checked before the insert, so two inputs that share a bit fail here.
        EXPECT_TRUE(all.isDisjoint(b)) << toString(input);
        all.insert(b);
    }
    EXPECT_EQ(all.rawValue, 0x7FFFu); // all but the touchpad
}
