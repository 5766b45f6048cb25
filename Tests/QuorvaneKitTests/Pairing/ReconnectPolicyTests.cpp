/*
 * Checks how long to wait before each reconnect attempt and when to stop. A run holds an attempt
 * number and a start time; delay() turns attempt, elapsed time and limit into a pause or nothing,
 * and run() decides whether the next loss continues that run.
 */
#include "QuorvaneKit/Pairing/ReconnectPolicy.hpp"

#include <gtest/gtest.h>

#include <limits>

using quorvane::ReconnectPolicy;

TEST(ReconnectPolicy, PausesGrowWithTheAttemptAndEndWithTheRun) {
    struct Case {
        int attempt;
        double elapsed;
        double within;
        std::optional<double> pause;
    };
    const double forever = std::numeric_limits<double>::infinity();
    // Pauses climb 0.3, 1, 2, 3, 5 and stay at 5; attempts below 1 get none. Only the elapsed time
    // is held against the limit: 179.9 of 180 still grants a pause of 1, exactly 180 does not.
    const Case cases[] = {
        {1, 0.1, 180, 0.3}, {2, 0.1, 180, 1},  {3, 0.1, 180, 2},  {4, 0.1, 180, 3},        {5, 0.1, 180, 5},
        {6, 0.1, 180, 5},   {40, 0.1, 180, 5}, {0, 0.1, 180, {}}, {-3, 0.1, 180, {}},      {2, 179.9, 180, 1},
        {2, 180, 180, {}},  {2, 59.9, 60, 1},  {2, 60, 60, {}},   {1000, 1e6, forever, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReconnectPolicy::delay(c.attempt, c.elapsed, c.within), c.pause)
            << "attempt " << c.attempt << " elapsed " << c.elapsed << " within " << c.within;
}

TEST(ReconnectPolicy, ASessionWithoutMediaCarriesTheRunOn) {
    const auto start = ReconnectPolicy::Clock::now();
    const ReconnectPolicy::Run run(3, start);
    // Answered but never a picture: the next loss numbers on, and the run's clock keeps counting.
    const auto carried = ReconnectPolicy::run(run, false);
    ASSERT_TRUE(carried);
    EXPECT_EQ(*carried, run);
    const double elapsed = 179.0;
    // The run carried attempt 3, so the next is 4, whose pause is 3.
    EXPECT_EQ(ReconnectPolicy::delay(carried->attempt + 1, elapsed, ReconnectPolicy::giveUpAfter), 3.0);

    // A session that worked starts the next loss afresh.
    EXPECT_FALSE(ReconnectPolicy::run(run, true));
    EXPECT_FALSE(ReconnectPolicy::run(std::nullopt, false));
}
