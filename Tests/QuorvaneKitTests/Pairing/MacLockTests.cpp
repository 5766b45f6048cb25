/*
 * Checks both ends of a remote lock request. The host turns its verdict on a device into a
 * handshake answer and then, given the first message, into a step; the client treats a Pong as
 * confirmation when it matches the Ping it sent. Other cases turn a handshake reply, or a bare
 * status, into an offer to lock or a refusal sentence. The last test decides from two time values
 * and a window whether a lock began at the machine itself.
 */
#include "QuorvaneKit/Pairing/MacLock.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(MacLock, HostAnswersAndSteps) {
    EXPECT_EQ(MacLock::handshakeAnswer(DeviceVerdict::allowed), std::make_pair(HandshakeStatus::ok, true));
    // Three different reasons collapse into one status, so the device cannot tell from this answer
    // which of them applied.
    for (auto v : {DeviceVerdict::notAllowed, DeviceVerdict::locked, DeviceVerdict::switchedOff})
        EXPECT_EQ(MacLock::handshakeAnswer(v), std::make_pair(HandshakeStatus::lockOff, false));
    const Ping ping = MacLock::ask(1234);
    EXPECT_EQ(ping, (Ping{1, 1234}));
    EXPECT_EQ(MacLock::step(&ping, DeviceVerdict::allowed, false), MacLock::Step::lock);
    // The last argument says the screen is already locked. The device still gets its confirmation,
    // but no second lock is started.
    EXPECT_EQ(MacLock::step(&ping, DeviceVerdict::allowed, true), MacLock::Step::answerLocked);
    EXPECT_EQ(MacLock::step(&ping, DeviceVerdict::notAllowed, false), MacLock::Step::hangUp);
    EXPECT_EQ(MacLock::step(nullptr, DeviceVerdict::allowed, false), MacLock::Step::hangUp);
    EXPECT_EQ(MacLock::step(ControlMessage(ping), DeviceVerdict::allowed, false), MacLock::Step::lock);
    EXPECT_EQ(MacLock::step(ControlMessage(Pong{1, 1234, 5}), DeviceVerdict::allowed, false),
              MacLock::Step::hangUp);
}

TEST(MacLock, ClientAcceptsOnlyTheMatchingPong) {
    const Ping asked = MacLock::ask(1234);
    const ControlMessage confirmation = MacLock::done(asked, 999);
    ASSERT_TRUE(confirmation.is<Pong>());
    EXPECT_EQ(*confirmation.as<Pong>(), (Pong{1, 1234, 999}));
    EXPECT_TRUE(MacLock::isDone(confirmation, asked));
    // The confirmation survives the wire.
    EXPECT_TRUE(MacLock::isDone(
        ControlMessage::decode(confirmation.typeCode(), confirmation.encodedPayload()), asked));
    // The Ping carries the same two values as the expected answer, so this fails on message type
    // alone.
    EXPECT_FALSE(MacLock::isDone(ControlMessage(asked), asked));
    // Each Pong differs from the request in one field, which proves that both fields are compared.
    const Pong otherClock{1, 1235, 999}, otherSeq{2, 1234, 999};
    EXPECT_FALSE(MacLock::isDone(&otherClock, asked));
    EXPECT_FALSE(MacLock::isDone(&otherSeq, asked));
    EXPECT_FALSE(MacLock::isDone(nullptr, asked));
}

TEST(MacLock, OfferedAndRefusals) {
    HandshakeReply reply;
    reply.status = HandshakeStatus::ok;
    EXPECT_FALSE(MacLock::offered(reply));
    EXPECT_EQ(MacLock::refusal(reply, "Studio"),
              "Studio cannot be locked from here: its Quorvane Host is too old. Update it on that computer.");
    // The lock field has three states: unset reads as a host too old to know it, false as a
    // refusal, true as an offer.
    reply.lock = false;
    EXPECT_FALSE(MacLock::offered(reply));
    EXPECT_EQ(MacLock::refusal(reply, "Studio"),
              "Studio lets this device watch only, so it cannot be locked from "
              "here. That is set in Quorvane Host's menu there.");
    // A device that may control the host (it may use it as a second display) but is refused the lock: the
    // host has nothing that locks its screen.
    reply.secondDisplay = true;
    EXPECT_EQ(MacLock::refusal(reply, "Studio"),
              "Studio cannot lock its screen: no session manager runs there.");
    reply.secondDisplay.reset();
    reply.lock = true;
    EXPECT_TRUE(MacLock::offered(reply));
    EXPECT_EQ(MacLock::refusal(reply, "Studio"), std::nullopt);
    // The lock field is still true here, so a status other than ok must win over it.
    reply.status = HandshakeStatus::notPaired;
    EXPECT_FALSE(MacLock::offered(reply));
    EXPECT_EQ(MacLock::refusal(reply, "Studio"),
              "Studio no longer has this device on its list. Pair with it again.");
    // A word that matches no known status must still produce a general sentence.
    reply.status = Word<HandshakeStatus>::fromText("busy");
    EXPECT_EQ(MacLock::refusal(reply, "Studio"), "Studio refused. Try again, or pair with it again.");
    EXPECT_FALSE(MacLock::offered(std::nullopt));

    using Answer = std::optional<Word<HandshakeStatus>>;
    EXPECT_EQ(MacLock::refusal(Answer(HandshakeStatus::ok), "Studio"), std::nullopt);
    EXPECT_EQ(MacLock::refusal(Answer(HandshakeStatus::lockOff), "Studio"),
              "Studio lets this device watch only, so it cannot be locked from here. That is set in Quorvane "
              "Host's menu there.");
    EXPECT_EQ(MacLock::refusal(Answer(HandshakeStatus::notPaired), "Studio"),
              "Studio no longer has this device on its list. Pair with it again.");
    EXPECT_EQ(MacLock::refusal(Answer(Word<HandshakeStatus>::fromText("odd")), "Studio"),
              "Studio refused. Try again, or pair with it again.");
    EXPECT_EQ(MacLock::refusal(Answer(), "Studio"), "Studio gave no answer.");
}

TEST(LockOrigin, AtTheMacUnlessADeviceAskedWithinTheWindow) {
    const std::uint64_t window = 10'000'000;
    // A request time of 0 means no device asked: the gap of 5 lies well inside the window, yet the
    // result is true.
    EXPECT_TRUE(LockOrigin::atTheMac(0, 5, window));
    EXPECT_TRUE(LockOrigin::atTheMac(0, 50'000'000, window));
    // The window is inclusive: 11,000,000 - 1,000,000 is exactly 10,000,000 and still counts as
    // the device's lock, while one unit more does not.
    EXPECT_FALSE(LockOrigin::atTheMac(1'000'000, 11'000'000, window));
    EXPECT_TRUE(LockOrigin::atTheMac(1'000'000, 11'000'001, window));
    EXPECT_FALSE(LockOrigin::atTheMac(1'000'000, 1'000'000, window));
    // A request stamped later than the lock cannot have caused it, so the order of the two values
    // matters as well as their distance.
    EXPECT_TRUE(LockOrigin::atTheMac(2'000'000, 1'000'000, window));
}
