/*
 * Tracks one pairing attempt as events arrive and answers each with the step to take. A pairing is
 * kept once the host has allowed it, its code is learned, and this side agrees: by the user's
 * confirmation, or over a cable by the connection being held to that cable. After over is set,
 * later events change nothing and return Show.
 */
#include "QuorvaneKit/Pairing/NearbyAttempt.hpp"

namespace quorvane {

NearbyAttempt::NearbyAttempt(std::string name, bool overCable)
    : hostName(name), overCable(overCable), asked(name) {}

NearbyAttempt::Step NearbyAttempt::end(std::optional<std::string> sentence) {
    over = true;
    return End{std::move(sentence)};
}

// Confirmation and permission may come in either order, so both paths end here and the later one
// yields Keep.
NearbyAttempt::Step NearbyAttempt::keepIfAgreed(bool heldToCable) {
    if (!allowed || !learned) return Show{};
    const bool agreed = overCable ? heldToCable : confirmed;
    if (agreed) {
        over = true;
        return Keep{*learned};
    }
    // Over a cable confirm() is ignored, so no later agreement could rescue the attempt.
    if (overCable)
        return end("Pairing with " + hostName +
                   " was stopped: the cable could not be confirmed. Plug it in again and try again.");
    return Show{};
}

NearbyAttempt::Step NearbyAttempt::numberCame(const std::string& n, const PairingCode& host) {
    if (over) return Show{};
    learned = host;
    // From here on the host's own name is used, while asked keeps the name the attempt began with.
    hostName = host.hostName;
    number = n;
    return Show{};
}

NearbyAttempt::Step NearbyAttempt::resultCame(bool isAllowed, bool heldToCable) {
    if (over) return Show{};
    if (!isAllowed) return end(hostName + " did not allow the pairing.");
    allowed = true;
    return keepIfAgreed(heldToCable);
}

NearbyAttempt::Step NearbyAttempt::confirm() {
    if (over || !number || overCable) return Show{};
    confirmed = true;
    return keepIfAgreed(false);
}

NearbyAttempt::Step NearbyAttempt::cancel() {
    if (over) return Show{};
    return end(std::nullopt);
}

NearbyAttempt::Step NearbyAttempt::hungUp() {
    if (over) return Show{};
    if (number) {
        // The host may hang up once it has allowed the pairing; the attempt stays open so that
        // confirm() can still keep it.
        if (allowed) {
            macHungUp = true;
            return Show{};
        }
        return end(hostName + " ended the pairing.");
    }
    if (overCable)
        return end(
            asked +
            " is not accepting pairing over the cable right now. Make sure it is unlocked, then try again.");
    return end(asked + " is not accepting pairing right now. On " + asked +
               ", open Quorvane Host's menu and choose Pair a device\u2026, then try again.");
}

NearbyAttempt::Step NearbyAttempt::stopped() {
    if (over) return Show{};
    return end(
        "Pairing with " + asked +
        " was stopped: what it sent did not add up. Try again; if it happens again, do not pair on this "
        "network.");
}

NearbyAttempt::Step NearbyAttempt::timedOut() {
    if (over) return Show{};
    return end("Pairing timed out.");
}

} // namespace quorvane
