/*
 * Pins the rules that turn host state into what the home screen shows: words, tones, button
 * states, text sizes and card layouts. They are called as plain functions with their inputs passed
 * in, the current time included, so results depend on neither a clock nor a window. Many
 * expectations sit just on either side of a limit, so moving a threshold breaks a test. Some
 * sentences are compared with what HostReach returns instead of being copied, so they follow its
 * wording.
 */
#include "Client/Core/NetworkInfo.hpp"
#include "Client/Home/HomeRules.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client::home;

namespace {

// Builds a time point from seconds after the clock's epoch. The cast is needed because a duration
// in fractional seconds does not convert implicitly to a clock that counts whole ticks.
WallClock::time_point at(double seconds) {
    return WallClock::time_point{} +
           std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

// The inputs rank in this order: nearby gives good even with no network and "no answer", then a
// missing network mutes even a reachable status, and only then does the text decide. The
// not-running line warns only as the whole text; with "it is " in front it falls through to muted,
// as a missing status does.
TEST(HomeRules, StatusToneAcrossHostStates) {
    const std::string notRunning(HostReach::hostNotRunning);
    struct Case {
        bool nearby;
        bool noNetwork;
        std::optional<std::string> status;
        Tone tone;
    } cases[] = {
        {true, true, "no answer", Tone::good},
        {true, false, "no answer", Tone::good},
        {false, true, "reachable over this network, 18 ms", Tone::muted},
        {false, false, "reachable over Tailscale, 92 ms", Tone::good},
        {false, false, "no answer: it may be off, asleep or shut", Tone::warn},
        {false, false, notRunning, Tone::warn},
        {false, false, "it is " + notRunning, Tone::muted},
        {false, false, std::nullopt, Tone::muted},
    };
    // A failing row is named by its status text, with "-" standing for no status.
    for (const auto& c : cases)
        EXPECT_EQ(statusTone(c.nearby, c.noNetwork, c.status), c.tone) << c.status.value_or("-");
}

TEST(HomeRules, CardStatusSpeaksTheOwnerCheckOnlyWhenAsked) {
    CardInputs in;
    in.status = "reachable over this network, 18 ms";
    const auto plain = cardStatus(in);
    in.askFirst = true;
    const auto asking = cardStatus(in);
    // The password note goes only into the spoken text. The shown line has to stay identical, so
    // the card looks the same whether or not it will ask.
    EXPECT_EQ(asking.shown, plain.shown);
    EXPECT_EQ(asking.spoken, plain.spoken + " \u00b7 asks for the password");
    in.askFirst = false;
    EXPECT_EQ(cardStatus(in).spoken, plain.spoken);
    EXPECT_EQ(cardStatus(CardInputs{}).shown, HostReach::shortStatus(false, false, std::nullopt, false));
}

TEST(HomeRules, ConnectingWordsAndDots) {
    // Waiting outranks the second display when both flags are set.
    EXPECT_EQ(connectingWord(true, true), "waiting for it to answer");
    EXPECT_EQ(connectingWord(false, true), "connecting as a second display");
    EXPECT_EQ(connectingWord(false, false), "connecting");
    // The count runs from 1 to 3 and wraps: 2 dots at 0.5, 3 at 1.0 and back to 1 at 1.3.
    EXPECT_EQ(connectingDots(1.0), 3);
    EXPECT_EQ(connectingDots(1.3), 1);
    EXPECT_EQ(connectingDots(0.5), 2);
}

TEST(HomeRules, ReadingsAreCurrentForAMinuteAndFiveSecondsAhead) {
    MacStatus status;
    status.secondsIdle = 30; // someone at the computer: a note
    const auto now = at(1000);
    // Makes a reading that arrived at the given second. The age is how old the reading already was
    // on arrival, and none means the host gave no age.
    auto seen = [&](double arrived, std::optional<double> age) {
        MacStatus s = status;
        s.age = age;
        return std::optional<MacStatusSeen>(MacStatusSeen(s, false, at(arrived)));
    };
    EXPECT_TRUE(freshReading(seen(1000 - 59, std::nullopt), now));
    EXPECT_FALSE(freshReading(seen(1000 - 61, std::nullopt), now));
    // A little time ahead of now is tolerated, so slightly differing clocks do not discard a
    // reading: 4 seconds ahead passes and 6 does not.
    EXPECT_TRUE(freshReading(seen(1004, std::nullopt), now));
    EXPECT_FALSE(freshReading(seen(1006, std::nullopt), now));
    // The age on arrival adds to the time since: 11 + 50 = 61 seconds, past the minute, although
    // 11 alone would be fresh.
    EXPECT_FALSE(freshReading(seen(1000 - 11, 50), now));
    // A stale reading gives no notes at all, even though its idle time would otherwise produce
    // one.
    EXPECT_FALSE(readoutNotes(seen(1000 - 61, std::nullopt), now, std::nullopt).size());
    const auto macNotes = readoutNotes(seen(1000 - 5, std::nullopt), now, std::nullopt);
    ASSERT_EQ(macNotes.size(), 1u);
    EXPECT_EQ(macNotes[0].text, "Someone is at the computer");
    // The host's kind does not change the wording: a PC and a host that names no kind both read
    // "computer".
    const auto pcNotes = readoutNotes(seen(1000 - 5, std::nullopt), now, std::string(HostKind::pc));
    ASSERT_EQ(pcNotes.size(), 1u);
    EXPECT_EQ(pcNotes[0].text, "Someone is at the computer");
    EXPECT_TRUE(readoutNotes(std::nullopt, now, std::nullopt).empty());
}

TEST(HomeRules, OpeningAnchorIsClampedAndNeedsAWindow) {
    // The anchor is the frame's centre as a fraction of the window: (100 + 200 / 2) / 800 = 0.25
    // across and (50 + 100 / 2) / 400 = 0.25 down.
    EXPECT_EQ(openingAnchor(Frame{100, 50, 200, 100}, 800, 400), (UnitPoint{0.25, 0.25}));
    // The centre lies at 1000 of 800 across and at -250 down, so the fractions are clamped to 1
    // and 0.
    EXPECT_EQ(openingAnchor(Frame{900, -300, 200, 100}, 800, 400), (UnitPoint{1, 0}));
    // A window without width gives no anchor, which also avoids dividing by zero.
    EXPECT_FALSE(openingAnchor(Frame{0, 0, 10, 10}, 0, 400));
    EXPECT_FALSE(openingAnchor(std::nullopt, 800, 400));
}

TEST(HomeRules, AdviceSplitsAfterThePairedName) {
    EXPECT_EQ(splitAdvice("Nothing answers", {}), (Advice{"Nothing answers", ""}));
    // The search for the sentence end starts after a paired name found in the text, so the full
    // stop in "Mr." does not split it. Without that name, as in the next check, the first full
    // stop followed by a space wins.
    EXPECT_EQ(splitAdvice("Mr. Mac does not answer. Try this.", {"Other", "Mr. Mac"}),
              (Advice{"Mr. Mac does not answer.", "Try this."}));
    EXPECT_EQ(splitAdvice("Mr. Mac does not answer. Try this.", {}),
              (Advice{"Mr.", "Mac does not answer. Try this."}));
    EXPECT_EQ(splitAdvice("No Mac answers. Check them.", {"Studio"}),
              (Advice{"No Mac answers.", "Check them."}));
}

TEST(HomeRules, PairingPanelFoldsOnlyWhenNothingHoldsItOpen) {
    // Only the second flag set and the other three clear folds the panel. Each check below changes
    // one flag from this case, so a failure points to the flag concerned.
    EXPECT_TRUE(pairingClosed({false, true, false, false}));
    EXPECT_FALSE(pairingClosed({true, true, false, false}));
    EXPECT_FALSE(pairingClosed({false, false, false, false}));
    EXPECT_FALSE(pairingClosed({false, true, true, false}));
    EXPECT_FALSE(pairingClosed({false, true, false, true}));
    // The close control needs the first two flags set and is hidden again by the fourth.
    EXPECT_FALSE(pairingCloseShown({true, false, false, false}));
    EXPECT_FALSE(pairingCloseShown({true, true, false, true}));
    EXPECT_TRUE(pairingCloseShown({true, true, false, false}));
}

TEST(HomeRules, TheAttemptCardsFiveStates) {
    NearbyAttempt cable("Studio", true);
    // A number is set on purpose: over the cable the card must keep waiting instead of offering
    // the comparison.
    cable.number = "123456";
    EXPECT_EQ(attemptShown(cable), AttemptShown::cableWait);
    EXPECT_EQ(attemptProgress(cable), "Allow the pairing on Studio");
    NearbyAttempt attempt("Studio", false);
    EXPECT_EQ(attemptShown(attempt), AttemptShown::asking);
    EXPECT_EQ(attemptProgress(attempt), "Asking Studio\u2026");
    // The same attempt is carried through its stages from here on, so the order of these steps
    // matters.
    attempt.number = "123456";
    EXPECT_EQ(attemptShown(attempt), AttemptShown::compare);
    attempt.allowed = true;
    EXPECT_EQ(attemptShown(attempt), AttemptShown::allowedThere);
    EXPECT_EQ(attemptProgress(attempt), "Allowed on Studio. Confirm here to finish.");
    // Allowed is still set here, so this also shows that the local confirmation takes precedence
    // over it.
    attempt.confirmed = true;
    EXPECT_EQ(attemptShown(attempt), AttemptShown::waitingForAllow);
}

TEST(HomeRules, PairingButtons) {
    // Text made only of white space counts as empty.
    EXPECT_FALSE(pairButtonEnabled(" \n\t", false));
    // The second flag disables the button whatever has been typed.
    EXPECT_FALSE(pairButtonEnabled("quorvane-pair:x", true));
    EXPECT_TRUE(pairButtonEnabled("x", false));
    EXPECT_EQ(nearbyRowButton(false, true, false).title, "Pair over the cable");
    EXPECT_TRUE(nearbyRowButton(false, true, false).enabled);
    EXPECT_FALSE(nearbyRowButton(false, false, false).enabled);
    EXPECT_FALSE(nearbyRowButton(true, false, true).enabled);
    // The third flag alone must give the caption that toPair returns with both its arguments true.
    EXPECT_EQ(nearbyCaption(false, false, true), HostReach::toPair(true, true));
    EXPECT_EQ(nearbyCaption(false, false, false), HostReach::toPair(false, false));
}

TEST(HomeRules, BatterySymbols) {
    // Levels go to a nearby quarter, but the lowest step starts at 0.13 and not at the midpoint
    // 0.125: plain rounding would turn 0.1299 into 25 percent.
    EXPECT_EQ(batterySymbol(0.13, false), "battery.25percent");
    EXPECT_EQ(batterySymbol(0.1299, false), "battery.0percent");
    EXPECT_EQ(batterySymbol(0.88, false), "battery.100percent");
    EXPECT_EQ(batterySymbol(0.7, false), "battery.75percent");
    EXPECT_EQ(batterySymbol(0.5, false), "battery.50percent");
    // The charging flag outranks the level, so even 5 percent shows the full symbol with the bolt.
    EXPECT_EQ(batterySymbol(0.05, true), "battery.100percent.bolt");
    // An unknown level is drawn as empty.
    EXPECT_EQ(batterySymbol(std::nullopt, false), "battery.0percent");
}

TEST(HomeRules, NotKnownSentenceFollowsOnlyTheExactNotRunningLine) {
    const std::string notRunning(HostReach::hostNotRunning);
    EXPECT_NE(notKnownSentence("Studio", notRunning).find("is there, but Quorvane Host is not running"),
              std::string::npos);
    // Containing the not-running line is not enough: with "x " in front, the general sentence is
    // used.
    EXPECT_NE(notKnownSentence("Studio", "x " + notRunning).find("has not answered in the last minute"),
              std::string::npos);
    EXPECT_NE(notKnownSentence("Studio", std::nullopt).find("has not answered"), std::string::npos);
}

TEST(HomeRules, AgesOfLastScreens) {
    EXPECT_EQ(ageWhen(at(1000 - 59), at(1000)), "just now");
    // A time in the future, as after a clock change, reads "just now" instead of a negative age.
    EXPECT_EQ(ageWhen(at(1000 + 30), at(1000)), "just now");
    // Exactly 60 seconds is the first value counted in minutes, and one minute takes the singular.
    EXPECT_EQ(ageWhen(at(1000 - 60), at(1000)), "1 minute ago");
    EXPECT_EQ(ageWhen(at(100000 - 10800), at(100000)), "3 hours ago");
    EXPECT_EQ(ageWhen(at(200000 - 86400), at(200000)), "yesterday");
}

TEST(HomeRules, DialogTexts) {
    // A single file is named without its folders; several are only counted.
    EXPECT_EQ(placementMessage({"/tmp/a/report.pdf"}), "report.pdf");
    EXPECT_EQ(placementMessage({"a", "b", "c"}), "3 files");
    EXPECT_EQ(forgetTitle(std::string("Studio")), "Forget Studio?");
    EXPECT_EQ(forgetTitle(std::nullopt), "Forget this computer?");
    // Every match is removed, not just the first, and the rest keep their order.
    EXPECT_EQ(withoutName({"A", "B", "A", "C"}, "A"), (std::vector<std::string>{"B", "C"}));
}

TEST(HomeRules, TailscaleNeedsATunnelWithATailscaleAddress) {
    using client::NetworkInfo::tailscaleUp;
    // The tunnel and the Tailscale address both exist here but on different interfaces. They have
    // to belong to the same one.
    EXPECT_FALSE(tailscaleUp({{"utun3", {"fe80::1%utun3"}}, {"eth0", {"100.100.1.2"}}}));
    // A link-local address listed first must not end the search through that interface's
    // addresses.
    EXPECT_TRUE(tailscaleUp({{"tailscale0", {"fe80::1%tailscale0", "100.101.102.103"}}}));
    EXPECT_TRUE(tailscaleUp({{"utun1", {"fd7a:115c:a1e0::1"}}}));
    EXPECT_FALSE(tailscaleUp({}));
}

TEST(HomeRules, TextSizesFromTheDesktopAndTheFontResolution) {
    // The size step follows the larger of the desktop's factor and the font resolution, and
    // fontScale is what Qt still has to add: that larger value divided by the resolution. For 1.25
    // and 1.25 this gives 1.25 / 1.25 = 1; for 1 and 2 the step comes from 2 and the scale is 2 /
    // 2 = 1.
    struct Case {
        double desktop;
        double dpi;
        TypeSize size;
        double fontScale;
    } cases[] = {
        {1, 1, TypeSize::large, 1},
        // A desktop's "large text" (1.25) is big but not yet an accessibility size.
        {1.25, 1, TypeSize::xxLarge, 1.25},
        // Qt already draws at 1.25 times through the font resolution: nothing more to make up.
        {1.25, 1.25, TypeSize::xxLarge, 1},
        {1.65, 1, TypeSize::accessibility1, 1.65},
        {1, 2, TypeSize::accessibility2, 1},
        {3, 1, TypeSize::accessibility4, 3},
        {3.2, 1, TypeSize::accessibility5, 3.2},
        // Smaller desktop text than Qt draws already: Qt's size counts.
        {0.8, 1, TypeSize::large, 1},
        {0.8, 0.8, TypeSize::xSmall, 1},
        // Broken values count as the standard size.
        {std::nan(""), 0, TypeSize::large, 1},
    };
    for (const auto& c : cases) {
        const auto sizing = textSizing(c.desktop, c.dpi);
        EXPECT_EQ(sizing.typeSize, c.size) << c.desktop << " " << c.dpi;
        EXPECT_DOUBLE_EQ(sizing.fontScale, c.fontScale) << c.desktop << " " << c.dpi;
        // This relies on TypeSize listing its sizes in ascending order.
        EXPECT_EQ(sizing.largeText(), c.size >= TypeSize::accessibility1);
    }
    // Factors are relative to a 17-point body size, and a step begins exactly at its own size: 28
    // points is already accessibility1, 27.9 is not.
    EXPECT_EQ(typeSizeFor(28.0 / 17), TypeSize::accessibility1);
    EXPECT_EQ(typeSizeFor(27.9 / 17), TypeSize::xxxLarge);
    // The header stops growing at the extra-extra-extra-large step.
    EXPECT_DOUBLE_EQ(headerFontScale(textSizing(23.0 / 17, 1)), 23.0 / 17);
    // 40 / 17 is about 2.35 and is held at 23 / 17, about 1.35.
    EXPECT_NEAR(headerFontScale(textSizing(40.0 / 17, 1)), 23.0 / 17, 1e-9);
    EXPECT_DOUBLE_EQ(headerFontScale(textSizing(1, 2)), 1);
}

TEST(HomeRules, CardLayoutsWithAndWithoutLargeText) {
    // A default CardLayout is the regular one-row card without a picture. The expected layouts
    // here are compared whole, so a change to a default or to a field not set here shows up as
    // well.
    CardLayout wide;
    EXPECT_EQ(cardLayout(false, false, true), wide);
    CardLayout wideShot;
    // With a picture only the indent changes, moving the notes past it.
    wideShot.readoutIndent = 76;
    EXPECT_EQ(cardLayout(false, true, true), wideShot);

    CardLayout tall;
    tall.tall = true;
    tall.nameLines = 2;
    tall.readoutIndent = 76;
    EXPECT_EQ(cardLayout(false, true, false), tall);

    // Large text in one row: no line limit or shrinking of the status, the menu stays inside the padding.
    CardLayout wideLarge;
    // 0 lines means no limit, and a shrink factor of 1 leaves the font size alone.
    wideLarge.statusLines = 0;
    wideLarge.statusShrink = 1;
    wideLarge.menuTrailingReach = 0;
    wideLarge.menuVerticalReach = 0;
    wideLarge.readoutIndent = 76;
    EXPECT_EQ(cardLayout(true, true, true), wideLarge);

    // Large text stacked: the picture beside the menu on top, the name unlimited, 42 points even with a shot.
    CardLayout tallLarge = wideLarge;
    tallLarge.tall = true;
    tallLarge.pictureInTopRow = true;
    tallLarge.headerTopAligned = true;
    tallLarge.nameLines = 0;
    tallLarge.readoutIndent = 42;
    EXPECT_EQ(cardLayout(true, true, false), tallLarge);
    EXPECT_EQ(cardLayout(true, false, false), tallLarge);
}

TEST(HomeRules, OnlyTheConnectingSwitchAnimatesACard) {
    // The arguments are the connecting state before and after. Equal states must give no curve, or
    // each redraw of an unchanged card would start a fade.
    EXPECT_EQ(cardChange(false, true), shared::motion::easeInOut(0.2));
    EXPECT_EQ(cardChange(true, false), shared::motion::easeInOut(0.2));
    EXPECT_EQ(cardChange(false, false).curve, shared::motion::Curve::none);
    EXPECT_EQ(cardChange(true, true).curve, shared::motion::Curve::none);
}
