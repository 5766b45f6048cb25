#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::platform {
class DispatchQueue;
}

namespace quorvane::client {

class Notices;
class OwnerCheck;

// Asks the owner of this device before a guarded step (connecting to a host marked "ask first", taking that
// mark off), one check at a time. Main queue only.
class OwnerGate : public std::enable_shared_from_this<OwnerGate> {
public:
    struct Setup {
        // None: nothing guarded ever goes ahead.
        std::shared_ptr<OwnerCheck> check;
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<Notices> notices;
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<OwnerGate> make(Setup setup);

    bool authenticating() const { return authenticating_; }
    // What is asked for, for sentences ("the password").
    std::string checkName() const;
    // Asks with `reason`; `then` runs on the main queue once the owner is confirmed. Nothing is asked while
    // another check is under way; a failure leaves the message.
    void ask(const std::string& reason, std::function<void()> then);

private:
    explicit OwnerGate(Setup setup) : setup_(std::move(setup)) {}

    Setup setup_;
    bool authenticating_ = false;
};

} // namespace quorvane::client
