#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quorvane::host {

// The game-pad self-test ("--gamepad-selftest"): presents a virtual pad and reads it back as a game on this
// machine would, through the input device the kernel makes of it. Prints one line per check; exit status 0
// when all passed, 1 otherwise, 3 when it ran over its limit.
struct GamepadSelfTest {
    static constexpr int limitSeconds = 15;
    // The limit in milliseconds instead, for tests; read once as the self-test starts.
    static constexpr const char* limitVariable = "QUORVANE_SELFTEST_LIMIT_MS";
    // The limit `override` (the variable's text, if set) gives; 15 s when it is unset or not a count.
    static std::chrono::milliseconds limit(const char* override);
    using Step = std::function<void(const std::string& name, bool passed, const std::string& detail)>;
    struct Probe {
        // Nothing when virtual pads can be made, else why not.
        std::function<std::optional<std::string>()> canMakePads;
        // The virtual pads' own checks (found, button, stick, rumble, removal); the failures counted, plus
        // one when they had to stop early.
        std::function<int(const Step&)> runPads;
    };
    static int run(const Probe& probe, const std::function<void(const std::string&)>& print);
    static std::optional<std::string> uhidAccess(const std::string& path);
};

// The self-test of this machine's /dev/uhid, printed to standard output; where there is none it says it was
// skipped and ends with 0.
int runGamepadSelfTest();

} // namespace quorvane::host
