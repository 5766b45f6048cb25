/*
 * Checks which animation a change of screen gets, and the curves behind those animations. A curve
 * is a plain value: progress takes it with the seconds since the start and gives the share of the
 * way covered, and duration tells when it is over. The tests sample curves at chosen times, so
 * they need no window or clock.
 */
#include "Client/App/ScreenSwitch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorvane;
using namespace quorvane::client;
namespace motion = quorvane::shared::motion;

TEST(ScreenSwitch, StagedIsInstantReducedMotionFadesOtherwiseTheViewerSpringsOutOfTheCard) {
    struct Case {
        bool staged;
        bool reduceMotion;
        ScreenSwitch expected;
    };
    // Staging wins over the reduced motion setting, so both staged rows expect no animation.
    const Case cases[] = {
        {true, false, {motion::none(), false}},
        {true, true, {motion::none(), false}},
        {false, true, {motion::easeInOut(0.2), false}},
        {false, false, {motion::spring(0.45, 0.9), true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(screenSwitch(c.staged, c.reduceMotion), c.expected) << c.staged << c.reduceMotion;
}

TEST(Motion, TimedCurvesFollowTheirBezierAndEndOnTime) {
    const auto inOut = motion::easeInOut(0.2);
    EXPECT_EQ(motion::progress(inOut, 0), 0);
    EXPECT_NEAR(motion::progress(inOut, 0.1), 0.5, 1e-6);
    // Slow at both ends: a quarter of the time covers less than a quarter of the way.
    EXPECT_LT(motion::progress(inOut, 0.05), 0.2);
    // 0.05 and 0.15 lie equally far from the middle at 0.1, so on a symmetric curve their shares
    // add up to 1.
    EXPECT_NEAR(motion::progress(inOut, 0.05) + motion::progress(inOut, 0.15), 1, 1e-6);
    EXPECT_EQ(motion::progress(inOut, 0.2), 1);
    EXPECT_EQ(motion::duration(inOut), 0.2);

    const auto out = motion::easeOut(0.35);
    EXPECT_GT(motion::progress(out, 0.175), 0.6);
    // A time past the end, here 0.5 of 0.35 s, stays at 1.
    EXPECT_EQ(motion::progress(out, 0.5), 1);

    // With no duration the curve is at its end already at time 0, where the timed ones still give
    // 0.
    EXPECT_EQ(motion::progress(motion::none(), 0), 1);
    EXPECT_EQ(motion::duration(motion::none()), 0);
}

TEST(Motion, TheSpringRisesFastBarelyOvershootsAndSettles) {
    const auto spring = motion::spring(0.45, 0.9);
    const double settle = motion::duration(spring);
    // The spring's 0.45 is not its duration: it takes longer than that to come to rest.
    EXPECT_GT(settle, 0.45);
    EXPECT_LT(settle, 0.8);
    EXPECT_EQ(motion::progress(spring, 0), 0);
    EXPECT_GT(motion::progress(spring, 0.2), 0.8);
    double highest = 0;
    for (double t = 0; t < settle; t += 0.005)
        highest = std::max(highest, motion::progress(spring, t));
    EXPECT_GT(highest, 0.999);
    EXPECT_LT(highest, 1.01);
    // Just before the end the spring is within a thousandth of its rest, so the step to exactly 1
    // cannot be seen.
    EXPECT_NEAR(motion::progress(spring, settle - 0.001), 1, 1e-3);
    EXPECT_EQ(motion::progress(spring, settle), 1);
    // A critically damped spring never passes its rest.
    const auto critical = motion::spring(0.3, 1);
    for (double t = 0; t < motion::duration(critical); t += 0.01)
        EXPECT_LE(motion::progress(critical, t), 1);
}
