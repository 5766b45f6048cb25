#pragma once

#include <optional>
#include <string>

namespace quorvane::platform {

// Checks the password of the user this process runs as, through PAM's "login" service. Blocks (PAM may
// delay a failure on purpose): never call it on the main thread or a service's queue.
struct PasswordCheck {
    struct Result {
        bool confirmed = false;
        // PAM's reason when not confirmed.
        std::string error;
        // PAM refused the password itself (as against a check that could not run).
        bool wrong = false;
    };
    static Result check(const std::string& password, const std::string& service = "login");
    // The name of the user this process runs as; none when it has no entry.
    static std::optional<std::string> userName();
};

} // namespace quorvane::platform
