/*
 * Checks how single seconds of link measurements are judged and how runs of bad ones become
 * events. The static strain() turns one second, a queue length and a starting flag into a reason
 * or nothing; update() derives those inputs from its own state and adds the verdict to a history
 * that can speak or clear. Driver supplies the clock, so tests let time pass by moving `now`.
 * Baseline, history and spell live in one LinkStrain, so the steps inside a test build on each
 * other and cannot be reordered.
 */
#include "QuorvaneKit/Media/LinkStrain.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using Event = LinkStrain::Event;

namespace {

// The starting point that yields no reason: enough datagrams for a loss to be believed, and no
// loss, delay or target set. Cases change a few fields, so a reason can be traced to them.
LinkStrain::Second fine() {
    LinkStrain::Second s;
    s.active = true;
    s.datagrams = 100;
    return s;
}

// A freeze makes a second strained without help from queue, loss or target.
LinkStrain::Second frozen(std::int64_t freezes = 1) {
    auto s = fine();
    s.freezes = freezes;
    return s;
}

// Feeds one second per call on its own clock.
struct Driver {
    LinkStrain strain;
    double now = 1000;

    // The clock moves before the update, so the first second is judged at 1001, and a test that
    // adds to `now` gets one second more than it added.
    std::optional<Event> step(const LinkStrain::Second& s) {
        now += 1;
        return strain.update(now, s);
    }
    // Runs `count` seconds; returns the events with the index of the second that gave them.
    std::vector<std::pair<int, Event>> run(int count, const LinkStrain::Second& s) {
        std::vector<std::pair<int, Event>> events;
        // Counts from 1 in each call, so {15, clear} means the fifteenth second of this run.
        for (int i = 1; i <= count; ++i)
            if (auto e = step(s)) events.push_back({i, *e});
        return events;
    }
};

} // namespace

TEST(LinkStrain, ReasonsOfOneSecond) {
    struct Case {
        const char* name;
        LinkStrain::Second second;
        double queueMs;
        bool starting;
        std::optional<std::string> reason;
    };
    auto with = [](auto change) {
        auto s = fine();
        change(s);
        return s;
    };
    // The limits are strict: 100 ms of queue and 15% loss pass, 101 and 16 do not. Loss is
    // believed from 20 datagrams on, and the queue is named before the loss when both apply.
    const Case cases[] = {
        {"fine", fine(), 0, false, std::nullopt},
        {"queue", fine(), 150, false, "150 ms of queue"},
        {"queue at the limit", fine(), 100, false, std::nullopt},
        {"queue wins over loss", with([](auto& s) { s.lossPercent = 40; }), 101, false, "101 ms of queue"},
        {"loss", with([](auto& s) {
             s.lossPercent = 16;
             s.datagrams = 20;
         }),
         0, false, "16% loss"},
        {"loss on too few", with([](auto& s) {
             s.lossPercent = 16;
             s.datagrams = 19;
         }),
         0, false, std::nullopt},
        {"loss at the limit", with([](auto& s) { s.lossPercent = 15; }), 0, false, std::nullopt},
        {"one freeze", frozen(1), 0, false, "a freeze"},
        {"freezes", frozen(3), 0, false, "3 freezes"},
        {"starved, no limit", with([](auto& s) {
             // Exactly half of the target arrived, which still counts as using it; one bit less,
             // as in a later case, does not. With no limit set, 40 Mbps is taken as allowed.
             s.targetBitrate = 1'500'000;
             s.receivedBits = 750'000;
         }),
         0, false, "1.5 Mbps for the picture where 40 are allowed"},
        {"starved while starting", with([](auto& s) {
             // The same numbers as in the case before: the starting flag alone takes the reason
             // away.
             s.targetBitrate = 1'500'000;
             s.receivedBits = 750'000;
         }),
         0, true, std::nullopt},
        {"picture not using its budget", with([](auto& s) {
             s.targetBitrate = 1'500'000;
             s.receivedBits = 749'999;
         }),
         0, false, std::nullopt},
        {"limit 2.5 Mbps halves to 1.25", with([](auto& s) {
             // 1.2 is below half the limit, and 600'000 received bits are just half of the target.
             s.targetBitrate = 1'200'000;
             s.allowed = 2'500'000;
             s.receivedBits = 600'000;
         }),
         0, false, "1.2 Mbps for the picture where 2 are allowed"},
        {"limit 2.5 Mbps: 1.5 is not below half", with([](auto& s) {
             // More than half of the target arrived, so it is the target's size, 1.5 against 1.25,
             // that decides.
             s.targetBitrate = 1'500'000;
             s.allowed = 2'500'000;
             s.receivedBits = 900'000;
         }),
         0, false, std::nullopt},
        {"limit 5 Mbps: 2 Mbps is the line", with([](auto& s) {
             // Half of 5 would be 2.5 Mbps, yet the line sits at 2. The target is one bit per
             // second under it, and the text rounds it up to 2.0.
             s.targetBitrate = 1'999'999;
             s.allowed = 5'000'000;
             s.receivedBits = 1'000'000;
         }),
         0, false, "2.0 Mbps for the picture where 5 are allowed"},
        {"no target", with([](auto& s) { s.receivedBits = 1'000'000; }), 0, false, std::nullopt},
        {"zero target", with([](auto& s) { s.targetBitrate = 0; }), 0, false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkStrain::strain(c.second, c.queueMs, c.starting), c.reason) << c.name;
}

TEST(LinkStrain, SpeaksOnTheSeventhStrainedSecondAndClearsAfterFifteenFine) {
    Driver d;
    // The seventh second has four freezes and the earlier ones have one or two, so the reason
    // checked afterwards must come from the second that spoke.
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(d.step(frozen(i == 6 ? 2 : 1)), std::nullopt);
    EXPECT_EQ(d.step(frozen(4)), Event::speak);
    EXPECT_EQ(d.strain.lastReason, "4 freezes");
    EXPECT_TRUE(d.run(5, frozen()).empty()); // in the spell strain changes nothing

    EXPECT_TRUE(d.run(14, fine()).empty());
    EXPECT_EQ(d.step(frozen()), std::nullopt); // restarts the count
    auto events = d.run(15, fine());
    EXPECT_EQ(events, (std::vector<std::pair<int, Event>>{{15, Event::clear}}));
    EXPECT_FALSE(d.strain.inSpell);
}

TEST(LinkStrain, SevenOfTheLastTenWithinTwentySeconds) {
    // Starting with a strained second, any ten in a row hold five strained ones, two short of the
    // seven needed.
    Driver d;
    // Alternating seconds never reach seven of the last ten.
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(d.step(i % 2 ? fine() : frozen()), std::nullopt);
    // Strained seconds spread over more than twenty seconds age out before they count.
    Driver slow;
    // step() adds its own second, so samples lie 4 s apart: seven of them span 24 s and cannot
    // share a window of 20.
    for (int i = 0; i < 10; ++i) {
        slow.now += 3;
        EXPECT_EQ(slow.step(frozen()), std::nullopt);
    }
}

TEST(LinkStrain, QuietPeriodBetweenSpells) {
    // From a start at 1000 the first speak falls at 1007 and the silent spell begins at 1029, 22 s
    // later. The last run ends at 1351, 344 s after that speak.
    Driver d;
    EXPECT_EQ(d.run(7, frozen()).size(), 1u);
    EXPECT_EQ(d.run(15, fine()).back().second, Event::clear);
    // Within 300 s of the last speak the spell begins silently...
    EXPECT_TRUE(d.run(7, frozen()).empty());
    EXPECT_TRUE(d.strain.inSpell);
    // A silent spell still ends with a clear, so a clear can come without a speak of its own.
    EXPECT_EQ(d.run(15, fine()).back().second, Event::clear);
    // ...after that it speaks again.
    d.now += 300;
    EXPECT_EQ(d.run(7, frozen()), (std::vector<std::pair<int, Event>>{{7, Event::speak}}));
}

TEST(LinkStrain, InactiveSecondsOnlyFeedTheBaselineAndTarget) {
    Driver d;
    auto idle = fine();
    idle.active = false;
    idle.delayMicros = 10'000;
    idle.targetBitrate = 5'000'000;
    d.run(6, frozen());
    auto before = d.strain;
    EXPECT_EQ(d.step(idle), std::nullopt);
    EXPECT_EQ(d.strain.verdicts, before.verdicts);
    // frozen() carries no delay, so the single entry is the idle second's.
    EXPECT_EQ(d.strain.delays.size(), 1u);
    EXPECT_EQ(d.strain.lastTarget, 5'000'000);
    EXPECT_EQ(d.step(frozen()), Event::speak); // the run of strain was not broken

    // In a spell, inactive seconds neither count as fine nor break the fine run.
    d.run(10, fine());
    d.run(5, idle);
    EXPECT_EQ(d.strain.fineInARow, 10);
    EXPECT_EQ(d.run(5, fine()).back(), (std::pair<int, Event>{5, Event::clear}));
}

TEST(LinkStrain, QueueAgainstTheThirtySecondMinimum) {
    Driver d;
    auto at = [](std::int32_t delay) {
        auto s = fine();
        s.delayMicros = delay;
        return s;
    };
    // The minimum includes the reading being judged, so a first reading has no queue. The next one
    // lies 170 - 20 = 150 ms above it.
    d.step(at(20'000));
    d.step(at(170'000));
    EXPECT_DOUBLE_EQ(d.strain.queueMs, 150);
    // One strained second sets the reason; no event or spell is needed.
    EXPECT_EQ(d.strain.lastReason, "150 ms of queue");
    d.step(fine()); // no reading: no queue this second
    EXPECT_EQ(d.strain.queueMs, 0);
    d.now += 30; // the low sample is now older than 30 s and leaves the baseline
    // Both earlier readings are gone, at 33 and 32 s old, so this one is its own minimum.
    d.step(at(170'000));
    EXPECT_DOUBLE_EQ(d.strain.queueMs, 0);
    d.step(at(-30'000)); // relative delays can be negative
    d.step(at(70'000));
    EXPECT_DOUBLE_EQ(d.strain.queueMs, 100);
}

TEST(LinkStrain, StarvationCountsOnlyAfterTheTargetCameDown) {
    Driver d;
    // Received equals target, so the budget is in full use and the size of the target decides.
    auto starved = [](std::int64_t target) {
        auto s = fine();
        s.targetBitrate = target;
        s.receivedBits = target;
        return s;
    };
    EXPECT_TRUE(d.run(10, starved(1'500'000)).empty()); // ramping up: small but not strain
    // The second that lowers the target is itself strained: with the six that follow it makes the
    // seven that speak.
    d.step(starved(1'400'000));
    EXPECT_TRUE(d.strain.targetCameDown);
    EXPECT_EQ(d.run(6, starved(1'400'000)).size(), 1u);
    EXPECT_EQ(d.strain.lastReason, "1.4 Mbps for the picture where 40 are allowed");

    // A new connection ramps up afresh but keeps the spell; only fine seconds end it.
    d.strain.newConnection();
    EXPECT_FALSE(d.strain.targetCameDown);
    // If the old target were kept, a lower first target on the new connection would count as
    // coming down at once.
    EXPECT_FALSE(d.strain.lastTarget);
    EXPECT_TRUE(d.strain.inSpell);
    // The same 1.4 Mbps that was strain a moment ago is fine now, because the connection is
    // starting again.
    auto events = d.run(15, starved(1'400'000));
    EXPECT_EQ(events, (std::vector<std::pair<int, Event>>{{15, Event::clear}}));
}
