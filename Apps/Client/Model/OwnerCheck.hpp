#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A check that answers what a test sets, when the test says.
class FakeOwnerCheck final : public OwnerCheck {
public:
    std::string name() const override { return "the password"; }
    void ask(const std::string& reason, Done done) override {
        reasons.push_back(reason);
        pending = std::move(done);
    }
    void answer(Answer a) {
        auto d = std::move(pending);
        pending = nullptr;
        if (d) d(a);
    }
    std::vector<std::string> reasons;
    Done pending;
};

} // namespace quorvane::client
