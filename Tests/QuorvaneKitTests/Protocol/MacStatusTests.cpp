/*
 * Checks the status figures a Mac reports and the record of when someone last used it locally.
 * sanitized() drops or corrects fields one by one, fitted() removes apps and then names until the
 * JSON is small enough, and padded() fills it up to an exact size. Reading JSON is lenient, so a
 * bad field is lost without losing the rest. The final tests pass in fixed times and clock
 * readings, so their results do not depend on when they run.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quorvane;

namespace {
// Measures the written JSON in bytes, the same measure that fitted() and padded() work to.
std::size_t size(const MacStatus& s) {
    return json::write(s.toJson()).size();
}
// Names differ only in the last letter, which starts over after 26, so longer lists contain
// repeats.
std::vector<std::string> names(std::size_t n, std::size_t length = 10) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(std::string(length - 1, 'a') + char('a' + i % 26));
    return out;
}
} // namespace

TEST(MacStatus, SanitizedKeepsFiguresInRange) {
    struct Case {
        const char* name;
        std::optional<double> in, out;
        // A pointer to the member lets one table and one loop cover several fields.
        std::optional<double> MacStatus::*field;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A slight excess such as 1.03 is pulled back to 1, but 1.06 is dropped as wrong. The range is
    // checked before rounding, which is why 3,199,999,999.6 may round up to the very limit that is
    // refused as input. 2.25 is exact in binary, so 2.3 truly shows a half rounding away from
    // zero.
    const Case cases[] = {
        {"busy clamps", 1.03, 1.0, &MacStatus::busy},
        {"busy too high", 1.06, std::nullopt, &MacStatus::busy},
        {"busy rounds", 0.12345, 0.123, &MacStatus::busy},
        {"busy negative", -0.0001, std::nullopt, &MacStatus::busy},
        {"busy nan", nan, std::nullopt, &MacStatus::busy},
        {"battery rounds", 0.456, 0.46, &MacStatus::battery},
        {"up at limit", 3'200'000'000.0, std::nullopt, &MacStatus::secondsUp},
        {"up rounds up", 3'199'999'999.6, 3'200'000'000.0, &MacStatus::secondsUp},
        {"idle infinite", INFINITY, std::nullopt, &MacStatus::secondsIdle},
        {"age halves away", 2.25, 2.3, &MacStatus::age},
        {"age at limit", 1'000'000.0, std::nullopt, &MacStatus::age},
    };
    for (const auto& c : cases) {
        MacStatus s;
        s.*c.field = c.in;
        EXPECT_EQ(s.sanitized().*c.field, c.out) << c.name;
    }
}

TEST(MacStatus, SanitizedDependentFields) {
    MacStatus s;
    // A total this small is refused, and the used figure goes with it because it means nothing
    // without a total.
    s.memoryTotal = 99'999'999;
    s.memoryUsed = 50;
    EXPECT_EQ(s.sanitized().memoryUsed, std::nullopt);
    EXPECT_EQ(s.sanitized().memoryTotal, std::nullopt);
    s.memoryTotal = 8e9;
    s.memoryUsed = 9e9;
    // Used memory above the total is lowered to the total.
    EXPECT_EQ(s.sanitized().memoryUsed, 8e9);

    MacStatus p;
    p.power = "charging";
    // The power state is kept only beside a battery level, and then only if it is a known word.
    EXPECT_EQ(p.sanitized().power, std::nullopt);
    p.battery = 0.5;
    EXPECT_EQ(p.sanitized().power, "charging");
    p.power = "mains";
    EXPECT_EQ(p.sanitized().power, std::nullopt);

    MacStatus m;
    m.memoryPressure = 3;
    m.inUseBy = " \t\n";
    m.inUseByAsker = true;
    m.hostVersion = "1.2\u200B.3 ";
    EXPECT_EQ(m.sanitized().memoryPressure, std::nullopt);
    EXPECT_EQ(m.sanitized().inUseBy, std::nullopt);
    // This flag qualifies inUseBy, so it goes when that name turns out to be blank.
    EXPECT_EQ(m.sanitized().inUseByAsker, std::nullopt);
    EXPECT_EQ(m.sanitized().hostVersion, "1.2.3");
}

TEST(MacStatus, SanitizedAppsAndCount) {
    MacStatus s;
    s.apps = names(31);
    s.apps->insert(s.apps->begin(), " \n");
    s.apps->push_back(std::string(50, 'x'));
    s.appCount = 12;
    auto clean = s.sanitized();
    ASSERT_TRUE(clean.apps);
    // The blank entry is removed before the list is cut to 30, so it does not use up a place.
    // Repeated names stay.
    EXPECT_EQ(*clean.apps, names(30));
    // The count can't be lower than the number of apps listed, so 12 is raised to 30.
    EXPECT_EQ(clean.appCount, 30);

    MacStatus n;
    n.appCount = -1;
    EXPECT_EQ(n.sanitized().appCount, std::nullopt);
    n.appCount = 200;
    EXPECT_EQ(n.sanitized().appCount, 200);
    n.apps = std::vector<std::string>{std::string(50, 'y')};
    n.appCount = 10001;
    EXPECT_EQ(n.sanitized().apps, std::vector<std::string>{std::string(40, 'y')});
    // 10001 is out of range and is replaced by the length of the list, while 200 without a list
    // was kept above.
    EXPECT_EQ(n.sanitized().appCount, 1);
}

TEST(MacStatus, FittedDropsAppsFromTheEndThenNames) {
    MacStatus s;
    s.busy = 0.5;
    s.apps = names(30, 40);
    auto fit = s.fitted(400);
    ASSERT_TRUE(fit);
    EXPECT_LE(size(*fit), 400u);
    ASSERT_FALSE(fit->apps->empty());
    EXPECT_TRUE(std::equal(fit->apps->begin(), fit->apps->end(), s.apps->begin()));
    // Putting the next app back must exceed the limit, which proves that no more apps were dropped
    // than necessary.
    fit->apps->push_back((*s.apps)[fit->apps->size()]);
    EXPECT_GT(size(*fit), 400u);

    MacStatus named;
    named.apps = names(2);
    named.inUseBy = std::string(60, 'n');
    named.inUseByAsker = false;
    named.hostVersion = "1.0";
    auto small = named.fitted(30);
    ASSERT_TRUE(small);
    // The list stays present but empty, while the names are removed altogether.
    EXPECT_EQ(small->apps, std::vector<std::string>{});
    EXPECT_EQ(small->inUseBy, std::nullopt);
    EXPECT_EQ(small->inUseByAsker, std::nullopt);
    EXPECT_EQ(small->hostVersion, std::nullopt);
    // No JSON object fits in 0 bytes, so there is no result.
    EXPECT_EQ(s.fitted(0), std::nullopt);
    EXPECT_EQ(s.fitted(100000), s);
}

TEST(MacStatus, PaddedReachesExactSizeWhenItFits) {
    MacStatus empty;
    auto padded = empty.padded(1200);
    EXPECT_EQ(size(padded), 1200u);
    // An object holding only an empty pad, {"pad":""}, takes 10 bytes, which leaves 1190 for the
    // filler.
    EXPECT_EQ(padded.pad->size(), 1190u);

    MacStatus s;
    s.busy = 0.25;
    s.apps = names(30, 30);
    // Beside other fields an empty pad costs 9 bytes with its comma, so a status fitted to 1191
    // can always be padded to 1200.
    auto fit = s.sanitized().fitted(1191);
    ASSERT_TRUE(fit);
    EXPECT_EQ(size(fit->padded(1200)), 1200u);
    EXPECT_EQ(size(fit->padded(1201)), 1201u);

    // 1,195 bytes cannot take the pad's wrapping within 1,200.
    MacStatus big;
    // Setting an empty version first makes size() include its key and quotes, so the next line can
    // work out the exact filler length.
    big.hostVersion = "";
    big.hostVersion = std::string(1195 - size(big), 'v');
    ASSERT_EQ(size(big), 1195u);
    EXPECT_EQ(big.padded(1200).pad, std::nullopt);
}

TEST(MacStatus, JsonUsesFieldKeysAndReadsLeniently) {
    MacStatus s;
    s.busy = 0.5;
    s.power = "plugged";
    s.apps = std::vector<std::string>{"Mail"};
    s.appCount = 3;
    s.displayAsleep = false;
    // Keys come out in alphabetical order and unset fields are omitted.
    EXPECT_EQ(json::writeText(s.toJson()),
              R"({"appCount":3,"apps":["Mail"],"busy":0.5,"displayAsleep":false,"power":"plugged"})");
    EXPECT_EQ(json::decode<MacStatus>(s.toJson()), s);

    // Each unusable field is dropped on its own. One number among the apps discards that whole
    // list, and a pad of spaces is not stored.
    auto read = MacStatus::fromJson(json::parse(
        R"({"busy":"high","memoryPressure":1.5,"apps":["a",2],"battery":0.5,"pad":"   ","inUseBy":null,"age":3})"));
    MacStatus expected;
    expected.battery = 0.5;
    expected.age = 3;
    EXPECT_EQ(read, expected);
    EXPECT_EQ(MacStatus::fromJson(json::parse("[1,2]")), MacStatus{});
}

TEST(MacStatus, Freshness) {
    const auto t0 = WallClock::time_point{} + std::chrono::hours(1000);
    using ms = std::chrono::milliseconds;
    MacStatus s;
    s.age = 50;
    // The reported age adds to the time since arrival: 50 + 10 = 60 seconds is still fresh, 60.5
    // is not.
    EXPECT_TRUE(s.isFresh(t0, t0 + ms(10'000)));
    EXPECT_FALSE(s.isFresh(t0, t0 + ms(10'500)));
    EXPECT_DOUBLE_EQ(s.secondsOld(t0, t0 + ms(10'500)), 60.5);
    MacStatus plain;
    // If the clock was set back, a reading from 4 seconds in the future is accepted but one from 6
    // seconds is not.
    EXPECT_TRUE(plain.isFresh(t0, t0 - ms(4'000)));
    EXPECT_FALSE(plain.isFresh(t0, t0 - ms(6'000)));
    EXPECT_TRUE(MacStatusSeen(plain, true, t0).isFresh(t0 + ms(60'000)));
    EXPECT_FALSE(MacStatusSeen(plain, true, t0).isFresh(t0 + ms(60'001)));
}

TEST(LocalUse, CountsOnlyInputMadeAtTheMac) {
    // One second in nanoseconds, the unit of the clock readings.
    constexpr std::uint64_t s = 1'000'000'000;
    LocalUse use;
    // The arguments are the idle seconds, the current time, the awake clock and the time of the
    // last posted remote event. A first reading has nothing to be compared with, and 30 idle
    // seconds are too few to set lastAt, although the awake clock is still stored.
    use.read(30, 1000 * s, 500 * s, std::nullopt);
    EXPECT_EQ(use.lastAt, std::nullopt);
    EXPECT_EQ(use.lastAwake, 500 * s);

    LocalUse first;
    first.read(300, 1000 * s, 500 * s, std::nullopt);
    // 1000 - 300 = 700 seconds. Asking about 600, which is before that, gives no idle time.
    EXPECT_EQ(first.lastAt, 700 * s);
    EXPECT_DOUBLE_EQ(*first.secondsIdle(1000 * s), 300);
    EXPECT_EQ(first.secondsIdle(600 * s), std::nullopt);

    // Awake clock advanced 5 s but idle is 10 s: the input came before the previous reading.
    first.read(10, 1005 * s, 505 * s, std::nullopt);
    EXPECT_EQ(first.lastAt, 700 * s);
    first.read(2, 1010 * s, 510 * s, std::nullopt);
    // The awake clock moved 5 seconds and idle is only 2, so the input is newer than the previous
    // reading: 1010 - 2 = 1008.
    EXPECT_EQ(first.lastAt, 1008 * s);

    // Input half a second after a posted remote event is the remote event.
    first.read(1, 1020 * s, 520 * s, 1018 * s + s / 2);
    EXPECT_EQ(first.lastAt, 1008 * s);

    for (double bad : {-1.0, std::nan(""), double(INFINITY)}) {
        LocalUse u = first;
        u.read(bad, 2000 * s, 900 * s, std::nullopt);
        // An impossible idle time leaves the whole record as it was, including the stored awake
        // clock.
        EXPECT_EQ(u, first);
    }
}
