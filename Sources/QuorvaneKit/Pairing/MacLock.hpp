#pragma once

// Locking a Mac from outside a session: a short control connection with the intent "lock", one ping asking
// for the lock and the pong confirming it. Also the rule that tells a lock made at the Mac from one a device
// asked for.

#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quorvane {

struct MacLock {
    static constexpr HandshakeIntent intent = HandshakeIntent::lock;
    enum class Step { lock, answerLocked, hangUp };

    // Host: the status word and whether the connection stays open.
    static std::pair<HandshakeStatus, bool> handshakeAnswer(DeviceVerdict verdict);
    // Host: the first message on the open connection (nullptr when it is not a ping).
    static Step step(const Ping* first, DeviceVerdict verdict, bool locked);
    static Step step(const ControlMessage& first, DeviceVerdict verdict, bool locked) {
        return step(first.as<Ping>(), verdict, locked);
    }
    static ControlMessage done(const Ping& ping, std::uint64_t hostMicros);

    // Client.
    static Ping ask(std::uint64_t clientMicros);
    static bool isDone(const Pong* received, const Ping& asked);
    static bool isDone(const ControlMessage& received, const Ping& asked) {
        return isDone(received.as<Pong>(), asked);
    }
    static bool offered(const std::optional<HandshakeReply>& statusReply);
    static std::optional<std::string> refusal(const HandshakeReply& statusReply, const std::string& name);
    // No answer at all is its own sentence.
    static std::optional<std::string> refusal(const std::optional<Word<HandshakeStatus>>& lockAnswer,
                                              const std::string& name);
};

struct LockOrigin {
    // A lock within `window` after a device asked for one was that device's; any other lock was made at the
    // Mac.
    static bool atTheMac(std::uint64_t askedMicros, std::uint64_t nowMicros, std::uint64_t window);
};

} // namespace quorvane
