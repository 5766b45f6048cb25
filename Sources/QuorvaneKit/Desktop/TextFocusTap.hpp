#pragma once

namespace quorvane {

// What the host says of the text field in focus: whether there is one, whether the user tapped into it, and
// whether it takes a password.
struct TextFocusTap {
    struct Report {
        bool focused = false;
        bool tapped = false;
        bool secure = false;
        bool operator==(const Report&) const = default;
    };
};

} // namespace quorvane
