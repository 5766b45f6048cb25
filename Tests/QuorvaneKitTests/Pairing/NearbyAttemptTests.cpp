/*
 * Drives a pairing attempt as a state machine: each event returns the next step, which is to show,
 * to keep the pairing or to end with a sentence. Without a cable, keeping needs both the user's
 * confirmation and a positive result, in either order; over a cable, the result must come with the
 * cable confirmed. Once an attempt is over, later events change nothing.
 */
#include "QuorvaneKit/Pairing/NearbyAttempt.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using A = NearbyAttempt;

namespace {
PairingCode code() {
    // The name differs from the "Studio" the attempts start with, so the expected sentences reveal
    // which of the two was used.
    return PairingCode(Bytes(32, 1), Bytes(16, 0), 47800, "Studio Mac", {"10.0.0.2"});
}
A::Step ended(const char* sentence) {
    return A::End{std::string(sentence)};
}
} // namespace

TEST(NearbyAttempt, KeptWhicheverAgreementComesLast) {
    A macFirst("Studio", false);
    EXPECT_EQ(macFirst.numberCame("123 456", code()), A::Step(A::Show{}));
    EXPECT_EQ(macFirst.hostName, "Studio Mac");
    EXPECT_EQ(macFirst.resultCame(true, false), A::Step(A::Show{}));
    // After a positive result a hang-up is merely recorded, because the user may still be
    // comparing the number.
    EXPECT_EQ(macFirst.hungUp(), A::Step(A::Show{}));
    EXPECT_TRUE(macFirst.macHungUp);
    EXPECT_EQ(macFirst.confirm(), A::Step(A::Keep{code()}));
    EXPECT_TRUE(macFirst.over);

    A userFirst("Studio", false);
    userFirst.numberCame("123 456", code());
    EXPECT_EQ(userFirst.confirm(), A::Step(A::Show{}));
    EXPECT_EQ(userFirst.resultCame(true, true), A::Step(A::Keep{code()}));
}

TEST(NearbyAttempt, CableNeedsTheCableNotTheNumber) {
    A held("Studio", true);
    held.numberCame("000 042", code());
    // Confirming the number has no effect in cable mode and is not remembered.
    EXPECT_EQ(held.confirm(), A::Step(A::Show{}));
    EXPECT_FALSE(held.confirmed);
    EXPECT_EQ(held.resultCame(true, true), A::Step(A::Keep{code()}));

    A unplugged("Studio", true);
    unplugged.numberCame("000 042", code());
    EXPECT_EQ(
        unplugged.resultCame(true, false),
        ended("Pairing with Studio Mac was stopped: the cable could not be confirmed. Plug it in again and "
              "try again."));
}

TEST(NearbyAttempt, EndingsAndTheirNames) {
    A early("Studio", false);
    // There is no number to agree to yet, so this confirmation is dropped and not saved for later.
    EXPECT_EQ(early.confirm(), A::Step(A::Show{}));
    EXPECT_FALSE(early.confirmed);
    EXPECT_EQ(early.hungUp(),
              ended("Studio is not accepting pairing right now. On Studio, open Quorvane Host's "
                    "menu and choose Pair a device\u2026, then try again."));
    A cable("Studio", true);
    EXPECT_EQ(cable.hungUp(),
              ended("Studio is not accepting pairing over the cable right now. Make sure it is "
                    "unlocked, then try again."));
    A late("Studio", false);
    late.numberCame("123 456", code());
    EXPECT_EQ(late.hungUp(), ended("Studio Mac ended the pairing."));
    A refused("Studio", false);
    refused.numberCame("123 456", code());
    EXPECT_EQ(refused.resultCame(false, false), ended("Studio Mac did not allow the pairing."));
    A odd("Studio", false);
    odd.numberCame("123 456", code());
    // This sentence keeps the starting name even though a code with another name has arrived.
    EXPECT_EQ(odd.stopped(),
              ended("Pairing with Studio was stopped: what it sent did not add up. Try again; if it "
                    "happens again, do not pair on this network."));

    A once("Studio", false);
    EXPECT_EQ(once.timedOut(), ended("Pairing timed out."));
    // The snapshot lets the loop prove that late events leave the whole state equal, not just that
    // they return Show.
    const A after = once;
    for (auto event : {&A::timedOut, &A::cancel, &A::stopped, &A::hungUp, &A::confirm}) {
        EXPECT_EQ((once.*event)(), A::Step(A::Show{}));
        EXPECT_EQ(once, after);
    }
    EXPECT_EQ(once.resultCame(true, true), A::Step(A::Show{}));
    A cancelled("Studio", false);
    // A cancel ends without a sentence.
    EXPECT_EQ(cancelled.cancel(), A::Step(A::End{std::nullopt}));
}
