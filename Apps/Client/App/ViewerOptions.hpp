#pragma once

// Every switch the viewer takes, read once in main into one value that is handed down: the model (and the
// views through it) gets `model`, a staged run `staging`, the automation beside the model `automation`, the
// sessions' media get `media`, main keeps the log path and the link. No other unit looks at the command line.

#include "Client/Core/ModelSwitches.hpp"
#include "Client/Diagnostics/Automation.hpp"
#include "Client/Diagnostics/StagingSwitches.hpp"
#include "Client/Home/HomeAids.hpp"
#include "Client/Session/MediaSwitches.hpp"
#include "QuorvaneKit/Base/Switches.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::client {

struct ViewerOptions {
    std::optional<std::string> log;
    std::optional<std::string> pictureTimes;
    // "--pair-file": where the pairing code is to be read from (takePairingCodeFile reads it into
    // model.pair), so that it never shows on the command line, which every user of the machine can read.
    std::optional<std::string> pairFile;
    ModelSwitches model;
    // The staged demonstration and its made-up answers, put into the model's environment (StagedRun).
    StagingSwitches staging;
    // Automation that drives the model from outside (Automation).
    AutomationSwitches automation;
    MediaSwitches media;
    // "--slow-decode" in milliseconds, as given; `media` has it in microseconds.
    std::optional<double> slowDecode;
    // The first "quorvane:" link among the positional arguments (a desktop entry's "%u").
    std::optional<std::string> link;
    // Files handed to the viewer to send, as "file://" links: positional arguments that are "file:" links or
    // paths of files that exist (made absolute).
    std::vector<std::string> files;
    bool anySwitch = false;

    static std::span<const switches::Switch<ViewerOptions>> table();
    // "file://" and the path, percent-encoded.
    static std::string fileLink(const std::filesystem::path& file);
    // Reads the arguments after the program's path; a refusal or "--help" leaves `options` empty.
    static switches::Parsed<ViewerOptions> parse(std::span<const std::string> arguments);
    // What "--help" prints: the user's switches; `all` ("--help-all"): the test and measurement aids too.
    static std::string help(bool all = false);
    // Reads the code "--pair-file" names (a file only this user can read, or "-" for standard input) into
    // model.pair; the refusal when it cannot be read, is open to other users, holds no code, or "--pair"
    // gives one too.
    static std::optional<std::string> takePairingCodeFile(ViewerOptions& options);
    // What the staging switches show on the home screen: its views of the made-up hosts only with them.
    home::HomeAids homeAids() const;
};

} // namespace quorvane::client
