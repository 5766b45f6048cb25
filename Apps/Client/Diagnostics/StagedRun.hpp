#pragma once

// A staged run: what the demonstration switches play in place of real hosts, put into the model's
// environment before the model is made. The made-up hosts stand in for the saved ones and get made-up
// statuses, app lists and pins are made up, a lock period is played, and with "--stage" no session dials:
// each attempt's session is made as usual and stays as it is. Any host's made-up answers (MadeUpAnswers) are
// played here too. The model never asks which of it runs.

#include "Client/Diagnostics/StagedApps.hpp"
#include "Client/Model/ClientModel.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::client {

// Sessions made by `make` that never dial: their start is only logged.
std::function<ViewerSession(const std::string& host)>
stagedSessions(std::function<ViewerSession(const std::string& host)> make,
               std::function<void(std::string_view)> log);

// Puts what `staging` asks for into `env`; with none of it `env` stays as it is.
void stageRun(ClientModel::Environment& env, const StagingSwitches& staging);

} // namespace quorvane::client
