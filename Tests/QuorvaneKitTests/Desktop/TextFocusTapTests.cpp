/*
 * Checks how a host decides that text focus came from the user's tap or typing, and what a
 * viewer's keyboard does with that. Doings collects presses, clicks, keys and samples of the app
 * in front; each poll calls look, which turns them into a Look. From it, tapped and clickOnText
 * judge the focus, reported filters the result, and keyboardStep chooses between raising, putting
 * away and leaving the keyboard. Times are in microseconds, and the order of notes and looks
 * matters, because look also uses up the click.
 */
#include "QuorvaneKit/Desktop/TextFocusTap.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using Tap = TextFocusTap;
using M = InputEvent::KeyModifiers;

TEST(TextFocusTap, PlainKeyPresses) {
    EXPECT_FALSE(Tap::isModifierKey(53));
    EXPECT_TRUE(Tap::isModifierKey(54));
    EXPECT_TRUE(Tap::isModifierKey(63));
    EXPECT_FALSE(Tap::isModifierKey(64));
    struct Case {
        const char* name;
        InputEvent event;
        // Modifiers held down separately, besides any the event itself carries. Command or Control
        // in either place makes a press a shortcut instead of typing.
        M held;
        bool plain;
    };
    // Shift and Option still count as typing, since they produce other characters. A key counts
    // when it goes down and not when it comes up, so one stroke is not taken twice.
    const Case cases[] = {
        {"key down", InputEvent::key(0, true), {}, true},
        {"key up", InputEvent::key(0, false), {}, false},
        {"key with command", InputEvent::key(0, true, M::command), {}, false},
        {"key with control", InputEvent::key(0, true, M::control), {}, false},
        {"key with shift", InputEvent::key(0, true, M::shift), {}, true},
        {"modifier key", InputEvent::key(56, true), {}, false},
        {"key while command held", InputEvent::key(0, true), M::command, false},
        {"text while control held", InputEvent(InputEvent::Text{"a"}), M::control, false},
        {"empty text", InputEvent(InputEvent::Text{""}), {}, false},
        {"one character of text", InputEvent(InputEvent::Text{"a"}), {}, true},
        {"character with option", InputEvent::character("a", M::option), {}, true},
        {"character with shift", InputEvent::character("a", M::shift), {}, true},
        {"character with command", InputEvent::character("a", M::command), {}, false},
        {"button", InputEvent(InputEvent::Button{0, true, 1}), {}, false},
        {"lock-screen text", InputEvent(InputEvent::LockScreenText{"pw"}), {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Tap::isPlainKeyPress(c.event, c.held), c.plain) << c.name;
}

TEST(TextFocusTap, NotingDoings) {
    // A Doings without notes gives an empty Look, which is also what remains after DoneForIt.
    Tap::Doings doings;
    EXPECT_EQ(doings.look(100, false), Tap::Look{});
    // Buttons other than the primary one change nothing.
    const auto before = doings;
    doings.note(Tap::Press{1}, 10);
    doings.note(Tap::Click{{5, 5}, 2}, 20);
    EXPECT_EQ(doings, before);

    doings.note(Tap::Click{{5, 6}, 0}, 1000);
    doings.note(Tap::KeyPress{}, 2000);
    // A key press after a click leaves the click to be judged.
    auto look = doings.look(3000, false);
    EXPECT_EQ(look.lastDoing, Tap::Kind::key);
    // Counted from the key at 2000, the latest doing, and not from the click at 1000.
    EXPECT_EQ(look.sinceDoing, 1000u);
    ASSERT_TRUE(look.click);
    EXPECT_EQ(*look.click, (ScreenPoint{5, 6}));
    // Handed out once.
    EXPECT_FALSE(doings.look(3001, true).click);

    doings.note(Tap::Click{{1, 1}, 0}, 4000);
    // Drops the click and the doing together, so an event already dealt with cannot count as a tap
    // later.
    doings.note(Tap::DoneForIt{}, 4001);
    EXPECT_EQ(doings.look(4002, true), Tap::Look{});
    // A doing later than the poll's time counts as now.
    doings.note(Tap::KeyPress{}, 9000);
    // 8000 - 9000 would wrap round to a huge unsigned number and make the newest doing look very
    // old, so the difference stops at zero.
    EXPECT_EQ(doings.look(8000, false).sinceDoing, 0u);
}

TEST(TextFocusTap, ClickAgesOutOfTheWindow) {
    // The limit is inclusive: a click exactly window old is offered, one microsecond more and it
    // is gone.
    for (const auto& [age, offered] : {std::pair{Tap::window, true}, std::pair{Tap::window + 1, false}}) {
        Tap::Doings doings;
        doings.note(Tap::Click{{1, 2}, 0}, 1'000);
        EXPECT_EQ(doings.look(1'000 + age, true).click.has_value(), offered) << age;
    }
}

TEST(TextFocusTap, ClickThatBroughtAnotherAppForwardWaitsForTheFocusToMove) {
    Tap::Doings doings;
    doings.sawFront(10, 0);
    // The press notes that app 10 is in front. App 20 comes forward before the button is up, so
    // the comparison has to start from the press and not from the click.
    doings.note(Tap::Press{0}, 100);
    doings.sawFront(20, 200);
    // Still down: judged where it is let go.
    auto look = doings.look(250, true);
    EXPECT_TRUE(look.frontChanged);
    EXPECT_FALSE(look.click);
    doings.note(Tap::Click{{3, 4}, 0}, 300);
    look = doings.look(400, false);
    // Reported along with the click, because focus that moved as another app came forward may be
    // that app's own doing.
    EXPECT_TRUE(look.frontChanged);
    EXPECT_TRUE(look.click);
    // Seen already, but the focus moves only now: offered again.
    EXPECT_TRUE(doings.look(500, true).click);
    // The second offer was the last one: the focus has moved and the click is used up.
    EXPECT_FALSE(doings.look(600, false).click);
}

TEST(TextFocusTap, UnseenPressTakesTheAppInFrontAtTheClick) {
    Tap::Doings doings;
    // The samples are taken at 0 and 500. The click at 100 is noted after both, so the older
    // sample has to be kept to tell what was in front back then.
    doings.sawFront(10, 0);
    doings.sawFront(20, 500);
    doings.note(Tap::Click{{0, 0}, 0}, 100);
    // At 100 the earlier sample (10) was in front; the newest says 20.
    EXPECT_EQ(doings.frontBeforeClick, 10);
    EXPECT_TRUE(doings.look(600, false).frontChanged);
    // Before any sample: none known, so no change of app.
    Tap::Doings early;
    early.sawFront(10, 500);
    early.note(Tap::Click{{0, 0}, 0}, 100);
    // The one sample is from 500, after the click, so it says nothing about the app before it.
    EXPECT_FALSE(early.frontBeforeClick);
    EXPECT_FALSE(early.look(600, true).frontChanged);
}

TEST(TextFocusTap, ClickOnText) {
    // Covers 100 to 150 across and 100 to 120 down. Grown by one point on each side, it takes in
    // 99 but not 151.
    const ScreenRect frame{100, 100, 50, 20};
    int calls = 0;
    // Counts how often the hit test is asked for, so the checks can tell whether the rectangles
    // alone settled the matter.
    const auto answer = [&calls](Tap::Hit hit) {
        return [&calls, hit] {
            ++calls;
            return hit;
        };
    };
    EXPECT_TRUE(Tap::clickOnText({110, 110}, frame, std::nullopt, answer(Tap::Hit::onText)));
    // An unknown hit counts as on the text, since the point already lies in the frame.
    EXPECT_TRUE(Tap::clickOnText({110, 110}, frame, std::nullopt, answer(Tap::Hit::unknown)));
    EXPECT_FALSE(Tap::clickOnText({110, 110}, frame, std::nullopt, answer(Tap::Hit::elsewhere)));
    // One point outside the left edge still counts; the grown maximum edge does not.
    EXPECT_TRUE(Tap::clickOnText({99, 110}, frame, std::nullopt, answer(Tap::Hit::onText)));
    EXPECT_EQ(calls, 4);
    EXPECT_FALSE(Tap::clickOnText({151, 110}, frame, std::nullopt, answer(Tap::Hit::onText)));
    EXPECT_FALSE(
        Tap::clickOnText({110, 110}, ScreenRect{100, 100, 0, 20}, std::nullopt, answer(Tap::Hit::onText)));
    EXPECT_FALSE(Tap::clickOnText({110, 110}, std::nullopt, std::nullopt, answer(Tap::Hit::onText)));
    EXPECT_FALSE(Tap::clickOnText({110, 110}, frame, ScreenRect{500, 500, 10, 10}, answer(Tap::Hit::onText)));
    // The window clips the frame: a point in the frame but outside the window is not on the text.
    EXPECT_FALSE(Tap::clickOnText({140, 110}, frame, ScreenRect{0, 0, 120, 300}, answer(Tap::Hit::onText)));
    // Still four: a point outside, an empty or missing frame, or a window that does not contain
    // the point is refused without calling the hit test.
    EXPECT_EQ(calls, 4);
}

TEST(TextFocusTap, RolesUnderTheClick) {
    EXPECT_EQ(Tap::hit({}), Tap::Hit::onText);
    // A control anywhere in the list of roles outweighs the others, so a click on a button inside
    // a group is not on the text. An empty list leaves the point's position to decide.
    EXPECT_EQ(Tap::hit({"AXGroup", "AXButton"}), Tap::Hit::elsewhere);
    EXPECT_EQ(Tap::hit({"AXStaticText", "AXGroup"}), Tap::Hit::onText);
    EXPECT_EQ(Tap::controlRoles().size(), 13u);
}

TEST(TextFocusTap, TapRule) {
    // The click is filled in even for key looks, so the rows differ just in age, kind and change
    // of app.
    const auto look = [](std::optional<std::uint64_t> since, Tap::Kind kind, bool frontChanged) {
        return Tap::Look{since, kind, frontChanged, ScreenPoint{1, 1}};
    };
    struct Case {
        const char* name;
        Tap::Look look;
        bool changed;
        bool onText;
        bool tapped;
    };
    // Focus that moved soon after a doing counts as tapped: 1 s is recent, 2 s is not. A click
    // that brought another app forward is not enough by itself and must land on the text. When the
    // focus stayed on the same element, or the doing is too old, the click on the text is again
    // what decides.
    const Case cases[] = {
        {"moved 1 s after a key", look(1'000'000, Tap::Kind::key, false), true, false, true},
        {"moved 1 s after a click in the same app", look(1'000'000, Tap::Kind::click, false), true, false,
         true},
        {"moved after a click that changed the app", look(1'000'000, Tap::Kind::click, true), true, false,
         false},
        {"the same, landing on the text", look(1'000'000, Tap::Kind::click, true), true, true, true},
        {"moved 2 s after a key", look(2'000'000, Tap::Kind::key, false), true, false, false},
        {"moved 2 s after, on the text", look(2'000'000, Tap::Kind::key, false), true, true, true},
        {"same element, click on it", look(100, Tap::Kind::click, false), false, true, true},
        {"same element, no click on it", look(100, Tap::Kind::key, false), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Tap::tapped(true, c.changed, c.look, c.onText), c.tapped) << c.name;
        // Without text focus there is no tap, even with the click on the text.
        EXPECT_FALSE(Tap::tapped(false, c.changed, c.look, true)) << c.name;
    }
    const auto recentOtherApp = look(1'000'000, Tap::Kind::click, true);
    EXPECT_TRUE(Tap::clickToTry(true, true, recentOtherApp));
    // The recent move already proves the tap, so the click's position need not be looked up. In
    // the next two lines it is needed, because the element is the same or the doing is too old.
    EXPECT_FALSE(Tap::clickToTry(true, true, look(1'000'000, Tap::Kind::click, false)));
    EXPECT_TRUE(Tap::clickToTry(true, false, look(1'000'000, Tap::Kind::click, false)));
    EXPECT_TRUE(Tap::clickToTry(true, true, look(2'000'000, Tap::Kind::key, false)));
    EXPECT_FALSE(Tap::clickToTry(false, false, recentOtherApp));
    EXPECT_TRUE(Tap::otherAppCameToFront(true, true, recentOtherApp));
    EXPECT_FALSE(Tap::otherAppCameToFront(true, false, recentOtherApp));
    // After 2 s the move is no longer put down to the click that changed the app.
    EXPECT_FALSE(Tap::otherAppCameToFront(true, true, look(2'000'000, Tap::Kind::click, true)));
}

TEST(TextFocusTap, TapsAreNotReportedJustAfterAnUnlock) {
    // Exactly 1.5 s after an unlock is still too soon, one microsecond more is enough, and no
    // value means there was no unlock to wait for.
    EXPECT_FALSE(Tap::reported(true, true, false, 1'500'000));
    EXPECT_TRUE(Tap::reported(true, true, false, 1'500'001));
    EXPECT_TRUE(Tap::reported(true, true, false, std::nullopt));
    EXPECT_FALSE(Tap::reported(true, true, true, std::nullopt));
    EXPECT_FALSE(Tap::reported(true, false, false, std::nullopt));
    EXPECT_FALSE(Tap::reported(false, true, false, std::nullopt));
}

TEST(TextFocusTap, KeyboardSteps) {
    using S = Tap::Situation;
    using R = Tap::Report;
    using Step = Tap::Step;
    struct Case {
        const char* name;
        R report;
        S situation;
        // The second half is false in the rows where the automatic keyboard is off or a button is
        // held, and true in the others.
        Tap::KeyboardStep step;
    };
    // A report lists focus, tap and secure text. The situation is filled by position, with the
    // rest left false; the row names tell which flag matters. Lost focus puts away a keyboard the
    // host raised but leaves one the user raised. From a host that reports taps, an untapped focus
    // raises nothing unless the host is locked. From a host that does not, the first focus is left
    // alone and a later one raises the keyboard, since the first may have been there before the
    // user did anything.
    const Case cases[] = {
        {"automatic keyboard off", {true, true, false}, S{}, {Step::leave, false}},
        {"hardware keyboard",
         {true, true, false},
         S{true, true, false, false, true, false, true},
         {Step::leave, true}},
        {"button held", {true, true, false}, S{true, false, false, true}, {Step::waitForLift, false}},
        {"focus gone, raised by the host",
         {false, false, false},
         S{true, false, false, false, true, false, false, true, true},
         {Step::putAway, true}},
        {"focus gone, raised by the user",
         {false, false, false},
         S{true, false, false, false, true, false, false, true, false},
         {Step::leave, true}},
        {"tapped", {true, true, false}, S{true, false, false, false, true}, {Step::raise, true}},
        {"tapped, keyboard up",
         {true, true, false},
         S{true, false, false, false, true, false, false, true},
         {Step::leave, true}},
        {"locked", {true, false, false}, S{true, false, false, false, true, true}, {Step::raise, true}},
        {"not tapped", {true, false, false}, S{true, false, false, false, true}, {Step::leave, true}},
        {"no tap reports, first focus", {true, false, false}, S{true}, {Step::leave, true}},
        {"no tap reports, later focus",
         {true, false, false},
         S{true, false, false, false, false, false, true},
         {Step::raise, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Tap::keyboardStep(c.report, c.situation), c.step) << c.name;
}

TEST(TextFocusTap, HeldReportsAndHostState) {
    const Tap::Report heldTap{true, true, false};
    // The tap is kept from the held report while focus and secure text come from the newer one, so
    // a tap is not lost when a second report arrives before the button is lifted.
    EXPECT_EQ(Tap::whileHeld(heldTap, {true, false, true}), (Tap::Report{true, true, true}));
    // Focus is gone, and the held tap goes with it; otherwise lifting the button could raise a
    // keyboard with nothing to type into.
    EXPECT_EQ(Tap::whileHeld(heldTap, {false, false, false}), (Tap::Report{false, false, false}));
    EXPECT_EQ(Tap::whileHeld(std::nullopt, {true, false, false}), (Tap::Report{true, false, false}));
    EXPECT_EQ(Tap::whileHeld(Tap::Report{true, false, false}, {true, false, false}),
              (Tap::Report{true, false, false}));
    // The state sets no tap, so the report's middle value stays false while focus and secure text
    // carry over.
    HostState state;
    state.textFocused = true;
    state.secureText = true;
    EXPECT_EQ(Tap::Report::of(state), (Tap::Report{true, false, true}));
}

} // namespace
} // namespace quorvane
