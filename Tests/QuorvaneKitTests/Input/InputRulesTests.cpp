/*
 * Checks small rule objects for local input: key repeat, hot corners, the gate for the key that
 * ends a session, and pointer holding. They do no timing or input of their own; the caller passes
 * in times, flags and codes and acts on the answer. Several of them answer just when something
 * changes, so the tests repeat calls to show that the second one stays silent. The order of calls
 * on one object therefore matters in most tests here.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Input/HotCorners.hpp"
#include "QuorvaneKit/Input/KeyRepeat.hpp"
#include "QuorvaneKit/Input/LocalInputGate.hpp"
#include "QuorvaneKit/Input/PointerHold.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvane;

TEST(KeyRepeatTests, PressesTakeOverOrStopTheRepeat) {
    KeyRepeat r;
    // True tells the caller to start repeating this key. The same press again returns false, so a
    // repeat already running is not restarted.
    EXPECT_TRUE(r.down(0, true));
    EXPECT_EQ(r.key, std::optional<std::uint16_t>(0));
    EXPECT_EQ(r.generation, 1u);
    EXPECT_FALSE(r.down(0, true));
    EXPECT_EQ(r.generation, 1u);
    // Modifiers leave the repeat alone.
    const auto before = r;
    // Key 56 is Shift on a Mac keyboard; holding it while another key repeats must not interrupt
    // that key.
    EXPECT_FALSE(r.down(56, true));
    EXPECT_EQ(r, before);
    // Releasing another key changes nothing.
    r.up(11);
    EXPECT_EQ(r, before);
    // A press without repeat stops it.
    EXPECT_FALSE(r.down(11, false));
    EXPECT_FALSE(r.key);
    EXPECT_EQ(r.generation, 2u);
    // Stopping when nothing repeats leaves the generation alone, so the number changes with real
    // starts and stops.
    r.stop();
    EXPECT_EQ(r.generation, 2u);
    EXPECT_TRUE(r.down(3, true));
    r.up(3);
    EXPECT_FALSE(r.key);
    // The start made it 3 and the release 4.
    EXPECT_EQ(r.generation, 4u);
}

TEST(KeyRepeatTests, TimingIsClampedOrRefused) {
    // Values that are too small but usable are raised: the delay to 0.1 s and the interval to
    // 1/120 s.
    const auto t = KeyRepeat::timing(0.05, 0.002);
    ASSERT_TRUE(t);
    EXPECT_DOUBLE_EQ(t->first, 0.1);
    EXPECT_DOUBLE_EQ(t->second, 1.0 / 120.0);
    // A delay of zero or of 6 s and an interval that is not a number are refused outright instead
    // of being clamped.
    EXPECT_FALSE(KeyRepeat::timing(0, 0.1));
    EXPECT_FALSE(KeyRepeat::timing(6, 0.1));
    EXPECT_FALSE(KeyRepeat::timing(0.5, NAN));
    const auto plain = KeyRepeat::timing(0.5, 0.03);
    ASSERT_TRUE(plain);
    EXPECT_DOUBLE_EQ(plain->first, 0.5);
}

TEST(HotCornersTests, KeysAndActionCodes) {
    // These are the names macOS uses in the Dock's preferences, so they must match letter for
    // letter.
    EXPECT_EQ(HotCorners::actionKey(HotCorners::Corner::topRight), "wvous-tr-corner");
    EXPECT_EQ(HotCorners::modifierKey(HotCorners::Corner::topRight), "wvous-tr-modifier");
    // Codes without an action give an empty result instead of an error.
    EXPECT_FALSE(HotCorners::action(1));
    EXPECT_FALSE(HotCorners::action(6));
    EXPECT_FALSE(HotCorners::action(15));
    EXPECT_EQ(HotCorners::action(2), HotCorners::Action(HotCorners::System{SystemAction::missionControl}));
    EXPECT_EQ(HotCorners::action(14), HotCorners::Action(HotCorners::QuickNote{}));
}

TEST(HotCornersTests, ModifierRequirements) {
    using C = HotCorners::Corner;
    const HotCorners::Action lock = HotCorners::LockScreen{};
    json::Value prefs = {{"wvous-bl-corner", 13}};
    EXPECT_EQ(HotCorners::action(C::bottomLeft, prefs, 0), lock);
    EXPECT_FALSE(HotCorners::action(C::topLeft, prefs, 0));
    // A stored modifier must be held for the corner to act.
    prefs["wvous-bl-modifier"] = 0x100000;
    EXPECT_FALSE(HotCorners::action(C::bottomLeft, prefs, 0));
    EXPECT_EQ(HotCorners::action(C::bottomLeft, prefs, 0x100000), lock);
    // This bit is not treated as a modifier to hold, so the corner acts with nothing pressed. A
    // negative number or a string below is handled the same way.
    prefs["wvous-bl-modifier"] = 0x800000;
    EXPECT_EQ(HotCorners::action(C::bottomLeft, prefs, 0), lock);
    prefs["wvous-bl-modifier"] = -1;
    EXPECT_EQ(HotCorners::action(C::bottomLeft, prefs, 0), lock);
    prefs["wvous-bl-modifier"] = "x";
    EXPECT_EQ(HotCorners::action(C::bottomLeft, prefs, 0), lock);
    // A corner code stored as a string is not converted. Unlike an unreadable modifier, it
    // switches the corner off.
    prefs["wvous-bl-corner"] = "13";
    EXPECT_FALSE(HotCorners::action(C::bottomLeft, prefs, 0));
}

TEST(HotCornersTests, BoxShortOfTheDockAndCorners) {
    struct Row {
        std::optional<std::string> edge;
        HotCorners::PointerBox want;
    };
    HotCorners::PointerBox plain;
    // Limits are the last reachable pixels, so a width of 1440 ends at 1439.
    plain.lowX = 0, plain.highX = 1439, plain.lowY = 0, plain.highY = 899;
    auto left = plain, right = plain, bottom = plain;
    // At the Dock's edge the box stops 3 pixels short, one less than the 4 passed in: 1439 - 3 =
    // 1436 and 899 - 3 = 896. The top edge and a missing edge leave the box whole.
    left.lowX = 3, right.highX = 1436, bottom.highY = 896;
    for (const auto& row : {Row{std::nullopt, plain}, Row{"top", plain}, Row{"left", left},
                            Row{"right", right}, Row{"bottom", bottom}})
        EXPECT_EQ(HotCorners::PointerBox(0, 0, 1440, 900, row.edge, 4), row.want)
            << row.edge.value_or("none");
    // A point must be near both edges of a corner; (700, 1) is near the top but far from either
    // side.
    EXPECT_EQ(plain.corner(2, 1, 3), HotCorners::Corner::topLeft);
    EXPECT_EQ(plain.corner(1437, 898, 3), HotCorners::Corner::bottomRight);
    EXPECT_EQ(plain.corner(1, 898, 3), HotCorners::Corner::bottomLeft);
    EXPECT_FALSE(plain.corner(700, 1, 3));
    // In a box 5 wide, two corner areas of 3 would overlap, so no corner is reported.
    EXPECT_FALSE(HotCorners::PointerBox(0, 0, 5, 900, std::nullopt, 4).corner(1, 1, 3));
    EXPECT_EQ(plain.clamp(-5, 2000), (std::pair<double, double>{0, 899}));
}

TEST(HotCornersTests, SessionSwitchTakesOnlyChanges) {
    HotCorners::SessionSwitch s;
    ClientOptions o;
    EXPECT_FALSE(s.take(o));
    o.hotCorners = false;
    EXPECT_FALSE(s.take(o));
    o.hotCorners = true;
    // True comes with the change to on. The same options taken again return false, though the
    // switch itself remains on.
    EXPECT_TRUE(s.take(o));
    EXPECT_TRUE(s.on);
    EXPECT_FALSE(s.take(o));
}

TEST(LocalInputGateTests, EndKeyEndsOnceAndSwallowsItsRepeatsAndRelease) {
    using K = LocalInputGate::Kind;
    using D = LocalInputGate::Decision;
    const auto cos = LocalInputGate::Modifiers::endKeyModifiers;
    for (bool blocking : {false, true}) {
        LocalInputGate g;
        // The press ends the session; its repeat and its release are then dropped even when not
        // blocking, so local programs do not receive the rest of a key press whose start was
        // consumed.
        EXPECT_EQ(g.decide(K::keyDown, 2, cos, false, false, blocking), D::endSession);
        EXPECT_EQ(g.decide(K::keyDown, 2, cos, true, false, blocking), D::drop);
        EXPECT_EQ(g.decide(K::keyUp, 2, cos, false, false, blocking), D::drop);
        // The release clears the swallowing state, so a later press of this key is judged afresh.
        EXPECT_FALSE(g.swallowingEndKey);
        // A second fresh press while its release was missed ends again.
        EXPECT_EQ(g.decide(K::keyDown, 2, cos, false, false, blocking), D::endSession);
        EXPECT_EQ(g.decide(K::keyDown, 2, cos, false, false, blocking), D::endSession);
    }
}

TEST(LocalInputGateTests, EverythingElsePassesUnlessBlocking) {
    using K = LocalInputGate::Kind;
    using D = LocalInputGate::Decision;
    using M = LocalInputGate::Modifiers;
    // The end key needs exactly its modifiers; with Command added it is an ordinary key.
    const auto withCommand = M::endKeyModifiers | M::command;
    for (bool blocking : {false, true}) {
        const auto otherwise = blocking ? D::drop : D::pass;
        LocalInputGate g;
        EXPECT_EQ(g.decide(K::keyDown, 2, withCommand, false, false, blocking), otherwise);
        EXPECT_EQ(g.decide(K::keyDown, 2, M{}, false, false, blocking), otherwise);
        // The release of key 2 is ordinary as long as no end press came before it.
        EXPECT_EQ(g.decide(K::keyUp, 2, M{}, false, false, blocking), otherwise);
        for (auto kind : {K::flagsChanged, K::mouse, K::scroll, K::other})
            EXPECT_EQ(g.decide(kind, 0, M{}, false, false, blocking), otherwise);
        // With the fifth argument set, even the end key passes, blocking or not, and no swallowing
        // begins.
        EXPECT_EQ(g.decide(K::keyDown, 2, M::endKeyModifiers, false, true, blocking), D::pass);
        EXPECT_FALSE(g.swallowingEndKey);
    }
}

TEST(PointerHoldRuleTests, HoldNeedsThreeUnfollowedMovesOverAQuarterSecond) {
    // Times are in microseconds. An answer of true begins a hold, false ends it, and an empty one
    // means no change.
    PointerHoldRule r;
    EXPECT_FALSE(r.seen(true, 0));
    EXPECT_FALSE(r.moved(false, 0));
    EXPECT_FALSE(r.moved(false, 100'000));
    // This is the third move, but just 200 ms have passed since the first; the next one reaches
    // 250 ms and starts the hold.
    EXPECT_FALSE(r.moved(false, 200'000));
    EXPECT_EQ(r.moved(false, 250'000), std::optional<bool>(true));
    EXPECT_FALSE(r.moved(false, 300'000));
    EXPECT_EQ(r.seen(false, 310'000), std::optional<bool>(false));
    EXPECT_FALSE(r.seen(false, 320'000));
}

TEST(PointerHoldRuleTests, TwoMovesOrAFollowedMoveStartNoHold) {
    PointerHoldRule r;
    r.seen(true, 0);
    r.moved(false, 0);
    // The time is long enough here, but two moves are too few.
    r.moved(false, 300'000);
    EXPECT_FALSE(r.seen(true, 310'000));
    r.moved(true, 320'000);
    // A move that was followed clears the count, so the quarter second is measured anew from
    // 400'000. The third move, at 650'000, is exactly 250 ms later.
    EXPECT_EQ(r.movesWhileHidden, 0);
    r.moved(false, 400'000);
    r.moved(false, 500'000);
    EXPECT_FALSE(r.seen(true, 600'000));
    EXPECT_EQ(r.moved(false, 650'000), std::optional<bool>(true));
    // Resetting during a hold reports its end once.
    EXPECT_EQ(r.reset(), std::optional<bool>(false));
    EXPECT_FALSE(r.reset());
    // Visible cursors never hold.
    for (std::uint64_t t = 0; t < 2'000'000; t += 100'000)
        EXPECT_FALSE(r.moved(false, t));
}

TEST(HeldPlaceStepsTests, WholeStepsKeepTheFraction) {
    HeldPlaceSteps s;
    // The first position just sets the starting point.
    EXPECT_FALSE(s.step(100.0, 5));
    EXPECT_FALSE(s.step(100.4, 5));
    EXPECT_FALSE(s.step(100.8, 5));
    // Small moves add up: 0.4, 0.8, then 1.3, which gives one whole step and keeps 0.3 for later.
    const auto one = s.step(101.3, 5);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->first, 1);
    EXPECT_NEAR(s.remainder.first, 0.3, 1e-9);
    // A position that is not a number is skipped without disturbing the last place or the
    // fraction.
    EXPECT_FALSE(s.step(NAN, 5));
    // From 101.3 to 99.0 is -2.3; with the kept 0.3 that makes exactly two steps back.
    const auto back = s.step(99.0, 5);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, -2);
    EXPECT_NEAR(s.remainder.first, 0.0, 1e-9);
}
