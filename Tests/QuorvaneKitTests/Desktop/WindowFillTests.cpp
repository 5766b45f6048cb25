/*
 * Exercises the geometry and bookkeeping of filling a display with a window and putting it back.
 * WindowFill picks a plan and a target frame and waits for windows to leave full screen; FillTable
 * remembers the original and set frames by window key, so that a later toggle or undo can compare
 * them with the present frame. FillSessions decides which owner's session may fill. Time and
 * window state are passed in as values or callbacks, so the waiting tests run on a simulated clock
 * without real delays.
 */
#include "QuorvaneKit/Desktop/FillTable.hpp"
#include "QuorvaneKit/Desktop/WindowFill.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace quorvane;
using Plan = WindowFill::Plan;

TEST(WindowFill, CloseWithinTwoPoints) {
    // The right edges, 100 and 104, are four apart, yet this passes: origin and size are what must
    // agree within two points.
    EXPECT_TRUE(WindowFill::close({0, 0, 100, 100}, {2, 2, 102, 98}));
    EXPECT_FALSE(WindowFill::close({0, 0, 100, 100}, {2.01, 0, 100, 100}));
    // Negative sizes compare by their standardised edges.
    EXPECT_TRUE(WindowFill::close({100, 100, -100, -100}, {0, 0, 100, 100}));
    // An empty frame does not count as full screen, even when it equals the display exactly.
    EXPECT_FALSE(WindowFill::looksFullScreen({0, 0, 0, 100}, {0, 0, 0, 100}));
    EXPECT_TRUE(WindowFill::looksFullScreen({1, 0, 1920, 1080}, {0, 0, 1920, 1080}));
    // A window whose frame cannot be read is not taken to be where it was put.
    EXPECT_FALSE(WindowFill::stillAsSet(std::nullopt, {0, 0, 1, 1}));
}

TEST(WindowFill, TopLeftTurnsBothWays) {
    const ScreenRect r{0, 100, 50, 20};
    // The flip is height minus y minus the rectangle's own height: 1000 - 100 - 20 = 880. The same
    // sum on 880 gives 100 again, so one function serves both directions.
    EXPECT_EQ(WindowFill::topLeft(r, 1000), (ScreenRect{0, 880, 50, 20}));
    EXPECT_EQ(WindowFill::topLeft(WindowFill::topLeft(r, 1000), 1000), r);
}

TEST(WindowFill, TargetFrames) {
    struct Case {
        ScreenRect visible;
        bool own;
        std::optional<ScreenSize> shape;
        std::optional<ScreenRect> want;
    };
    // A shape is fitted and centred: 800x800 in 1000x700 becomes 700x700, with (1000 - 700) / 2 =
    // 150 on the left. Without a shape, an own window takes the visible area rounded inwards: x
    // runs from 0.5 to 999.7, so from 1 to 999, a width of 998. Rounding a height of 0.5 inwards
    // leaves nothing, hence no target.
    const Case cases[] = {
        {{0, 25, 1000, 700}, false, ScreenSize{800, 800}, ScreenRect{150, 25, 700, 700}},
        {{0.5, 25.3, 999.2, 700}, true, std::nullopt, ScreenRect{1, 26, 998, 699}},
        {{0, 0, 1920, 1080}, false, ScreenSize{1280, 720}, ScreenRect{0, 0, 1920, 1080}},
        {{0, 0, 1000, 700}, false, std::nullopt, std::nullopt},
        {{0, 0, 1000, 700}, false, ScreenSize{0, 800}, std::nullopt},
        {{0, 0, 1000, 0.5}, true, std::nullopt, std::nullopt},
        {{0, 0, NAN, 700}, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowFill::target(c.visible, c.own, c.shape), c.want)
            << c.visible.x << "," << c.visible.y << " " << c.visible.width << "x" << c.visible.height;
}

TEST(WindowFill, Centring) {
    const ScreenRect frame{0, 0, 1000, 700};
    EXPECT_EQ(WindowFill::centred({800, 600}, frame), (ScreenPoint{100, 50}));
    // One point of slack in both directions is too little to be worth a move, so there is no
    // position.
    EXPECT_EQ(WindowFill::centred({999, 699}, frame), std::nullopt);
    // Slack in one direction is enough for a position; the half point across is rounded down to 0.
    EXPECT_EQ(WindowFill::centred({999, 600}, frame), (ScreenPoint{0, 50}));
    // The frame's own origin is added before rounding down: 10 + 199 / 2 = 109.5 gives 109.
    EXPECT_EQ(WindowFill::centred({801, 600}, {10, 10, 1000, 700}), (ScreenPoint{109, 60}));
}

TEST(WindowFill, PlanInOrder) {
    struct Case {
        std::optional<bool> fullScreen;
        bool covers, settable, own, onSession, sizeSettable;
        Plan want;
    };
    // The order of the checks shows where several apply. A window known to be full screen wins
    // over the other flags. Covering the display matters when the full-screen state is unknown,
    // but not when it is known to be false. Full screen then needs settable, own and onSession
    // together; the two rows lacking own or onSession fall back to resizing.
    const Case cases[] = {
        {false, true, true, true, true, true, Plan::fullScreen},
        {std::nullopt, true, true, true, true, true, Plan::coversDisplay},
        {true, false, false, false, false, false, Plan::alreadyFullScreen},
        {true, true, true, true, true, true, Plan::alreadyFullScreen},
        {false, false, false, false, false, false, Plan::cannot},
        {false, false, true, false, true, true, Plan::resize},
        {false, false, true, true, false, true, Plan::resize},
        {std::nullopt, false, true, true, true, false, Plan::fullScreen},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowFill::plan(c.fullScreen, c.covers, c.settable, c.own, c.onSession, c.sizeSettable), c.want);
    EXPECT_EQ(WindowFill::putBackAhead(2, 0), 2);
    EXPECT_EQ(WindowFill::putBackAhead(2, 1), 4);
}

TEST(WindowFill, FullScreenSettleWaitsForAStillFrame) {
    const ScreenRect f{0, 0, 1920, 1080};
    FullScreenSettle s(true);
    EXPECT_FALSE(s.look(true, f, 0));
    EXPECT_FALSE(s.look(true, f, 0.3));
    // The frame has now been the same for 0.5 s, counted from the first look; 0.3 s was too short.
    EXPECT_TRUE(s.look(true, f, 0.5));

    FullScreenSettle moved(true);
    EXPECT_FALSE(moved.look(true, f, 0));
    EXPECT_FALSE(moved.look(true, ScreenRect{3, 0, 1920, 1080}, 0.4)); // starts again from 0.4
    EXPECT_FALSE(moved.look(true, ScreenRect{3, 0, 1920, 1080}, 0.8));
    // 0.9 is 0.5 s after the move seen at 0.4; the look at 0.8 had 0.4 s behind it.
    EXPECT_TRUE(moved.look(true, ScreenRect{3, 0, 1920, 1080}, 0.9));

    FullScreenSettle forgot(true);
    EXPECT_FALSE(forgot.look(true, f, 0));
    EXPECT_FALSE(forgot.look(std::nullopt, f, 0.3));
    // The unknown state at 0.3 discarded the earlier start. Counted from 0 this look would already
    // be past 0.5 s.
    EXPECT_FALSE(forgot.look(true, f, 0.6));
    EXPECT_FALSE(forgot.look(false, f, 1.0));
    EXPECT_FALSE(forgot.look(true, std::nullopt, 1.2));
}

namespace {
// A clock that moves only while waited on; a change at one of `notices` ends a wait there.
struct Clock {
    double t = 0;
    std::vector<double> notices;
    // How long each wait was allowed to be.
    std::vector<double> waits;
    std::function<double()> now() {
        // The returned function refers to this clock, so the clock has to outlive its use; the
        // same goes for wait.
        return [this] { return t; };
    }
    std::function<bool(const std::vector<int>&, double)> wait() {
        return [this](const std::vector<int>&, double s) {
            waits.push_back(s);
            // The first match in list order ends the wait, so notices have to be in ascending
            // order. Requiring a time later than t keeps a used notice from ending the next wait
            // too.
            for (const double at : notices)
                if (at > t && at <= t + s) {
                    t = at;
                    return true;
                }
            // With no notice in range the full wait passes, and false tells the caller that it
            // timed out.
            t += s;
            return false;
        };
    }
};
} // namespace

TEST(WindowFill, LeaveTogetherReportsGoneWindowsOut) {
    Clock clock;
    int looks = 0;
    // The window still claims to be full screen but has no frame. After goneAfter such looks it
    // counts as out, well before the limit of 2 could matter to a caller waiting on a closed
    // window.
    const auto left = WindowFill::leaveTogether<int>(
        {1}, 2, 0.1, [](const int&) {},
        [&](const int&) {
            ++looks;
            return WindowFill::Look{true, std::nullopt};
        },
        clock.now(), clock.wait());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].out);
    EXPECT_EQ(left[0].frame, std::nullopt);
    EXPECT_EQ(looks, WindowFill::goneAfter);
}

TEST(WindowFill, LeaveTogetherAsksAgainAWindowThatStays) {
    Clock clock;
    std::vector<double> asked;
    const ScreenRect f{0, 0, 1920, 1080};
    // Window 1 stays in full screen throughout while window 2 is out from the start. The results
    // keep the order of the keys passed in, so left[0] belongs to window 1.
    const auto left = WindowFill::leaveTogether<int>(
        {1, 2}, 2, 0.1,
        [&](const int& w) {
            if (w == 1) asked.push_back(clock.t);
        },
        [&](const int& w) {
            return w == 1 ? WindowFill::Look{true, f} : WindowFill::Look{false, ScreenRect{10, 10, 400, 300}};
        },
        clock.now(), clock.wait());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_FALSE(left[0].out);
    EXPECT_EQ(left[0].frame, f);
    EXPECT_TRUE(left[1].out);
    EXPECT_EQ(left[1].frame, (ScreenRect{10, 10, 400, 300}));
    // Asked at the start, then about every 0.8 s until the limit.
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[0], 0);
    EXPECT_NEAR(asked[1], 0.8, 0.11);
    EXPECT_NEAR(asked[2], 1.6, 0.11);
    EXPECT_LT(clock.t, 2.2);
    // With no windows the result is empty and the empty callbacks are not called.
    EXPECT_TRUE(WindowFill::leaveTogether<int>({}, 2, 0.1, {}, {}, clock.now(), clock.wait()).empty());
}

// A desktop that cannot tell of changes answers every wait at once: the windows are looked at once, not
// again and again until the time is up.
TEST(WindowFill, LeaveTogetherStopsWhereNoChangeCanBeHeard) {
    int looks = 0;
    const auto left = WindowFill::leaveTogether<int>(
        {1}, 2, 0.1, [](const int&) {},
        [&](const int&) {
            ++looks;
            return WindowFill::Look{true, ScreenRect{0, 0, 1280, 720}};
        },
        [] { return 0.0; }, [](const std::vector<int>&, double) { return false; });
    // The clock stands at 0 here, so the limit of 2 could not end the loop; it has to stop because
    // a wait came back without time passing.
    EXPECT_EQ(looks, 1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(left.front().out);
}

TEST(WindowFill, LeaveTogetherLooksAtEachChangeAndWaitsOnlyForWhatIsDue) {
    Clock clock;
    // One notice, at the very moment the look below starts to report the window as out.
    clock.notices = {0.3};
    const ScreenRect f{0, 0, 1920, 1080}, out{10, 10, 400, 300};
    int looks = 0;
    const auto left = WindowFill::leaveTogether<int>(
        {1}, 2, 0.1, [](const int&) {},
        [&](const int&) {
            ++looks;
            return clock.t < 0.3 ? WindowFill::Look{true, f} : WindowFill::Look{false, out};
        },
        clock.now(), clock.wait());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], (WindowFill::Left{true, out}));
    // A look at once, one at the change (0.3 s), one when the frame has held for 0.5 s; the first wait runs
    // at most until the window would be asked again.
    EXPECT_EQ(looks, 3);
    ASSERT_EQ(clock.waits.size(), 2u);
    EXPECT_DOUBLE_EQ(clock.waits[0], WindowFill::askAgain);
    EXPECT_DOUBLE_EQ(clock.waits[1], WindowFill::steadyFor);
    // 0.3 s up to the notice plus 0.5 s of holding still.
    EXPECT_DOUBLE_EQ(clock.t, 0.8);
}

namespace {
using Table = FillTable<int, std::string>;
const ScreenRect orig{100, 100, 400, 300};
const ScreenRect set{0, 0, 1000, 700};
} // namespace

TEST(FillTable, RecordingAFill) {
    Table t;
    // The new frame is one point off the original, within the two-point tolerance.
    t.filled(1, orig, {101, 100, 400, 300}, "A", false);
    EXPECT_TRUE(t.isEmpty()); // nothing moved: nothing to put back
    // Full screen is recorded even with equal frames, because leaving it is still something to
    // undo.
    t.filled(1, orig, orig, "A", true);
    ASSERT_TRUE(t.entry(1));
    EXPECT_TRUE(t.entry(1)->fullScreen);
    t.filled(1, orig, set, "A", false);
    t.filled(1, orig, {101, 100, 400, 300}, "A", false);
    EXPECT_FALSE(t.entry(1)); // an earlier entry goes too

    t.filled(1, orig, set, "A", false);
    EXPECT_EQ(t.original(1, {2, 0, 1000, 700}), orig);
    // Three points from the set frame means the window was moved since, so its present frame
    // becomes the original to return to.
    EXPECT_EQ(t.original(1, {3, 0, 1000, 700}), (ScreenRect{3, 0, 1000, 700}));
    // A refill replaces the set frame alone; losing the original would leave nothing to put back.
    t.refilled(1, {0, 0, 800, 600});
    EXPECT_EQ(t.entry(1)->set, (ScreenRect{0, 0, 800, 600}));
    EXPECT_EQ(t.entry(1)->original, orig);
}

TEST(FillTable, Toggle) {
    Table t;
    using T = Table::Toggle;
    t.filled(1, orig, set, "A", false);
    t.filled(2, orig, set, "A", true);
    struct Case {
        int key;
        std::string owner;
        WindowNow now;
        T want;
    };
    // Being in full screen now decides first, even for key 9, which has no entry. Otherwise
    // putting back needs an entry of the same owner, not recorded as full screen, whose set frame
    // still matches. An unknown full-screen state does not prevent that, but a shift of 10 points
    // does.
    const Case cases[] = {
        {9, "A", {set, true}, T::leaveFullScreen},
        {9, "A", {set, false}, T::fill},
        {2, "A", {set, false}, T::fill},
        {1, "A", {set, false}, T::putBack},
        {1, "B", {set, false}, T::fill},
        {1, "A", {set, std::nullopt}, T::putBack},
        {1, "A", {ScreenRect{10, 0, 1000, 700}, false}, T::fill},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.toggle(c.key, c.owner, c.now), c.want) << c.key << " " << c.owner;
}

TEST(FillTable, UndoLeavesWhatTheUserChanged) {
    using U = Table::Undo;
    struct Case {
        bool fullScreen;
        WindowNow now;
        std::optional<U> want;
    };
    // A frame entry is undone while the window still stands as set and is not in full screen; a
    // full-screen entry, while the window is still in full screen. A missing frame counts as
    // changed.
    const Case cases[] = {
        {false, {set, false}, U{Table::UndoKind::frame, orig}},
        {false, {ScreenRect{10, 0, 1000, 700}, false}, std::nullopt},
        {false, {std::nullopt, false}, std::nullopt},
        {false, {set, true}, std::nullopt},
        {true, {set, true}, U{Table::UndoKind::leaveFullScreen, {}}},
        {true, {set, false}, std::nullopt},
    };
    for (const auto& c : cases) {
        Table t;
        t.filled(1, orig, set, "A", c.fullScreen);
        EXPECT_EQ(t.undo(1, c.now), c.want);
        // The entry is used up even when there was nothing to undo, so a second undo would find
        // none.
        EXPECT_TRUE(t.isEmpty());
    }
    Table t;
    EXPECT_EQ(t.undo(1, {set, false}), std::nullopt);
    t.filled(1, orig, set, "A", true);
    // A full-screen entry has no frame to put back, yet the call still removes it.
    EXPECT_EQ(t.putBack(1, set), std::nullopt);
    EXPECT_TRUE(t.isEmpty());
}

TEST(FillTable, RefillAroundADisplayChange) {
    Table t;
    t.filled(1, orig, set, "A", false);               // stands as set
    t.filled(2, orig, {0, 0, 500, 500}, "A", false);  // the user moved it
    t.filled(3, orig, set, "A", true);                // full screen
    t.filled(4, orig, set, "B", false);               // someone else's
    const auto now = [](const int& k) -> std::optional<ScreenRect> {
        return k == 2 ? ScreenRect{50, 50, 500, 500} : set;
    };
    // Has to run while the old frames can still be compared: the mark records which windows stood
    // as set before the display change moves them.
    t.displayWillChange("A", now);
    EXPECT_TRUE(t.entry(1)->refillDue);
    EXPECT_FALSE(t.entry(2)->refillDue);
    EXPECT_FALSE(t.entry(3)->refillDue);
    EXPECT_FALSE(t.entry(4)->refillDue);
    // Marked windows stand even when they moved since; those without a frame do not.
    const auto moved = [](const int& k) {
        return k == 1 ? WindowNow{ScreenRect{9, 9, 10, 10}, false} : WindowNow{std::nullopt, false};
    };
    EXPECT_EQ(t.standing("A", moved), std::vector<int>{1});
    EXPECT_EQ(t.fullScreenCount({1, 2, 3}), 1);
    // Window 1 is due by its mark alone, as no frame can be read here. Asking also clears the
    // marks, which the loop below confirms.
    EXPECT_EQ(t.dueForRefill("A", [](const int&) { return std::optional<ScreenRect>{}; }), std::vector<int>{1});
    for (const int k : t.windows("A"))
        EXPECT_FALSE(t.entry(k)->refillDue);
    // With the marks gone, the frame decides: 1 stands as set, 2 was moved, 3 is full screen and 4
    // has another owner.
    EXPECT_EQ(t.dueForRefill("A", now), std::vector<int>{1});
    // False gives the entries of owners other than A, true gives those of A as well.
    EXPECT_EQ(t.yielded("A", false), std::vector<int>{4});
    EXPECT_EQ(t.yielded("A", true), (std::vector<int>{1, 2, 3, 4}));
}

TEST(FillSessions, OnlyTheCurrentSessionFills) {
    FillSessions<std::string> s;
    s.began("A", 1);
    s.began("B", 2);
    // The result is not the permission to fill: A gets false and may still fill. Once B has taken
    // the display, A may not.
    EXPECT_FALSE(s.takesDisplay("A", 1));
    EXPECT_TRUE(s.mayFill("A", 1));
    EXPECT_TRUE(s.takesDisplay("B", 2));
    EXPECT_FALSE(s.mayFill("A", 1));
    EXPECT_TRUE(s.mayFill("B", 2));

    FillSessions<std::string> again;
    again.began("A", 1);
    again.began("A", 2);
    // A late end of session 1 must not stop session 2, which began under the same owner, so the
    // number has to match.
    EXPECT_FALSE(again.ended("A", 1));
    EXPECT_TRUE(again.mayFill("A", 2));
    EXPECT_TRUE(again.ended("A", 2));
    EXPECT_FALSE(again.mayFill("A", 2));

    FillSessions<std::string> quitting;
    quitting.began("A", 1);
    quitting.quit();
    EXPECT_FALSE(quitting.mayFill("A", 1));
}
