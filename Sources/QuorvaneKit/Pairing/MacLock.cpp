/*
 * Both ends of a lock request take their decisions here. The host answers the handshake from the
 * device's verdict, judges the first message with step() and confirms with done(). The client
 * sends the ping from ask(), matches the pong with isDone() and turns refusals into sentences.
 * Nothing is remembered between the steps, so callers pass in the verdict, the ping and the times.
 */
#include "QuorvaneKit/Pairing/MacLock.hpp"

namespace quorvane {

namespace {

std::string watchOnly(const std::string& name) {
    return name + " lets this device watch only, so it cannot be locked from here. That is set in Quorvane "
                  "Host's menu there.";
}
std::string notPaired(const std::string& name) {
    return name + " no longer has this device on its list. Pair with it again.";
}
std::string refused(const std::string& name) {
    return name + " refused. Try again, or pair with it again.";
}

} // namespace

std::pair<HandshakeStatus, bool> MacLock::handshakeAnswer(DeviceVerdict verdict) {
    if (verdict == DeviceVerdict::allowed) return {HandshakeStatus::ok, true};
    return {HandshakeStatus::lockOff, false};
}

MacLock::Step MacLock::step(const Ping* first, DeviceVerdict verdict, bool locked) {
    // The verdict is tested again after the handshake, so a device no longer allowed by then is
    // hung up on.
    if (!first || verdict != DeviceVerdict::allowed) return Step::hangUp;
    return locked ? Step::answerLocked : Step::lock;
}

ControlMessage MacLock::done(const Ping& ping, std::uint64_t hostMicros) {
    return Pong::answering(ping, hostMicros);
}

Ping MacLock::ask(std::uint64_t clientMicros) {
    return Ping{1, clientMicros};
}

bool MacLock::isDone(const Pong* received, const Ping& asked) {
    // Both fields have to match, so a pong for another ping does not pass as the confirmation.
    return received && received->seq == asked.seq && received->clientMicros == asked.clientMicros;
}

bool MacLock::offered(const std::optional<HandshakeReply>& reply) {
    return reply && reply->status == HandshakeStatus::ok && reply->lock == true;
}

std::optional<std::string> MacLock::refusal(const HandshakeReply& reply, const std::string& name) {
    if (reply.status == HandshakeStatus::ok) {
        // An absent lock field and a false one differ: absent means the host is too old, false
        // means it will not lock for this device.
        if (!reply.lock)
            return name +
                   " cannot be locked from here: its Quorvane Host is too old. Update it on that computer.";
        if (*reply.lock) return std::nullopt;
        // A device that may use the host as its second display may control it (the same switch): what
        // keeps it from locking is the host itself, which has nothing that locks its screen.
        if (reply.secondDisplay.value_or(false))
            return name + " cannot lock its screen: no session manager runs there.";
        return watchOnly(name);
    }
    if (reply.status == HandshakeStatus::notPaired) return notPaired(name);
    return refused(name);
}

std::optional<std::string> MacLock::refusal(const std::optional<Word<HandshakeStatus>>& answer,
                                            const std::string& name) {
    if (!answer) return name + " gave no answer.";
    // No value means no refusal, so the client can go on.
    if (*answer == HandshakeStatus::ok) return std::nullopt;
    if (*answer == HandshakeStatus::lockOff) return watchOnly(name);
    if (*answer == HandshakeStatus::notPaired) return notPaired(name);
    return refused(name);
}

bool LockOrigin::atTheMac(std::uint64_t askedMicros, std::uint64_t nowMicros, std::uint64_t window) {
    // The future case is tested before the subtraction, which would wrap on unsigned values. With
    // a window of 5 and a request at 100, a lock at 105 is the device's and one at 106 was made at
    // the Mac; 0 stands for no request.
    return askedMicros == 0 || askedMicros > nowMicros || nowMicros - askedMicros > window;
}

} // namespace quorvane
