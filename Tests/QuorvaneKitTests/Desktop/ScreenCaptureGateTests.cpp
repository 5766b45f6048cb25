/*
 * Checks that nothing on the Mac is changed before the screen capture permission is known. The
 * first answer settles the state for good and returns the steps to run, in order; later answers
 * return none.
 */
#include "QuorvaneKit/Desktop/ScreenCaptureGate.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using Step = ScreenCaptureGate::Step;

TEST(ScreenCaptureGate, FirstAnswerDecidesOnce) {
    ScreenCaptureGate waiting;
    EXPECT_FALSE(waiting.mayChangeTheMac());
    EXPECT_EQ(waiting.answered(true, true), (std::vector<Step>{Step::dockAsAsked, Step::startCapture}));
    EXPECT_TRUE(waiting.mayChangeTheMac());
    // A late refusal cannot undo a cleared gate, as the steps have already been handed out.
    EXPECT_TRUE(waiting.answered(false, true).empty());
    EXPECT_EQ(waiting.state, ScreenCaptureGate::State::cleared);

    ScreenCaptureGate late;
    // When the second argument is false, the Dock step still comes but capture is not started.
    EXPECT_EQ(late.answered(true, false), std::vector<Step>{Step::dockAsAsked});

    ScreenCaptureGate refused;
    EXPECT_EQ(refused.answered(false, true), std::vector<Step>{Step::end});
    EXPECT_FALSE(refused.mayChangeTheMac());
    EXPECT_TRUE(refused.answered(true, true).empty());
    EXPECT_EQ(refused.state, ScreenCaptureGate::State::refused);
}

TEST(ScreenCaptureGate, AttemptsGraceAndNotice) {
    // The limit is exclusive: 19.9 still gets eight attempts, 20 just one.
    EXPECT_EQ(ScreenCaptureGate::attempts(19.9), 8);
    EXPECT_EQ(ScreenCaptureGate::attempts(20), 1);
    EXPECT_EQ(ScreenCaptureGate::grace(60, true), 0);
    EXPECT_EQ(ScreenCaptureGate::grace(60, false), 60);
    EXPECT_TRUE(AdminWindowNotice::shows(true, true, false, false));
    // Any one of the last three flags can suppress the notice, as the rows show in turn.
    EXPECT_FALSE(AdminWindowNotice::shows(true, true, false, true));
    EXPECT_FALSE(AdminWindowNotice::shows(true, true, true, false));
    EXPECT_FALSE(AdminWindowNotice::shows(true, false, false, false));
}
