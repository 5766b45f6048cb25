#pragma once

#include "Client/App/ViewerOptions.hpp"
#include "Client/Diagnostics/Automation.hpp"
#include "Client/Diagnostics/StagedHosts.hpp"
#include "Client/Diagnostics/StagedRun.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::client::testing {

// The model's part of a viewer command line, read by the program's own parser; a refused line fails the test.
inline ModelSwitches modelSwitches(const std::vector<std::string>& arguments) {
    const auto parsed = ViewerOptions::parse(arguments);
    if (!parsed.options) {
        ADD_FAILURE() << "the viewer refuses this command line: " << parsed.refusal.value_or("(help)");
        return {};
    }
    return parsed.options->model;
}

// The staging part of a viewer command line, and the home screen's staged views it asks for.
inline StagingSwitches stagingSwitches(const std::vector<std::string>& arguments) {
    const auto parsed = ViewerOptions::parse(arguments);
    return parsed.options ? parsed.options->staging : StagingSwitches{};
}
inline home::HomeAids homeAids(const std::vector<std::string>& arguments) {
    const auto parsed = ViewerOptions::parse(arguments);
    return parsed.options ? parsed.options->homeAids() : home::HomeAids{};
}

// What the program puts into the model's environment from the staging and automation switches of this
// command line (the environment's sessions are made first: a staged run wraps them).
inline void stageFromLine(ClientModel::Environment& env, const std::vector<std::string>& arguments) {
    const auto parsed = ViewerOptions::parse(arguments);
    if (!parsed.options) return;
    stageRun(env, parsed.options->staging);
    automateRun(env, parsed.options->automation);
}

} // namespace quorvane::client::testing
