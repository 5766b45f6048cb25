/*
 * Drives the rate controller one made-up second at a time and checks the bitrate, the reason text
 * and the parity share it arrives at. The tests feed single delays through observe() and whole
 * seconds through update(), then read the state back. The controller remembers windows, holds and
 * ceilings between updates, so within a test the order and spacing of the times matter as much as
 * the figures. The last two tests check the delay tracker, whose readings are the kind of delay
 * the controller is fed.
 */
#include "QuorvaneKit/Media/RateController.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

namespace {

RateController sessionController() {
    return RateController(RateController::sessionStart, RateController::sessionMin,
                          RateController::sessionMax);
}

// A second in which the encoder used its whole budget, nothing was lost and the delay sat at its minimum.
RateController::Second fullSecond(const RateController& c, std::int64_t expected = 100,
                                  std::int64_t lost = 0) {
    // The rates are read from the controller at the call, so a second has to be built anew after
    // each update; an older one would no longer match the current rate. The zero is a delay
    // reading in microseconds, not a missing one.
    return {expected, lost, c.encoderBitrate(), 0, c.bitrate()};
}

} // namespace

TEST(RateController, CeilingAndStartAreClampedToTheLimits) {
    auto c = sessionController();
    c.setCeiling(5'000'000);
    EXPECT_EQ(c.maxBitrate(), 5'000'000);
    EXPECT_EQ(c.bitrate(), 5'000'000);
    for (auto none :
         {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}, std::optional<std::int64_t>{-3}}) {
        c.setCeiling(none);
        EXPECT_EQ(c.maxBitrate(), 40'000'000);
        EXPECT_EQ(c.bitrate(), 5'000'000) << "lifting the ceiling does not raise the rate";
    }
    c.setCeiling(100'000'000);
    EXPECT_EQ(c.maxBitrate(), 40'000'000);
    c.setCeiling(10);
    EXPECT_EQ(c.maxBitrate(), 1'000'000);
    EXPECT_EQ(c.bitrate(), 1'000'000);

    c.setCeiling({});
    c.begin(90'000'000);
    EXPECT_EQ(c.bitrate(), 40'000'000);
    c.begin(5);
    EXPECT_EQ(c.bitrate(), 1'000'000);
}

// One row: the state before, a single second, and the decision expected from it. The second is
// filled in the order expected, lost, encoded bits, delay in microseconds, sent bits.
struct SecondCase {
    const char* name;
    RateController::Switches switches;
    std::optional<std::int32_t> observedFirst; // a lower delay seen between updates
    RateController::Second second;
    std::int64_t bitrate;
    std::string reason;
    std::int64_t fecPercent;
};

class RateControllerFirstSecond : public ::testing::TestWithParam<SecondCase> {};

TEST_P(RateControllerFirstSecond, Decides) {
    const auto& c = GetParam();
    auto rc = sessionController();
    rc.apply(c.switches);
    // Tests for presence, so an observed 0 counts. Without it the 30 ms of a congestion row would
    // itself be the lowest delay seen, leaving no standing delay.
    if (c.observedFirst) rc.observe(*c.observedFirst);
    rc.update(100, c.second);
    EXPECT_EQ(rc.bitrate(), c.bitrate);
    EXPECT_EQ(rc.reason(), c.reason);
    EXPECT_EQ(rc.fecPercent(), c.fecPercent);
}

// How some rows come out, in Mbit/s. Clean growth is 15 %, with light loss 5 %. A delay of 30 ms
// cuts 10 %, one of 60 ms 15 %. With 70 ms and 20 % loss, 8 sent means 6.4 arrived, and 75 % of
// that is 4.8. When 6 went out against a rate of 10, the cut goes to 95 % of those 6, or 5.7. A
// clean 9 allows 9 × 1.15 = 10.35, but a clean 6 allows only 6.9, which is below the rate, so the
// rate holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, RateControllerFirstSecond,
    ::testing::Values(
        SecondCase{"CleanGrows", {}, {}, {100, 0, 10'000'000, 0, 10'000'000}, 11'500'000, "clean", 0},
        SecondCase{"LightLossGrowsSlowlyAndBuysParity",
                   {},
                   {},
                   {1000, 50, 10'000'000, 0, 10'000'000},
                   10'500'000,
                   "5% loss but no delay: the link's own",
                   25},
        SecondCase{
            "TooFewDatagramsToJudge", {}, {}, {19, 19, 10'000'000, 0, 10'000'000}, 11'500'000, "clean", 80},
        SecondCase{"StandingDelayCuts",
                   {},
                   0,
                   {100, 0, 10'000'000, 30'000, 10'000'000},
                   9'000'000,
                   "congestion: 30 ms of standing delay",
                   0},
        // A queue built while less than the rate went out: the link takes about what got through.
        SecondCase{"DelayWhileSendingBelowTheRateCutsToWhatGotThrough",
                   {},
                   0,
                   {100, 0, 6'000'000, 30'000, 6'000'000},
                   5'700'000,
                   "congestion: 30 ms of standing delay",
                   0},
        SecondCase{"LongDelayCutsMore",
                   {},
                   0,
                   {100, 0, 10'000'000, 60'000, 10'000'000},
                   8'500'000,
                   "congestion: 60 ms of standing delay",
                   0},
        SecondCase{"DelayWithHeavyLossCutsToWhatArrived",
                   {},
                   0,
                   {100, 20, 10'000'000, 70'000, 8'000'000},
                   4'800'000,
                   "congestion: 70 ms of standing delay and 20% loss",
                   0},
        SecondCase{"HeavyLossCuts",
                   {},
                   {},
                   {100, 30, 10'000'000, 0, 10'000'000},
                   7'000'000,
                   "heavy loss (30%): sending less to see whether it answers",
                   80},
        SecondCase{"AppLimitedHolds", {}, {}, {100, 0, 4'999'999, 0, 5'000'000}, 10'000'000, "", 0},
        // What a screen that asks for less than the rate sends says nothing of the link above it.
        SecondCase{"GrowthIsAStepPastWhatWentOut",
                   {},
                   {},
                   {100, 0, 9'000'000, 0, 9'000'000},
                   10'350'000,
                   "clean, at what went out",
                   0},
        SecondCase{"NoGrowthWhileWellBelowTheRate",
                   {},
                   {},
                   {100, 0, 6'000'000, 0, 6'000'000},
                   10'000'000,
                   "clean, at what went out",
                   0},
        SecondCase{"NoDelayReadingIsNoStandingDelay",
                   {},
                   {},
                   {100, 0, 10'000'000, {}, 10'000'000},
                   11'500'000,
                   "clean",
                   0},
        SecondCase{"NoFECMeansNoParity",
                   {true, false},
                   {},
                   {1000, 50, 10'000'000, 0, 10'000'000},
                   10'500'000,
                   "5% loss but no delay: the link's own",
                   0},
        SecondCase{"OldRuleCutsOnAnyLoss",
                   {false, true},
                   {},
                   {1000, 1, 10'000'000, 0, 10'000'000},
                   7'000'000,
                   "loss (old rule)",
                   0},
        SecondCase{"OldRuleGrowsWhenClean",
                   {false, true},
                   {},
                   {1000, 0, 10'000'000, 0, 30'000'000},
                   11'500'000,
                   "clean",
                   0},
        SecondCase{"OldRuleHoldsWhenAppLimited", {false, true}, {}, {1000, 0, 0, 0, 0}, 10'000'000, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An overload answered at once was loss of our own making: the parity its heavy second bought ends with it,
// and the seconds after it buy none.
TEST(RateController, AnOverloadAnsweredTakesItsParityAway) {
    auto c = sessionController();
    c.update(100, {100, 30, 10'000'000, 0, 10'000'000});
    ASSERT_EQ(c.fecPercent(), 80);
    c.beginAgain(100.5, 3'000'000, 3'300'000);
    EXPECT_EQ(c.fecPercent(), 0);
    EXPECT_EQ(c.encoderBitrate(), 3'000'000);
    c.update(101, {100, 40, c.encoderBitrate(), 0, c.bitrate()});
    c.update(102, fullSecond(c));
    EXPECT_EQ(c.fecPercent(), 0);
    // Loss after the overload's own is the connection's, and buys parity again.
    c.update(103, fullSecond(c, 1000, 50));
    // Loss of 5 % buys 25 %, the same as in a fresh controller, so the 40 lost of 100 two seconds
    // earlier did not enter the repair window.
    EXPECT_EQ(c.fecPercent(), 25);
}

TEST(RateController, ParityFollowsTheRepairWindow) {
    for (auto [lost, percent] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 0}, {1, 0}, {2, 10}, {50, 25}, {100, 45}, {200, 80}, {1000, 80}}) {
        // A new controller for each row, so that no earlier loss sits in the repair window.
        auto c = sessionController();
        c.update(100, fullSecond(c, 1000, lost));
        EXPECT_EQ(c.fecPercent(), percent) << lost << " lost of 1000";
    }
}

TEST(RateController, EncoderGetsWhatParityLeaves) {
    auto c = sessionController();
    c.update(100, fullSecond(c, 1000, 50));
    ASSERT_EQ(c.fecPercent(), 25);
    // Parity is a share of the encoder's bits and not of the total, hence 125: of 10.5 Mbit/s the
    // encoder gets 8.4 and parity 2.1.
    EXPECT_EQ(c.encoderBitrate(), c.bitrate() * 100 / 125);
    c.apply({true, false});
    EXPECT_EQ(c.fecPercent(), 0);
    EXPECT_EQ(c.encoderBitrate(), c.bitrate());
}

TEST(RateController, LossWindowAndRepairWindowKeepTheirSpans) {
    auto c = sessionController();
    c.update(0, fullSecond(c, 19, 19));
    EXPECT_EQ(c.lossWindow().size(), 1u);
    EXPECT_DOUBLE_EQ(c.recentLoss(), 1.0);
    EXPECT_EQ(c.repairWindow().size(), 1u);
    c.update(1, fullSecond(c, 0, 0)); // expected nothing: enters neither window
    EXPECT_EQ(c.lossWindow().size(), 1u);
    // With the one at 0, twelve entries have gone in by second 12. Ten remain in each window, so
    // the total loss at 0 has left both and no longer buys parity.
    for (int t = 2; t <= 12; ++t)
        c.update(t, fullSecond(c, 100, 0));
    EXPECT_EQ(c.lossWindow().size(), 10u);
    EXPECT_DOUBLE_EQ(c.recentLoss(), 0.0);
    EXPECT_EQ(c.repairWindow().size(), 10u) << "entries ten or more seconds old are gone";
    EXPECT_EQ(c.fecPercent(), 0);
}

TEST(RateController, ABurstIsWaitedOut) {
    auto c = sessionController();
    c.update(100, {100, 0, 10'000'000, 0, 16'000'000});
    EXPECT_EQ(c.bitrate(), 10'000'000);
    ASSERT_TRUE(c.burstNote());
    EXPECT_EQ(*c.burstNote(),
              "a burst (16.0 Mbit sent in a second against a target of 10.0): waiting for it to pass");
    EXPECT_EQ(c.reason(), *c.burstNote());

    c.update(101, fullSecond(c));
    EXPECT_FALSE(c.burstNote());
    EXPECT_EQ(c.bitrate(), 10'000'000) << "no growth for two seconds";
    // Half the datagrams lost would otherwise mean a heavy cut. Two seconds after the burst it is
    // put down to the queue the burst left behind.
    c.update(102, fullSecond(c, 100, 50));
    EXPECT_EQ(c.reason(), "the last of the overflow");
    EXPECT_EQ(c.bitrate(), 10'000'000);
    EXPECT_TRUE(c.repairWindow().empty()) << "overflow loss does not size parity";

    // Another burst within ten seconds is judged like any other second.
    c.update(103, {100, 0, 10'000'000, 0, 16'000'000});
    EXPECT_FALSE(c.burstNote());
    EXPECT_EQ(c.bitrate(), 11'500'000);
}

TEST(RateController, HeavyLossThatDoesNotAnswerIsTakenAsTheConnectionsOwn) {
    auto c = sessionController();
    const std::int64_t onset = c.bitrate();
    // Two cuts of 30 % take the rate to 4.9 Mbit/s, under half of the 10 where it began. The test
    // for an answer is then 85 % of the first 30 %, or 25.5 %, and the 28 % of second 2 lies above
    // it.
    c.update(0, fullSecond(c, 100, 30));
    EXPECT_EQ(c.bitrate(), 7'000'000);
    c.update(1, fullSecond(c, 100, 30));
    EXPECT_EQ(c.bitrate(), 4'900'000);
    c.update(2, fullSecond(c, 100, 28)); // still at least 85 % of the first reading, at half the rate
    EXPECT_EQ(c.bitrate(), onset);
    EXPECT_EQ(c.reason(),
              "the loss (28%) did not answer to a lower bitrate: taken as this connection's own, and back to "
              "where it was");
    ASSERT_TRUE(c.ownLoss());
    EXPECT_DOUBLE_EQ(c.ownLoss()->until, 62);
    EXPECT_FALSE(c.heavySince());
    EXPECT_FALSE(c.ceiling());

    // Up to 1.5 × 28 % = 42 % no longer cuts; it refreshes the level instead.
    c.update(3, fullSecond(c, 100, 40));
    EXPECT_EQ(c.bitrate(), 10'500'000);
    ASSERT_TRUE(c.ownLoss());
    // The level moves 30 % of the way to the new reading: 0.12 + 0.196 = 0.316.
    EXPECT_NEAR(c.ownLoss()->level, 0.3 * 0.40 + 0.7 * 0.28, 1e-9);
    EXPECT_EQ(c.proven(), 10'000'000) << "own loss does not stop the rate from counting as proven";

    // Once it has lapsed, heavy loss cuts again.
    c.update(70, fullSecond(c, 100, 30));
    EXPECT_FALSE(c.ownLoss());
    EXPECT_EQ(c.bitrate(), 10'500'000 * 70 / 100);
}

TEST(RateController, HeavyLossThatAnswersKeepsCutting) {
    auto c = sessionController();
    c.update(0, fullSecond(c, 100, 30));
    c.update(1, fullSecond(c, 100, 30));
    c.update(2, fullSecond(c, 100, 20)); // well under 85 % of 30 %: the cut helped
    EXPECT_EQ(c.bitrate(), 3'430'000);
    EXPECT_FALSE(c.ownLoss());
    // A second without loss ends the episode, but the last cut is only one second old, so the rate
    // still holds.
    c.update(3, fullSecond(c, 100, 0));
    EXPECT_FALSE(c.heavySince());
    EXPECT_EQ(c.bitrate(), 3'430'000) << "no growth for two seconds after a cut";
}

TEST(RateController, GrowthSlowsNearWhereTroubleBegan) {
    auto c = sessionController();
    c.observe(0);
    // The cut is 10 %, and the ceiling remembers the 10 Mbit/s from before it, not the 9 after.
    // Growth is 3 % a second while the rate is near that mark.
    c.update(0, {100, 0, 10'000'000, 30'000, 10'000'000});
    ASSERT_EQ(c.bitrate(), 9'000'000);
    ASSERT_TRUE(c.ceiling());
    c.update(1, fullSecond(c));
    EXPECT_EQ(c.bitrate(), 9'000'000);
    c.update(2, fullSecond(c));
    EXPECT_EQ(c.bitrate(), 9'270'000);
    EXPECT_EQ(c.reason(), "clean, near where congestion began");
    double t = 3;
    // The updates at 2 to 8 give 9 Mbit/s × 1.03^7 = 11.07, past 11. The one at 9 drops the
    // ceiling and already grows by 15 %, to 12.7, leaving t at 10. The bound of 40 ends the loop
    // should the ceiling stay.
    while (c.ceiling() && t < 40) {
        c.update(t, fullSecond(c));
        t += 1;
    }
    // Seven seconds of 3 % take the rate past 110 % of the onset rate, which ends the slow growth.
    EXPECT_EQ(t, 10);
    EXPECT_EQ(c.reason(), "clean");
    EXPECT_GT(c.bitrate(), 11'000'000 * 115 / 100);
    const auto before = c.bitrate();
    c.update(t, fullSecond(c));
    EXPECT_EQ(c.bitrate(), before * 115 / 100);
    EXPECT_EQ(c.reason(), "clean");
}

// A start rate far above the link's: trouble that came with loss remembers what got through as where it
// began, so that the rate grows slowly near the link's own rate, not near the start's.
TEST(RateController, TroubleWithLossBeganWhereWhatGotThroughWas) {
    struct Case {
        RateController::Second second;
        std::int64_t ceiling;
        const char* what;
    };
    // What got through is what was sent less the share lost: 10 Mbit/s with 75 % lost leaves 2.5,
    // and 8 with half lost leaves 4.
    for (const auto& [second, ceiling, what] : {
             Case{{100, 75, 10'000'000, 100'000, 10'000'000}, 2'500'000, "a full queue and 75 % lost"},
             Case{{100, 50, 8'000'000, std::nullopt, 8'000'000}, 4'000'000, "half lost, no delay yet"},
             Case{{100, 0, 10'000'000, 30'000, 10'000'000}, 10'000'000, "delay without loss: the rate"},
         }) {
        auto c = sessionController();
        c.observe(0);
        c.update(0, second);
        ASSERT_TRUE(c.ceiling()) << what;
        EXPECT_EQ(c.ceiling()->rate, ceiling) << what;
    }
    auto c = sessionController();
    c.observe(0);
    c.update(0, {100, 75, 10'000'000, 100'000, 10'000'000});
    ASSERT_EQ(c.bitrate(), 1'875'000);
    // Second 1 falls in the hold after the cut. At second 2 the rate is 75 % of the 2.5 Mbit/s
    // ceiling, far enough below for a 15 % step; that makes it 2.16, or 86 %, which second 3
    // treats as near.
    c.update(1, fullSecond(c));
    c.update(2, fullSecond(c));
    EXPECT_EQ(c.reason(), "clean");
    c.update(3, fullSecond(c));
    EXPECT_EQ(c.reason(), "clean, near where congestion began") << "near 2.5 Mbit/s";
}

// A queue that has begun to build (a standing delay of 5 ms or more, short of congestion) says the link is
// near: the rate grows by 3 % a second instead of 15 %.
TEST(RateController, AQueueBeginningToBuildSlowsTheGrowth) {
    auto c = sessionController();
    c.observe(0);
    c.update(0, {100, 0, 10'000'000, 0, 10'000'000});
    ASSERT_EQ(c.bitrate(), 11'500'000);
    // 6 ms is over the 5 ms mark, so 11.5 Mbit/s × 1.03 = 11.845. The 1 ms of the next second is
    // under it, and the slow growth ends.
    c.update(1, {100, 0, 11'500'000, 6'000, 11'500'000});
    EXPECT_EQ(c.reason(), "clean, but a queue is building (6 ms)");
    EXPECT_EQ(c.bitrate(), 11'845'000);
    c.update(2, {100, 0, 11'845'000, 1'000, 11'845'000});
    EXPECT_EQ(c.reason(), "clean");
}

TEST(RateController, TheCeilingLapsesAfterThirtySeconds) {
    auto c = sessionController();
    c.observe(0);
    c.update(0, {100, 0, 10'000'000, 30'000, 10'000'000});
    // Second 31 is past both the ceiling's life and the hold after the cut, so 9 Mbit/s grows by
    // 15 % although it is still close to the 10 where congestion began.
    c.update(31, fullSecond(c));
    EXPECT_FALSE(c.ceiling());
    EXPECT_EQ(c.bitrate(), 9'000'000 * 115 / 100);
}

TEST(RateController, DelayThatDoesNotAnswerIsTakenAsTheConnectionsOwn) {
    auto c = sessionController();
    c.observe(0);
    double t = 0;
    // Seven updates, at 0 to 6, cut 10 % each. The sixth leaves 5.31 Mbit/s and the seventh 4.78,
    // the first value under half of 10. The bound of 20 ends the loop should the reason never
    // come.
    for (; t < 20 && !c.reason().starts_with("the delay"); t += 1)
        c.update(t, {100, 0, c.encoderBitrate(), 30'000, c.bitrate()});
    EXPECT_EQ(t, 7) << "five seconds into the episode, once the rate is at half";
    EXPECT_EQ(c.reason(),
              "the delay (30 ms) did not answer to a lower bitrate: taken as this connection's own");
    // The delay history shrinks to the present reading, which thereby becomes the baseline. Unlike
    // with own loss, the rate is not put back to where it was.
    EXPECT_EQ(c.delays().size(), 1u);
    EXPECT_FALSE(c.congestedSince());
    EXPECT_FALSE(c.ceiling());
    EXPECT_EQ(c.bitrate(), 4'782'969);

    // The same delay is now the baseline.
    c.update(t + 2, {100, 0, c.encoderBitrate(), 30'000, c.bitrate()});
    EXPECT_EQ(c.standingDelayMs(), 0);
    EXPECT_EQ(c.reason(), "clean");
}

TEST(RateController, ObservedDelaysFeedTheBaseline) {
    auto c = sessionController();
    c.observe(9'000);
    c.observe(4'000);
    // The lower of the two observed delays is the baseline: 10 − 4 = 6 ms. The update uses it up,
    // so the next interval starts with none.
    c.update(0, {100, 0, 10'000'000, 10'000, 10'000'000});
    EXPECT_DOUBLE_EQ(c.standingDelayMs(), 6.0);
    EXPECT_FALSE(c.leastSinceUpdate());
    // Without a reading, what was observed waits for the next one.
    c.observe(1'000);
    c.update(1, {100, 0, c.encoderBitrate(), {}, c.bitrate()});
    EXPECT_EQ(c.leastSinceUpdate(), 1'000);
    // Samples older than 30 s leave the baseline.
    c.update(40, {100, 0, c.encoderBitrate(), 5'000, c.bitrate()});
    EXPECT_DOUBLE_EQ(c.standingDelayMs(), 4.0);
    c.update(80, {100, 0, c.encoderBitrate(), 5'000, c.bitrate()});
    EXPECT_DOUBLE_EQ(c.standingDelayMs(), 0.0);
}

TEST(DelayTracker, ReportsTheLowestRelativeDelayOfTheLastHalfSecond) {
    DelayTracker tracker;
    EXPECT_FALSE(tracker.recentMinimum(0));
    // The raw differences are 4000, 4500 and 4200 µs. The first becomes the origin, so 0, 500 and
    // 200 are kept, and a fixed offset between the two clocks cancels out.
    tracker.add(1000, 5000);
    tracker.add(2000, 6500);
    tracker.add(3000, 7200);
    std::vector<std::int64_t> delays;
    for (const auto& e : tracker.recent())
        delays.push_back(e.delay);
    EXPECT_EQ(delays, (std::vector<std::int64_t>{0, 500, 200}));
    EXPECT_EQ(tracker.recentMinimum(7200), 0);
    // The entry that arrived at 5000 is now 500,001 µs old, just outside the window, and 200 is
    // the lower of the two left. At 507,201 the last one is equally old.
    EXPECT_EQ(tracker.recentMinimum(505'001), 200);
    EXPECT_EQ(tracker.recentMinimum(507'201), std::nullopt);
}

TEST(DelayTracker, KeepsFutureEntriesClampsAndHoldsFourHundred) {
    DelayTracker tracker;
    tracker.add(0, 5'000'000'000);
    // Relative to the origin this is 1 − 5,000,000,000, which does not fit in 32 bits, so it is
    // held at the lowest value that does.
    tracker.add(5'000'000'000, 5'000'000'001); // raw 1, far below the first
    EXPECT_EQ(tracker.recentMinimum(5'000'000'001), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(tracker.recentMinimum(0), std::numeric_limits<std::int32_t>::min()) << "entries after now stay";

    DelayTracker full;
    for (std::uint64_t i = 0; i < 401; ++i)
        full.add(i, 1000 + 2 * i);
    EXPECT_EQ(full.recent().size(), 400u);
    // The entry for i = 0, which arrived at 1000, made room for the 401st. The origin keeps that
    // entry's raw delay, so delays before and after the drop stay comparable.
    EXPECT_EQ(full.recent().front().at, 1002u);
    EXPECT_EQ(full.origin(), 1000);
}
