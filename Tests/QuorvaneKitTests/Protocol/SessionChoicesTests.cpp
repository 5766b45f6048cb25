/*
 * Follows the choices a device makes for a session, a dark screen, blocked input and an action at
 * the end, from their JSON form to the moment the action runs. `SessionChoicesRule::applied` turns
 * a request, the host's settings and the permissions into what takes effect, and
 * `SessionChoices::notApplied` names the requests that were not met. `EndOfSession` is a state
 * machine: it takes events, remembers a pending action during a grace period, and returns effects
 * in the order they must be carried out. `HandsOffConnect` remembers one Mac between connections
 * so that its choices are not asked for again.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Protocol/SessionChoices.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using Action = SessionEndAction;
using Field = SessionChoices::Field;
using E = EndOfSession;

namespace {

// Decodes straight from text, so a test can feed keys and types that the encoder would not
// produce. Errors surface as `JsonError`.
SessionChoices read(std::string_view text) {
    return json::decodePayload<SessionChoices>(asBytes(text));
}

} // namespace

TEST(SessionChoices, JsonLeavesOutAbsentFieldsAndToleratesUnknownEndActions) {
    // Absent and false are different answers: the unset `blockInput` is left out, whereas a false
    // would be written as a request.
    EXPECT_EQ(toString(json::encodePayload(SessionChoices{true, std::nullopt, Action::sleepDisplay})),
              R"({"blackout":true,"onEnd":"sleepDisplay"})");
    EXPECT_EQ(toString(json::encodePayload(SessionChoices{})), "{}");
    EXPECT_TRUE(SessionChoices{}.isEmpty());

    EXPECT_EQ(read(R"({"blackout":false,"blockInput":true,"onEnd":"logOut","extra":1})"),
              (SessionChoices{false, true, Action::logOut}));
    // A newer peer's action, a mistyped action and null all read as not asked.
    for (auto text : {R"({"onEnd":"hibernate"})", R"({"onEnd":3})", R"({"onEnd":null,"blackout":null})"})
        EXPECT_TRUE(read(text).isEmpty()) << text;
    // Flags of another kind are not guessed at.
    EXPECT_THROW(read(R"({"blackout":"yes"})"), json::JsonError);
    EXPECT_THROW(read(R"({"blockInput":1})"), json::JsonError);
    // An object is required even though each of its fields may be absent.
    EXPECT_THROW(read("[]"), json::JsonError);
}

TEST(SessionChoices, NotAppliedReportsWhatTheMacRefused) {
    struct Case {
        std::optional<SessionChoices> asked, applied;
        std::set<Field> expected;
    };
    // Without a request nothing is reported, whatever the Mac applied. When the Mac reports
    // nothing back, an asked blackout of false still counts as unmet, but an unblocked input
    // counts as met. That matches the rule tested below, where the host can darken the screen by
    // its own setting but does not block input by itself. An end action must match exactly, so log
    // out answered by lock is reported.
    const std::vector<Case> cases = {
        {std::nullopt, SessionChoices{true, true, Action::lock}, {}},
        {SessionChoices{false, false, Action::lock}, std::nullopt, {Field::blackout, Field::onEnd}},
        {SessionChoices{std::nullopt, false, std::nullopt}, std::nullopt, {}},
        {SessionChoices{std::nullopt, true, std::nullopt}, SessionChoices{}, {Field::blockInput}},
        {SessionChoices{std::nullopt, true, std::nullopt},
         SessionChoices{false, false, Action::lock},
         {Field::blockInput}},
        {SessionChoices{true, true, Action::logOut},
         SessionChoices{true, true, Action::lock},
         {Field::onEnd}},
        {SessionChoices{false, std::nullopt, Action::nothing},
         SessionChoices{false, false, Action::nothing},
         {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(SessionChoices::notApplied(cases[i].asked, cases[i].applied), cases[i].expected)
            << "case " << i;
}

TEST(SessionChoicesRule, AppliedChoicesFollowPermissionsAndHostSettings) {
    struct Case {
        std::optional<SessionChoices> asked;
        // Rows are filled by position and these five are all booleans, so a swapped pair compiles
        // and tests a different situation. They are passed to `applied` in this same order.
        bool hostBlackout, hostLock, privacy, endAllowed, lockAllowed;
        SessionChoices expected;
    };
    // Flags and end action are settled separately. Asking to sleep the display while ending is not
    // allowed falls back to the host's setting: lock when the host locks, otherwise nothing. A
    // permitted request for nothing overrides the host's lock.
    const std::vector<Case> cases = {
        // Nothing asked: the host's own settings.
        {std::nullopt, true, false, false, true, true, {true, false, Action::nothing}},
        {std::nullopt, false, true, true, true, true, {false, false, Action::lock}},
        // Privacy allowed: the asked flags, even against the host's dark screen.
        {SessionChoices{false, true, std::nullopt},
         true,
         false,
         true,
         true,
         true,
         {false, true, Action::nothing}},
        // Privacy not allowed: the host's dark screen, never blocked input.
        {SessionChoices{false, true, std::nullopt},
         true,
         false,
         false,
         true,
         true,
         {true, false, Action::nothing}},
        // Log out becomes lock when locking is allowed.
        {SessionChoices{std::nullopt, std::nullopt, Action::logOut},
         false,
         false,
         true,
         false,
         true,
         {false, false, Action::lock}},
        {SessionChoices{std::nullopt, std::nullopt, Action::lock},
         false,
         false,
         true,
         true,
         false,
         {false, false, Action::nothing}},
        {SessionChoices{std::nullopt, std::nullopt, Action::sleepDisplay},
         false,
         true,
         true,
         false,
         true,
         {false, false, Action::lock}},
        {SessionChoices{std::nullopt, std::nullopt, Action::sleepDisplay},
         false,
         false,
         true,
         false,
         true,
         {false, false, Action::nothing}},
        {SessionChoices{std::nullopt, std::nullopt, Action::nothing},
         false,
         true,
         true,
         true,
         false,
         {false, false, Action::nothing}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(SessionChoicesRule::applied(c.asked, c.hostBlackout, c.hostLock, c.privacy, c.endAllowed,
                                              c.lockAllowed),
                  c.expected)
            << "case " << i;
    }
    EXPECT_FALSE(SessionChoicesRule::deviceChoosesEnd(SessionChoices{true, true, std::nullopt}, true, true));
    // Log out still counts as the device's choice although the first permission is off, because
    // lock can stand in for it. Asking for nothing under the same permissions does not count.
    EXPECT_TRUE(SessionChoicesRule::deviceChoosesEnd(SessionChoices{{}, {}, Action::logOut}, false, true));
    EXPECT_FALSE(SessionChoicesRule::deviceChoosesEnd(SessionChoices{{}, {}, Action::nothing}, false, true));
}

TEST(EndOfSession, GracePeriodRunsCancelsOrRunsEarly) {
    using Effects = std::vector<E::Effect>;
    // The second member says that the Mac's user ended the session with the key, the third that
    // the session was a second display.
    const E::Event endedLock = E::SessionEnded{Action::lock, false, false};
    {
        E end;
        // `Lift` is not among the effects yet; it comes with a new session or after the pending
        // action has run.
        EXPECT_EQ(end.handle(endedLock), (Effects{E::StartGrace{}}));
        EXPECT_EQ(end.pending(), Action::lock);
        EXPECT_EQ(end.handle(E::NewSession{}), (Effects{E::CancelGrace{}, E::Lift{}}));
        EXPECT_EQ(end.pending(), std::nullopt);
        // A grace timer that fires late, after the cancellation, finds nothing pending and has no
        // effect.
        EXPECT_TRUE(end.handle(E::GraceOver{}).empty());
    }
    {
        E end;
        end.handle(endedLock);
        // The key brings the action forward. The timer is cancelled first so that it cannot fire
        // afterwards, and the action runs before `Lift`.
        EXPECT_EQ(end.handle(E::KeyAtMac{}), (Effects{E::CancelGrace{}, E::Run{Action::lock}, E::Lift{}}));
        EXPECT_TRUE(end.handle(E::KeyAtMac{}).empty());
    }
    {
        E end;
        end.handle(endedLock);
        // No `CancelGrace` here, since the timer has just run out.
        EXPECT_EQ(end.handle(E::GraceOver{}), (Effects{E::Run{Action::lock}, E::Lift{}}));
        EXPECT_TRUE(end.handle(E::GraceOver{}).empty());
    }
    {
        // A later session's ending replaces the pending action.
        E end;
        end.handle(endedLock);
        // The grace period starts afresh for the new action, and the earlier lock is dropped
        // without running.
        EXPECT_EQ(end.handle(E::SessionEnded{Action::sleepDisplay, false, false}),
                  (Effects{E::CancelGrace{}, E::StartGrace{}}));
        EXPECT_EQ(end.pending(), Action::sleepDisplay);
        // Ended with the key, the session runs its own log out at once, in place of the pending
        // sleep.
        EXPECT_EQ(end.handle(E::SessionEnded{Action::logOut, true, false}),
                  (Effects{E::CancelGrace{}, E::Run{Action::logOut}, E::Lift{}}));
        EXPECT_EQ(end.handle(E::SessionEnded{Action::nothing, false, false}), (Effects{E::Lift{}}));
    }
}

TEST(EndOfSession, SecondDisplaySessionsNeverRunTheirOwnAction) {
    using Effects = std::vector<E::Effect>;
    E end;
    // The lock belongs to a second display session and no earlier action is pending, so nothing
    // runs.
    EXPECT_EQ(end.handle(E::SessionEnded{Action::lock, true, true}), (Effects{E::Lift{}}));
    EXPECT_EQ(end.pending(), std::nullopt);
    end.handle(E::SessionEnded{Action::sleepDisplay, false, false});
    // The earlier session's pending action survives a second display ending normally...
    EXPECT_TRUE(end.handle(E::SessionEnded{Action::lock, false, true}).empty());
    EXPECT_EQ(end.pending(), Action::sleepDisplay);
    // ...and runs when the Mac's user ends it with the key.
    EXPECT_EQ(end.handle(E::SessionEnded{Action::lock, true, true}),
              (Effects{E::CancelGrace{}, E::Run{Action::sleepDisplay}, E::Lift{}}));
    // Once the action has run, no trace of it is left and the state equals a new one.
    EXPECT_EQ(end, E{});

    // Waiting needs an action to run and a session that is not a second display; the third flag
    // marks the latter.
    EXPECT_TRUE(E::waitsForGrace(Action::lock, false, false));
    EXPECT_FALSE(E::waitsForGrace(Action::nothing, false, false));
    EXPECT_FALSE(E::waitsForGrace(Action::lock, false, true));
    EXPECT_TRUE(E::endsAsSecondDisplay(false, true, Action::nothing));
    EXPECT_FALSE(E::endsAsSecondDisplay(false, true, Action::lock));
    EXPECT_TRUE(E::endsAtOnce(false, true, false));
    EXPECT_FALSE(E::endsAtOnce(false, true, true));
}

TEST(HandsOffConnect, OnlyFreshConnectionsChangeTheRememberedMac) {
    HandsOffConnect rule;
    const SessionChoices card{true, true, Action::lock};
    // With no Mac remembered, the card's choices are asked for unchanged and the second member
    // stays empty.
    EXPECT_EQ(rule.ask("studio", false, card), (HandsOffConnect::Ask{card, std::nullopt}));

    rule.connecting("studio", true, true);
    // For the remembered Mac the card is replaced by `leaveAsIs`, so the choices already in force
    // there are not overwritten.
    EXPECT_EQ(rule.ask("studio", false, card), (HandsOffConnect::Ask{HandsOffConnect::leaveAsIs, true}));
    // Names are compared with case, so "Studio" is a different Mac from "studio".
    EXPECT_EQ(rule.ask("Studio", false, card), (HandsOffConnect::Ask{card, std::nullopt}));
    // With the second argument true nothing is asked, even of the remembered Mac.
    EXPECT_EQ(rule.ask("studio", true, card), HandsOffConnect::Ask{});

    rule.connecting("studio", false, false); // a reconnect keeps the state
    EXPECT_EQ(rule.mac(), "studio");
    // The same call marked as fresh forgets the Mac, which the reconnect above did not.
    rule.connecting("studio", false, true);
    EXPECT_EQ(rule.mac(), std::nullopt);
    EXPECT_EQ(rule.ask("studio", false, std::nullopt), HandsOffConnect::Ask{});
}
