#pragma once

#include <optional>
#include <string>

namespace quorvane::platform {

// Checks a password of the user running this process through PAM's "login" service (authentication and
// account only; no session is opened). Blocks: call off the main thread. The password is wiped after use.
struct PamCheck {
    enum class Result { accepted, refused, unavailable };
    struct Answer {
        Result result = Result::unavailable;
        // PAM's code for a refusal or failure.
        std::optional<int> code;
    };
    static Answer check(std::string password, const std::string& service = "login");
    // The name of the user running this process, or none.
    static std::optional<std::string> userName();
};

} // namespace quorvane::platform
