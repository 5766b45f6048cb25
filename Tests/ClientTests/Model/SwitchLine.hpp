#pragma once

#include "Client/App/ViewerOptions.hpp"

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

} // namespace quorvane::client::testing
