/*
 * Exercises a gate that messages pass through on their way to the host, which can be switched to
 * let the user watch without acting. Each message has a fixed verdict, while the gate also
 * remembers what was pressed, begun or moved while it was off. When on, it uses that memory to let
 * through just the event that ends each such action, so nothing stays stuck down on the host. The
 * tests therefore send input first, set the switch, and then look at what filter returns: a
 * message to send, or nothing.
 */
#include "QuorvaneKit/Session/WatchOnly.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using Phase = InputEvent::ScrollPhase;

namespace {

ControlMessage in(InputEvent event) {
    return ControlMessage(std::move(event));
}

// Any state that is not at rest would do. Only the pad number varies, so the tests can tell one
// pad's bookkeeping from another's.
GamepadState held(std::uint8_t pad) {
    return GamepadState(pad, GamepadButtons::south, 0, 900, 0, 0, 0, 40);
}

} // namespace

TEST(WatchOnly, VerdictsAndNotices) {
    using V = WatchOnly::Verdict;
    struct Case {
        const char* what;
        ControlMessage message;
        V verdict;
        bool worthSaying;
    };
    // The verdict depends on content as well as type: a clipboard request goes but clipboard text
    // is held back, and an app window ask goes only with an app named. Whether a notice is due is
    // separate, as a key press deserves one and its release does not, under the same verdict.
    const Case cases[] = {
        {"ping", Ping{}, V::goes, false},
        {"clipboard request", ClipboardContent(ClipboardContent::Kind::request, {}), V::goes, false},
        {"clipboard text", ClipboardContent(std::string_view("hi")), V::heldBack, true},
        {"dock request", DockRequest{}, V::goes, false},
        {"dock action", DockAction{"com.example", "open"}, V::heldBack, true},
        {"window ask pointer", WindowAsk::forPointer(1), V::goes, false},
        {"window ask app", WindowAsk::forApp("Mail", 2), V::goes, false},
        {"window ask fill", WindowAsk::forFill("Mail", 3), V::heldBack, false},
        {"window ask app without app", WindowAsk{4, "app", std::string()}, V::heldBack, false},
        {"window ask unknown", WindowAsk{5, "shake"}, V::heldBack, false},
        {"lock screen text", in(InputEvent::lockScreenText("pw")), V::heldBack, true},
        {"key press", in(InputEvent::key(12, true)), V::releaseOnly, true},
        {"key release", in(InputEvent::key(12, false)), V::releaseOnly, false},
        {"pointer move", in(InputEvent::pointerMove(1, 1)), V::releaseOnly, false},
        {"smart magnify", in(InputEvent::smartMagnify()), V::releaseOnly, true},
        {"gamepad", in(InputEvent::gamepad(held(0))), V::releaseOnly, false},
        {"file offer", FileOffer{1, "a.txt", 3}, V::notOnSession, false},
        {"term close", TermClose{}, V::notOnSession, false},
        {"pong", Pong{}, V::neverSent, false},
        {"unknown", UnknownMessage{999, {}}, V::neverSent, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WatchOnly::verdict(c.message), c.verdict) << c.what;
        EXPECT_EQ(WatchOnly::worthSaying(c.message), c.worthSaying) << c.what;
        WatchOnlyGate off;
        EXPECT_EQ(off.filter(c.message), c.message) << c.what;
        // A fresh gate has seen nothing go down, so even the releases have nothing to finish and
        // only messages with the verdict "goes" get through.
        WatchOnlyGate on(true);
        const bool passes = c.verdict == V::goes;
        EXPECT_EQ(on.filter(c.message).has_value(), passes) << c.what;
    }
}

TEST(WatchOnly, KeysAndButtonsAreReleasedOnceWhenDownBeforeHandsOff) {
    WatchOnlyGate gate;
    ASSERT_TRUE(gate.filter(in(InputEvent::key(0x31, true))));
    ASSERT_TRUE(gate.filter(in(InputEvent::button(1, true, 2))));
    // Setting the switch sends nothing by itself. The releases wait for the user's own key-up and
    // button-up events to come through filter.
    gate.on = true;

    // A press while hands off is neither sent nor remembered, so its release goes nowhere either.
    EXPECT_FALSE(gate.filter(in(InputEvent::key(0x07, true))));
    EXPECT_FALSE(gate.filter(in(InputEvent::key(0x07, false))));

    // The press carried no shift and the release does, yet they match: the key code decides, and
    // the release goes out with its modifiers unchanged. That clears the entry, so a repeat is
    // dropped.
    const auto keyUp = in(InputEvent::key(0x31, false, InputEvent::KeyModifiers::shift));
    EXPECT_EQ(gate.filter(keyUp), keyUp);
    EXPECT_FALSE(gate.filter(keyUp));

    const auto buttonUp = in(InputEvent::button(1, false, 2));
    EXPECT_EQ(gate.filter(buttonUp), buttonUp);
    EXPECT_FALSE(gate.filter(buttonUp));
    EXPECT_TRUE(gate.keysDown.empty());
    EXPECT_TRUE(gate.buttonsDown.empty());
}

TEST(WatchOnly, GesturesAndPadsEndAtRest) {
    WatchOnlyGate gate;
    gate.filter(in(InputEvent::scroll(0, 4, Phase::began)));
    gate.filter(in(InputEvent::magnify(0.1f, InputEvent::GesturePhase::began)));
    gate.filter(in(InputEvent::gamepad(held(2))));
    gate.on = true;

    EXPECT_FALSE(gate.filter(in(InputEvent::scroll(0, 9, Phase::changed))));
    // The end passes but its movement is zeroed, (3, 9) becoming (0, 0), so the gesture closes
    // without scrolling further. After that neither another end nor a momentum end gets through.
    EXPECT_EQ(gate.filter(in(InputEvent::scroll(3, 9, Phase::ended))),
              in(InputEvent::scroll(0, 0, Phase::ended)));
    EXPECT_FALSE(gate.filter(in(InputEvent::scroll(0, 0, Phase::ended))));
    EXPECT_FALSE(gate.filter(in(InputEvent::scroll(0, 0, Phase::momentumEnded))));

    EXPECT_EQ(gate.filter(in(InputEvent::magnify(0.4f, InputEvent::GesturePhase::ended))),
              in(InputEvent::magnify(0, InputEvent::GesturePhase::ended)));
    // No rotation was begun while the gate was off, so there is none to end.
    EXPECT_FALSE(gate.filter(in(InputEvent::rotate(5, InputEvent::GesturePhase::ended))));

    // Whatever the held pad's next state, the host sees it let go; after that the pad is quiet.
    EXPECT_EQ(gate.filter(in(InputEvent::gamepad(held(2)))),
              in(InputEvent::gamepad(GamepadState::neutral(2))));
    EXPECT_FALSE(gate.filter(in(InputEvent::gamepad(held(2)))));
    // Pad 1 has not been used while the gate was off, so nothing needs letting go.
    EXPECT_FALSE(gate.filter(in(InputEvent::gamepad(held(1)))));
    // Passes although pad 3 was never seen before.
    EXPECT_EQ(gate.filter(in(InputEvent::gamepadGone(3))), in(InputEvent::gamepadGone(3)));

    // Switching off keeps the bookkeeping: a pad moved while off is released once it goes on again.
    gate.on = false;
    gate.filter(in(InputEvent::gamepad(held(1))));
    gate.on = true;
    EXPECT_EQ(gate.filter(in(InputEvent::gamepad(GamepadState::neutral(1)))),
              in(InputEvent::gamepad(GamepadState::neutral(1))));
}
