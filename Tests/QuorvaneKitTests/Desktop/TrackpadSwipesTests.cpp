/*
 * Feeds a swipe recogniser successive sets of finger positions and checks which set completes a
 * gesture. The first set of a touch is the reference that later sets are measured against, and a
 * completed gesture raises a flag that holds back another until the touch drops to fewer fingers.
 * The made-up fingers lie on a circle, so moving its centre makes a swipe and changing its radius
 * makes a pinch or spread.
 */
#include "QuorvaneKit/Desktop/TrackpadSwipes.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvane;
using R = TrackpadSwipeRecognizer;

namespace {
std::vector<R::Point> fingers(int n, double cx, double cy, double radius = 20) {
    std::vector<R::Point> out;
    for (int i = 0; i < n; ++i) {
        // Equal angles make the offsets cancel, so the points average to (cx, cy) and movement and
        // spread can be varied separately.
        const double a = 2 * M_PI * i / n;
        out.push_back({cx + radius * std::cos(a), cy + radius * std::sin(a)});
    }
    return out;
}
} // namespace

TEST(TrackpadSwipes, ThreeFingersFortyPointsRightSwipeOnce) {
    R r;
    EXPECT_FALSE(r.recognise(fingers(3, 100, 100)));
    EXPECT_FALSE(r.recognise(fingers(3, 139, 110)));
    auto g = r.recognise(fingers(3, 140, 110));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->kind, R::Gesture::Kind::swipe);
    EXPECT_EQ(g->swipe, (R::Swipe{R::Direction::right, 3}));
    EXPECT_EQ(g->action(), SystemAction::spaceLeft);
    EXPECT_EQ(g->swipe.controlArrow(), 123);
    EXPECT_FALSE(r.recognise(fingers(3, 300, 110)));
    EXPECT_FALSE(r.recognise(fingers(2, 300, 110)));
    EXPECT_FALSE(r.fired);
}

TEST(TrackpadSwipes, NoLeadingAxisWaitsAndAFourthFingerRestarts) {
    R r;
    r.recognise(fingers(3, 100, 100));
    // 40 across against 35 up is far enough, but neither axis leads clearly.
    EXPECT_FALSE(r.recognise(fingers(3, 140, 135)));
    EXPECT_FALSE(r.recognise(fingers(4, 140, 135)));
    // From the four-finger start this is 50 down and 0 across; from the old start at (100, 100) it
    // would be 40 across and 15 down, a right swipe.
    auto g = r.recognise(fingers(4, 140, 85));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->swipe, (R::Swipe{R::Direction::down, 4}));
}

TEST(TrackpadSwipes, PinchSpreadAndFiveFingers) {
    R spread;
    spread.recognise(fingers(4, 100, 100, 60));
    auto g = spread.recognise(fingers(4, 100, 100, 90));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->action(), SystemAction::showDesktop);
    R pinch;
    pinch.recognise(fingers(4, 100, 100, 60));
    EXPECT_EQ(pinch.recognise(fingers(4, 100, 100, 30))->action(), SystemAction::apps);
    R small;
    small.recognise(fingers(4, 100, 100, 100));
    EXPECT_FALSE(small.recognise(fingers(4, 100, 100, 70))); // 30 is less than 35 % of 100
    R five;
    five.recognise(fingers(5, 100, 100));
    EXPECT_FALSE(five.recognise(fingers(5, 200, 100)));
    R cancelled;
    cancelled.recognise(fingers(3, 100, 100));
    cancelled.recognise({});
    EXPECT_FALSE(cancelled.start);
    EXPECT_EQ(cancelled.most, 0);
}
