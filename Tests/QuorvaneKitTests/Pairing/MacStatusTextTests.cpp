/*
 * Checks how raw status readings become short English phrases, and how those phrases are put
 * together. The first test runs single formatters at their rounding and cut-off points. The next
 * two feed a whole MacStatus through the card, which splits it into figures and notes, and through
 * the spoken summary, which joins sentences. Both take the age of the status as well, and add it
 * to the idle time before judging whether someone is present.
 */
#include "QuorvaneKit/Pairing/MacStatusText.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvane;
using T = MacStatusText;

namespace {
const std::optional<std::string> none;
}

TEST(MacStatusText, Figures) {
    struct Case {
        // An empty optional means the phrase is left out altogether, which differs from showing a
        // zero or an empty text.
        std::optional<std::string> got, expected;
    };
    // Fractions are rounded and capped: 0.005 becomes 1% and 1.2 becomes 100%, while negative or
    // NaN input gives nothing. Memory is divided by 1073741824, so 8,053,063,680 reads 7.5, and
    // use above the total is cut to the total. Durations round down to their largest unit: 90000
    // seconds is 25 hours, shown as 1 day. Presence and last use share a limit of 120 seconds, so
    // one of them speaks at a time. With 5 apps and 3 names, 5 - 3 gives "and 2 more".
    const Case cases[] = {
        {T::busy(0.004), "under 1% busy"},
        {T::busy(0.005), "1% busy"},
        {T::busy(1.2), "100% busy"},
        {T::busy(-0.1), none},
        {T::busy(NAN), none},
        {T::memory(8'053'063'680.0, 17'179'869'184.0), "7.5 of 16 GB"},
        {T::memory(20e9, 17'179'869'184.0), "16 of 16 GB"},
        {T::memory(1e9, 0.0), none},
        {T::memory(0.04 * 1073741824, 150.0 * 1073741824), "0 of 150 GB"},
        {T::battery(0.2, std::string("charging")), "Battery 20%, charging"},
        {T::battery(0.5, std::string("plugged")), "Battery 50%, plugged in"},
        {T::battery(0.5, none), "Battery 50%"},
        {T::up(59.9), "Up under a minute"},
        {T::up(3599), "Up 59 minutes"},
        {T::up(3600), "Up 1 hour"},
        {T::up(90000), "Up 1 day"},
        {T::up(60), "Up 1 minute"},
        {T::lastUsed(119), none},
        {T::lastUsed(120), "Last used 2 minutes ago"},
        {T::lastUsed(7200), "Last used 2 hours ago"},
        {T::presence(119), "Someone is at the computer"},
        {T::presence(119, std::string("mac")), "Someone is at the computer"},
        {T::presence(119, std::string("pc")), "Someone is at the computer"},
        {T::presence(119, std::string("linux")), "Someone is at the computer"},
        {T::presence(120, std::string("pc")), none},
        {T::presence(120), none},
        {T::display(true), "Display asleep"},
        {T::display(false), "Display on"},
        {T::apps(0), "No apps open"},
        {T::apps(1), "1 app open"},
        {T::apps(4), "4 apps open"},
        {T::apps(-1), none},
        {T::version(std::string("2.1")), "Quorvane Host 2.1"},
        {T::memoryNote(2), "Memory is running out"},
        {T::memoryNote(3), none},
        {T::appsWithheld(true, std::nullopt, 5), "Their names are not shown while the computer is locked."},
        {T::appsWithheld(true, std::nullopt, 5, std::string("pc")),
         "Their names are not shown while the computer is locked."},
        {T::appsWithheld(false, std::nullopt, 5), none},
        {T::appsWithheld(true, std::vector<std::string>{"a", "b", "c"}, 5), "and 2 more"},
        {T::appsWithheld(true, std::vector<std::string>{"a", "b", "c"}, 3), none},
        {T::asOf(4.9), "As of just now"},
        {T::asOf(5), "As of 5 seconds ago"},
        {T::asOf(61), "As of 1 minute ago"},
        {T::asOf(-3), "As of just now"},
    };
    // The rows have no names, so the index in the failure text is what identifies the broken one.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
    // The limit is inclusive at 0.2, and charging suppresses the warning. An unknown power state
    // does not suppress it, as the reading of 0.1 shows.
    EXPECT_FALSE(T::batteryLow(0.2, std::string("charging")));
    EXPECT_TRUE(T::batteryLow(0.2, std::string("battery")));
    EXPECT_TRUE(T::batteryLow(0.1, none));
    EXPECT_FALSE(T::batteryLow(0.21, none));
    EXPECT_EQ(T::inUse(none, std::nullopt), "Nobody is connected");
    EXPECT_EQ(T::inUse(std::string("iPad"), true), "This device is connected");
}

TEST(MacStatusText, Card) {
    MacStatus only;
    only.inUseBy = "iPad";
    only.inUseByAsker = false;
    EXPECT_EQ(T::card(only, 0), (T::Card{{}, {{"iPad is connected", false}}}));
    // The card is the home screen's, shown while this viewer has no session: this device's key connected
    // there is another Quorvane of it, not this one.
    only.inUseByAsker = true;
    EXPECT_EQ(T::card(only, 0), (T::Card{{}, {{"Another Quorvane of this device is connected", false}}}));

    MacStatus full;
    full.busy = 0.37;
    full.memoryUsed = 8'053'063'680.0;
    full.memoryTotal = 17'179'869'184.0;
    full.memoryPressure = 2;
    full.battery = 0.1;
    full.secondsIdle = 100;
    // The status is 30 seconds old, so 100 idle seconds count as 130. That passes the 120 second
    // limit and rounds down to 2 minutes.
    auto card = T::card(full, 30);
    EXPECT_EQ(card.figures, (std::vector<std::string>{"37% busy", "7.5 of 16 GB", "Battery 10%",
                                                      "Last used 2 minutes ago"}));
    // The flag in a note marks a warning; presence and connection notes carry false.
    EXPECT_EQ(card.notes, (std::vector<T::Note>{{"Memory is running out", true}, {"Battery low", true}}));
    // With an age of 10 the idle time is 110, still under 120, so the last-used figure gives way
    // to a presence note placed ahead of the warnings.
    EXPECT_EQ(T::card(full, 10).notes.front(), (T::Note{"Someone is at the computer", false}));
    EXPECT_EQ(T::card(full, 10, std::string("pc")).notes.front(),
              (T::Note{"Someone is at the computer", false}));
    // A status with nothing set yields no note about connections either, unlike the spoken form,
    // which says that nobody is connected.
    EXPECT_TRUE(T::card(MacStatus{}, 0).isEmpty());
}

TEST(MacStatusText, Spoken) {
    EXPECT_EQ(T::spoken("Studio", true, false, std::nullopt, false, 0),
              "Studio is reachable and not locked. Its Quorvane Host does not say how it is doing.");
    // The fifth argument separates a computer that is present without its host program from one
    // that cannot be found at all.
    EXPECT_EQ(T::spoken("Studio", false, false, std::nullopt, true, 0),
              "Studio is not reachable: it is there, but Quorvane Host is not running on it.");
    EXPECT_EQ(T::spoken("Studio", false, false, std::nullopt, false, 0), "Studio is not reachable.");
    MacStatus s;
    s.busy = 0.37;
    // Pressure 1 is worded as tight; the card test uses 2 for running out.
    s.memoryPressure = 1;
    s.battery = 0.15;
    s.power = "battery";
    s.secondsIdle = 3600;
    EXPECT_EQ(T::spoken("Studio", true, true, s, false, 0),
              "Studio is reachable and locked. It is 37% busy. Memory is tight. Battery 15%, low. Nobody is "
              "connected. It was last used 1 hour ago.");
    // 10 idle seconds plus an age of 5 is 15, so presence replaces the last-used sentence.
    s.secondsIdle = 10;
    EXPECT_NE(T::spoken("Studio", true, true, s, false, 5).find("Someone is at it."), std::string::npos);
}
