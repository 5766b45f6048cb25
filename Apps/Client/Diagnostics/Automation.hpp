#pragma once

// Automation that drives the model from outside, as scripts and tests ask on the command line: each part
// works through the model's public parts, beside the model, and nothing of it runs without its switch.

#include "Client/Model/ClientModel.hpp"

#include <optional>
#include <string>

namespace quorvane::client {

// The automation switches, as the command line gives them (ViewerOptions). A user's run has none of them.
struct AutomationSwitches {
    // "--terminal-test": 8 s on, a terminal opens on the session's host (or the first saved one); 4 s later
    // the line of "--terminal-type" (or one of the test's own) is typed, with "--terminal-flood" a flood
    // too; what the terminal shows and its counts are logged.
    bool terminalTest = false;
    std::optional<std::string> terminalType;
    bool terminalFlood = false;
};

// Puts the automation `switches` ask for beside the model `env` makes (after whatever is there already);
// with none of it `env` stays as it is.
void automateRun(ClientModel::Environment& env, const AutomationSwitches& switches);

} // namespace quorvane::client
