#pragma once

// Every switch quorvane-host takes, read once in main into one value that is handed down: the server and its
// sessions get `preferences`, the capture gets `capture`, and the assembly and the model read the rest. No
// other unit looks at the command line.

#include "Host/Capture/CaptureEncoder.hpp"
#include "Host/Capture/EncoderTier.hpp"
#include "Host/Server/HostPreferences.hpp"
#include "QuorvaneKit/Base/Switches.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::host {

struct HostOptions {
    // Start-up and the model.
    bool gamepadSelftest = false;
    bool printPairingCode = false;
    bool scratch = false;
    bool showGuide = false;
    // Open the panel: the running copy's when one serves, else this copy's once it serves.
    bool show = false;
    std::optional<std::string> log;
    std::optional<std::string> pictureTimes;
    std::optional<std::string> setLoginAgent;
    bool turnOnStartAtLogin = false;
    std::optional<double> drop;
    std::optional<std::string> encoder;
    std::optional<std::string> writePairingCode;
    bool nearbyAutoAllow = false;
    std::optional<std::string> devicesMay;
    // Test aids of scratch runs: the gesture test, and the test panel at once or after that many seconds.
    bool gestureTest = false;
    bool testWindow = false;
    std::optional<double> testWindowAfter;
    // Test aids of the file intake: fetches answered as locked for that many seconds from the first one,
    // and every folder listing held back that many seconds.
    std::optional<double> lockedForFiles;
    std::optional<double> slowFolders;
    // Test aid of sessions' game pads: where /dev/uhid cannot be opened, stand-in pads that log what they
    // are given and rumble while south is held.
    bool standInPads = false;
    // The version feed to read instead of the maker's (a test feed).
    std::optional<std::string> updateFeed;
    // Sessions' input and pictures.
    bool logKeys = false;
    std::optional<std::string> codec;
    // The tier "--codec" names.
    std::optional<EncoderTier> codecTier;
    std::optional<std::int64_t> expfps;
    HostPreferences::Switches preferences;
    CaptureOptions capture;
    // "--still-test": the screen looks still three seconds in six (Host/Diagnostics/StillScreenTest).
    bool stillTest = false;
    // Some switch was given (a copy started by hand has none).
    bool anySwitch = false;

    static std::span<const switches::Switch<HostOptions>> table();
    // Reads the arguments after the program's path; a refusal or "--help" leaves `options` empty.
    static switches::Parsed<HostOptions> parse(std::span<const std::string> arguments);
    // What "--help" prints: the user's switches; `all` ("--help-all"): the test and measurement aids too.
    static std::string help(bool all = false);
};

} // namespace quorvane::host
