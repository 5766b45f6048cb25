#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// What the accessibility layer says about the keyboard focus on the desktop.
class FocusReader {
public:
    // A system password prompt in front: its program's name, whether its password field has the focus, and
    // what has the focus (for the log).
    struct Prompt {
        std::string name;
        bool hasFocus = false;
        std::string focus;
    };
    virtual ~FocusReader() = default;
    // Whether a prompt could be in front at all (a secure keyboard grab is held); false skips the look.
    virtual bool secureInput() = 0;
    virtual std::vector<Prompt> prompts() = 0;
};

// For desktops without an accessibility bus: never a prompt.
class NoFocusReader final : public FocusReader {
public:
    bool secureInput() override { return false; }
    std::vector<Prompt> prompts() override { return {}; }
};

} // namespace quorvane::platform
