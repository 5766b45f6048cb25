/*
 * Checks two models driven purely by the caller's numbers. SharpnessGovernor is fed once a second
 * with a bitrate and frame rates, and lowers or raises a rate limit after several seconds in a row
 * point the same way. LinkSimulator is offered datagrams at given times and answers when each
 * would leave a link of fixed speed, or that its queue is full. Neither is given a real clock, so
 * the tests decide how time passes.
 */
#include "QuorvaneKit/Media/FrameRateGovernor.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvane;

namespace {
constexpr std::int64_t fullHD = 1920 * 1080;
}

TEST(SharpnessGovernor, NeedIsPixelsTimesRateTimesBitsPerPixel) {
    // 1920 × 1080 × 60 is 124'416'000 pixels a second, and at 0.03 bits for each that makes
    // 3'732'480.
    EXPECT_EQ(SharpnessGovernor::needed(fullHD, 60), 3'732'480);
    EXPECT_EQ(SharpnessGovernor::needed(fullHD, 30), 1'866'240);
    EXPECT_EQ(SharpnessGovernor::needed(0, 60), 0);
}

// Each step is one second: the encoder bitrate, the wanted and current rates, and the rate expected back.
struct GovernorStep {
    std::int64_t bitrate;
    std::int64_t wanted;
    std::int64_t current;
    std::int64_t expected;
};

struct GovernorCase {
    const char* name;
    std::vector<GovernorStep> steps;
    std::optional<std::int64_t> limitAfter;
};

class SharpnessGovernorSeconds : public ::testing::TestWithParam<GovernorCase> {};

TEST_P(SharpnessGovernorSeconds, FollowsTheBitrate) {
    // One governor runs through all steps of a case, because its counts and its limit carry over
    // from second to second. update takes no time, so each call counts as one second.
    SharpnessGovernor governor;
    int second = 0;
    for (const auto& s : GetParam().steps) {
        EXPECT_EQ(governor.update(s.bitrate, fullHD, s.wanted, s.current), s.expected) << "second " << second;
        ++second;
    }
    EXPECT_EQ(governor.limit(), GetParam().limitAfter);
}

// A second is short when the bitrate is below the need at the current rate, 3'732'480 at 60. Two
// in a row lower the limit by one step, 120 to 60 or 60 to 30, even if the bitrate would not carry
// the lower rate either. Room is judged against the next rate up, with 30 percent to spare: 1.3 ×
// 3'732'480 is 4'852'224. One bit less starts the three seconds again.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharpnessGovernorSeconds,
    ::testing::Values(
        GovernorCase{"OneShortSecondIsTolerated", {{3'000'000, 60, 60, 60}, {4'000'000, 60, 60, 60}}, {}},
        GovernorCase{
            "TwoShortSecondsAtSixtyImposeThirty", {{3'000'000, 60, 60, 60}, {3'000'000, 60, 60, 30}}, 30},
        GovernorCase{"TwoShortSecondsAboveSixtyImposeSixty",
                     {{3'000'000, 120, 120, 120}, {3'000'000, 120, 120, 60}},
                     60},
        GovernorCase{"ThirtyOrLessIsNeverLowered",
                     {{100, 30, 30, 30}, {100, 30, 30, 30}, {100, 30, 30, 30}, {100, 24, 24, 24}},
                     {}},
        GovernorCase{"ThreeRoomySecondsRaiseTheLimitToSixtyWhenMoreIsWanted",
                     {{3'000'000, 120, 60, 120},
                      {3'000'000, 120, 60, 30},
                      {4'852'224, 120, 30, 30},
                      {4'852'224, 120, 30, 30},
                      {4'852'224, 120, 30, 60}},
                     60},
        GovernorCase{"ThreeRoomySecondsDropTheLimitWhenSixtyIsWanted",
                     {{3'000'000, 60, 60, 60},
                      {3'000'000, 60, 60, 30},
                      {4'852'224, 60, 30, 30},
                      {4'852'224, 60, 30, 30},
                      {4'852'224, 60, 30, 60}},
                     {}},
        GovernorCase{"RoomMustLastThreeSecondsInARow",
                     {{3'000'000, 60, 60, 60},
                      {3'000'000, 60, 60, 30},
                      {4'852'224, 60, 30, 30},
                      {4'852'224, 60, 30, 30},
                      {4'852'223, 60, 30, 30},
                      {4'852'224, 60, 30, 30}},
                     30},
        GovernorCase{"ALimitAtOrAboveTheWantedRateIsDropped",
                     {{3'000'000, 60, 60, 60}, {3'000'000, 60, 60, 30}, {3'000'000, 30, 30, 30}},
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SharpnessGovernor, ResetForgetsTheLimitAndTheCounts) {
    SharpnessGovernor governor;
    governor.update(3'000'000, fullHD, 60, 60);
    governor.update(3'000'000, fullHD, 60, 60);
    ASSERT_TRUE(governor.limit());
    governor.reset();
    EXPECT_FALSE(governor.limit());
    EXPECT_EQ(governor.shortFor(), 0);
    // A single short second after the reset. Had the earlier count survived, this call would
    // already return 30.
    EXPECT_EQ(governor.update(3'000'000, fullHD, 60, 60), 60);
}

TEST(LinkSimulator, BackToBackDatagramsLeaveOneTransmissionTimeApart) {
    // At 8 Mbit/s one byte takes one microsecond, so sizes in bytes can be read directly as
    // transmission times.
    LinkSimulator link(8'000'000, 300'000);
    const std::uint64_t t = 5'000'000;
    EXPECT_EQ(link.departure(1228, t), t + 1228);
    EXPECT_EQ(link.departure(1228, t), t + 2456);
    // Once the queue has drained, a datagram leaves one transmission time after it is offered.
    EXPECT_EQ(link.departure(1228, t + 1'000'000), t + 1'001'228);
}

TEST(LinkSimulator, AFullQueueLosesTheDatagramAndKeepsItsState) {
    LinkSimulator link(8'000'000, 300'000);
    int accepted = 0;
    // Every datagram is offered at time 0, so the queue never drains and the loop ends when it is
    // full.
    while (link.departure(1228, 0))
        ++accepted;
    EXPECT_EQ(accepted, 245); // 244 × 1228 µs of queue is still within 300 ms; 245 × 1228 is not
    const auto freeAt = link.freeAt();
    // The limit applies to the wait before a datagram, not to the wait including it. That is why
    // freeAt may reach 300'860, past the 300'000 allowed.
    EXPECT_EQ(freeAt, 245u * 1228u);
    // Even one byte is refused, since the wait alone is over the limit. A refused datagram must
    // not move freeAt, or losses would take up link time.
    EXPECT_FALSE(link.departure(1, 0));
    EXPECT_EQ(link.freeAt(), freeAt);
    // It takes datagrams again once the queue has shrunk to the limit.
    EXPECT_TRUE(link.departure(1228, freeAt - 300'000));
}

TEST(LinkSimulator, BottleneckSwitchGivesALinkOnlyForAPositiveSpeed) {
    // The argument is in megabits per second.
    auto link = LinkSimulator::bottleneck(8);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->bitsPerSecond(), 8'000'000);
    EXPECT_EQ(link->maxQueueMicros(), 300'000u);
    // NaN compares false with everything and infinity is greater than zero, so a plain test for a
    // positive number would not reject both.
    for (double speed : {0.0, -3.0, std::nan(""), double(INFINITY)})
        EXPECT_FALSE(LinkSimulator::bottleneck(speed));
}

TEST(LinkSimulator, ALinkWithoutSpeedCarriesNothing) {
    LinkSimulator link(0, 300'000);
    // The transmission time would be a division by zero, so a link of speed 0 has to refuse before
    // computing it.
    EXPECT_FALSE(link.departure(100, 0));
    EXPECT_EQ(link.freeAt(), 0u);
}
