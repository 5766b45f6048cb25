#pragma once

#include "Client/Core/OwnerCheck.hpp"

#include <string>
#include <vector>

namespace quorvane::client {

// A check that answers what a test sets, when the test says.
class FakeOwnerCheck final : public OwnerCheck {
public:
    std::string name() const override { return "the password"; }
    void ask(const std::string& reason, Done done) override {
        reasons.push_back(reason);
        pending = std::move(done);
    }
    void answer(Answer a) {
        auto d = std::move(pending);
        pending = nullptr;
        if (d) d(a);
    }
    std::vector<std::string> reasons;
    Done pending;
};

} // namespace quorvane::client
