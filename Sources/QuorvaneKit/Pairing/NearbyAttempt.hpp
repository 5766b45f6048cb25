#pragma once

// The client's state of one pairing without a code. Each event gives a step for the client model: keep the
// pairing, end the attempt with a sentence, or just show the changed state.

#include "QuorvaneKit/Crypto/PairingCode.hpp"

#include <optional>
#include <string>
#include <variant>

namespace quorvane {

struct NearbyAttempt {
    struct Keep {
        PairingCode code;
        bool operator==(const Keep&) const = default;
    };
    struct End {
        std::optional<std::string> sentence;
        bool operator==(const End&) const = default;
    };
    struct Show {
        bool operator==(const Show&) const = default;
    };
    using Step = std::variant<Keep, End, Show>;

    std::string hostName;
    bool overCable = false;
    std::optional<std::string> number;
    bool confirmed = false;
    bool allowed = false;
    bool macHungUp = false;
    std::string asked;
    std::optional<PairingCode> learned;
    bool over = false;

    NearbyAttempt(std::string hostName, bool overCable);

    Step numberCame(const std::string& number, const PairingCode& host);
    Step resultCame(bool allowed, bool heldToCable);
    Step confirm();
    Step cancel();
    Step hungUp();
    Step stopped();
    Step timedOut();

    bool operator==(const NearbyAttempt&) const = default;

private:
    Step keepIfAgreed(bool heldToCable);
    Step end(std::optional<std::string> sentence);
};

} // namespace quorvane
