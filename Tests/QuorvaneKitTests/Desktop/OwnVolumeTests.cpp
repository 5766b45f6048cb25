/*
 * Checks small rules for sound level, keeping the screen awake and the hold time before a drag.
 * They take their inputs as plain values, including the current time, so edges can be tested
 * exactly.
 */
#include "QuorvaneKit/Desktop/OwnVolume.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvane;

TEST(OwnVolume, GainIsTheSquaredClampedLevel) {
    EXPECT_FLOAT_EQ(OwnVolume::gain(0.5), 0.25f);
    EXPECT_FLOAT_EQ(OwnVolume::gain(-1), 0);
    EXPECT_FLOAT_EQ(OwnVolume::gain(2), 1);
    // NaN has to be caught explicitly, as it compares false with both limits; it reads as full
    // volume.
    EXPECT_FLOAT_EQ(OwnVolume::gain(std::nan("")), 1);
}

TEST(OwnVolume, ScaleRampsToTheNewGainOnTheLastSample) {
    float s[4] = {1, 1, 1, 1};
    // Sample i gets from + (to - from) * (i + 1) / count, so the last one reaches the new gain and
    // the next block can go on from there without a jump.
    OwnVolume::scale(s, 4, 0, 1);
    EXPECT_FLOAT_EQ(s[0], 0.25f);
    EXPECT_FLOAT_EQ(s[1], 0.5f);
    EXPECT_FLOAT_EQ(s[2], 0.75f);
    EXPECT_FLOAT_EQ(s[3], 1);
    float same[2] = {2, 4};
    OwnVolume::scale(same, 2, 1, 1);
    EXPECT_FLOAT_EQ(same[1], 4);
    OwnVolume::scale(same, 2, 0.5f, 0.5f);
    EXPECT_FLOAT_EQ(same[0], 1);
}

TEST(ScreenAwake, InUseLimitsAreExclusive) {
    using namespace ScreenAwake;
    // 1000 - 881 is 119 s and still holds, while exactly 120 s does not.
    EXPECT_TRUE(holdAwake(Mode::whileInUse, 1000, 881, std::nullopt));
    EXPECT_FALSE(holdAwake(Mode::whileInUse, 1000, 880, std::nullopt));
    EXPECT_TRUE(holdAwake(Mode::whileInUse, 1000, std::nullopt, 970.1));
    EXPECT_FALSE(holdAwake(Mode::whileInUse, 1000, std::nullopt, std::nullopt));
    EXPECT_EQ(startingMode(std::nullopt, false), Mode::whileInUse);
    EXPECT_EQ(startingMode(true, false), Mode::always);
    Mode m;
    EXPECT_TRUE(parse("in-use", m));
    EXPECT_EQ(m, Mode::whileInUse);
}

TEST(HoldToDrag, KnownChoicesAreKeptUnsnappedAndOthersReadNormal) {
    EXPECT_DOUBLE_EQ(HoldToDrag::seconds(0.6005), 0.6005);
    // 0.5 is not one of the choices, so it falls back to 0.4 and is not moved to a neighbour.
    EXPECT_DOUBLE_EQ(HoldToDrag::seconds(0.5), 0.4);
    EXPECT_DOUBLE_EQ(HoldToDrag::seconds(std::nullopt), 0.4);
}
