/*
 * Pins the rules for pairing by cable or by number: whether a connection is let in, whether the
 * device keeps the pairing, when a cable is announced and how long a refusal lasts. The decisions
 * are asked as functions of flags or text; Refusals holds state and gets the time from its caller.
 */
#include "QuorvaneKit/Pairing/CablePairing.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::CablePairing;

TEST(CablePairing, Admission) {
    // Bits 0, 1 and 2 stand for cable, panel and locked. Cable beats panel, so 3 gives byCable.
    // The lock matters over cable alone: 5 hangs up, while 6 still gives byNumber.
    for (int bits = 0; bits < 8; ++bits) {
        const bool cable = bits & 1, panel = bits & 2, locked = bits & 4;
        EXPECT_EQ(admit(cable, panel, true, locked), Admission::hangUp);
        Admission expected = cable ? (locked ? Admission::hangUp : Admission::byCable)
                                   : (panel ? Admission::byNumber : Admission::hangUp);
        EXPECT_EQ(admit(cable, panel, false, locked), expected) << bits;
    }
}

TEST(CablePairing, AnswersAndDeviceDecision) {
    EXPECT_TRUE(allowCounts(false, false));
    EXPECT_FALSE(allowCounts(true, false));
    EXPECT_FALSE(allowCounts(false, true));
    struct Case {
        bool overCable, confirmed, allowed, held, keeps;
    };
    // Without allowed nothing is kept. With it, a cable needs held and the other way needs
    // confirmed; neither replaces the other, as rows two and four show.
    const Case cases[] = {
        {true, false, true, true, true},  {true, true, true, false, false},
        {false, true, true, false, true}, {false, false, true, true, false},
        {true, true, false, true, false}, {false, true, false, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deviceKeeps(c.overCable, c.confirmed, c.allowed, c.held), c.keeps);
}

TEST(CablePairing, OnlyExactlyOneAnnounces) {
    EXPECT_TRUE(announced({{"cable", "1"}}));
    for (const char* v : {"01", "", "yes", "1 "})
        EXPECT_FALSE(announced({{"cable", v}})) << v;
    EXPECT_FALSE(announced({{"pair", "1"}}));
    EXPECT_TRUE(offered(true, true));
    EXPECT_FALSE(offered(false, true));
}

TEST(CablePairing, RefusalsLastTwoMinutes) {
    const Bytes first(32, 1), second(32, 2);
    // Times are in microseconds, so two minutes are 120'000'000. The end is exclusive: one
    // microsecond earlier is still refused.
    const std::uint64_t t = 5'000'000;
    Refusals refusals;
    EXPECT_FALSE(refusals.isRefused(first, t));
    refusals.refuse(first, t);
    EXPECT_TRUE(refusals.isRefused(first, t + 119'999'999));
    EXPECT_FALSE(refusals.isRefused(first, t + 120'000'000));
    EXPECT_FALSE(refusals.isRefused(second, t));
    refusals.refuse(second, t + 120'000'000);
    // The first refusal ran out at exactly this time, so a single entry shows that expired ones do
    // not pile up.
    EXPECT_EQ(refusals.until.size(), 1u);
    EXPECT_TRUE(refusals.isRefused(second, t + 120'000'001));
}
