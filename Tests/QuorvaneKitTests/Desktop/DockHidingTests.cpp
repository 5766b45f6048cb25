/*
 * Checks how the Dock's auto-hide setting is changed and later put back. DockAutoHide decides from
 * a remembered setting what to write, and DockPutBack follows a schedule of looks, asking for
 * another set if the Dock still hides, until the value has held. Times are plain seconds passed
 * in, so no clock is needed.
 */
#include "QuorvaneKit/Desktop/DockHiding.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using Seen = DockPutBack::Seen;

TEST(DockAutoHide, HideAndLetGo) {
    struct Case {
        std::optional<bool> record;
        bool hides;
        DockAutoHide::Hide expected;
    };
    // Without a record the current setting is recorded, and hiding is switched on if it was off.
    // An existing record is not rewritten, so a second hide cannot replace the setting found
    // first.
    const Case cases[] = {
        {std::nullopt, false, {false, true}}, {std::nullopt, true, {true, false}},
        {false, false, {std::nullopt, true}}, {true, false, {std::nullopt, false}},
        {true, true, {std::nullopt, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DockAutoHide::hide(c.record, c.hides), c.expected);
    EXPECT_EQ(DockAutoHide::letGo(std::nullopt), DockAutoHide::LetGo::nothing);
    // The Dock was hiding before the first hide, so there is nothing to restore and just the
    // record goes.
    EXPECT_EQ(DockAutoHide::letGo(true), DockAutoHide::LetGo::forget);
    EXPECT_EQ(DockAutoHide::letGo(false), DockAutoHide::LetGo::putBack);
}

TEST(DockPutBack, AfterSessionScheduleAndHold) {
    DockPutBack shown(100, DockPutBack::afterSession);
    const std::pair<double, Seen> looks[] = {
        {0.3, Seen::keepLooking}, {1, Seen::keepLooking}, {2, Seen::keepLooking},
        {3, Seen::keepLooking},   {4.5, Seen::held},
    };
    for (auto [offset, seen] : looks) {
        ASSERT_EQ(shown.nextLook(), 100 + offset);
        EXPECT_EQ(shown.look(false, 100 + offset), seen) << offset;
    }

    DockPutBack missed(0, DockPutBack::afterSession);
    missed.look(false, 0.3);
    missed.look(false, 1);
    // The set at 2 restarts the hold but not the schedule: 4.5 is 2.5 s later and too soon, while
    // 6 is 4 s later and counts as held. The first put-back is included in sets.
    EXPECT_EQ(missed.look(true, 2), Seen::setAgain);
    EXPECT_EQ(missed.lastSet, 2);
    EXPECT_EQ(missed.sets, 2);
    EXPECT_EQ(missed.firstMiss, 2);
    EXPECT_EQ(missed.look(false, 3), Seen::keepLooking);
    EXPECT_EQ(missed.look(false, 4.5), Seen::keepLooking);
    EXPECT_EQ(missed.look(false, 6), Seen::held);
    // Then every 5 s until 86 s.
    EXPECT_EQ(missed.nextLook(), 11);
    // The sixth look is at 6 s, so with 21 done the next is at 6 + 16 * 5 = 86; one more would be
    // at 91, past the end.
    missed.looksThisRound = 21;
    EXPECT_EQ(missed.nextLook(), 86);
    missed.looksThisRound = 22;
    EXPECT_EQ(missed.nextLook(), std::nullopt);
    missed.again(200);
    EXPECT_EQ(missed.nextLook(), 200.3);
}

TEST(DockPutBack, AtQuitAndEmptyPlans) {
    DockPutBack quit(0, DockPutBack::atQuit);
    EXPECT_EQ(quit.look(false, 0.2), Seen::keepLooking);
    EXPECT_EQ(quit.look(false, 0.5), Seen::held);
    quit.look(false, 0.9);
    quit.look(false, 1.4);
    EXPECT_EQ(quit.nextLook(), std::nullopt);
    // An empty list of looks gives no next look, whatever the other values say.
    EXPECT_EQ(DockPutBack(0, DockPutBack::Plan{{}, 5.0, 90, 4}).nextLook(), std::nullopt);
}

TEST(DockSwapRule, FlagsAndDelay) {
    EXPECT_TRUE(DockSwapRule::swaps(true, false, false));
    EXPECT_FALSE(DockSwapRule::swaps(true, true, false));
    EXPECT_FALSE(DockSwapRule::swaps(true, false, true));
    EXPECT_EQ(DockSwapRule::delay(true, true), 1.5);
    EXPECT_EQ(DockSwapRule::delay(true, false), 0);
}
