#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvane::host {

// The game-pad self-test ("--gamepad-selftest"): presents a virtual pad and reads it back. Prints one line
// per check; exit status 0 when all passed, 1 otherwise.
struct GamepadSelfTest {
    using Step = std::function<void(const std::string& name, bool passed, const std::string& detail)>;
    struct Probe {
        // Nothing when virtual pads can be made, else why not.
        std::function<std::optional<std::string>()> canMakePads;
        // The virtual pads' own checks (button, stick, rumble, removal); the failures counted. Plugs in with
        // the virtual game pads.
        std::function<int(const Step&)> runPads;
    };
    static int run(const Probe& probe, const std::function<void(const std::string&)>& print);
    static std::optional<std::string> uhidAccess(const std::string& path);
};

// The self-test of this machine's /dev/uhid, printed to standard output.
int runGamepadSelfTest();

} // namespace quorvane::host
