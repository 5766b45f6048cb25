#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::client {

// Asks the person at this device to prove they are its owner before something guarded happens.
class OwnerCheck {
public:
    enum class Outcome { confirmed, cancelled, failed };
    struct Answer {
        Outcome outcome = Outcome::failed;
        // The platform's error code of a failure, when it has one.
        std::optional<int> code;
    };
    using Done = std::function<void(Answer)>;

    virtual ~OwnerCheck() = default;
    // What is asked for, for the model's sentences ("the password").
    virtual std::string name() const = 0;
    // Asks with `reason`; `done` may run on any thread.
    virtual void ask(const std::string& reason, Done done) = 0;
};

} // namespace quorvane::client
