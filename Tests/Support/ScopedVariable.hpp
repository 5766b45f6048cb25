#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

// An environment variable set (or taken away) for one test and put back after it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* was = std::getenv(name)) before_ = was;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (before_)
            ::setenv(name_, before_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};

// Settings of the form "NAME=value" made for one test (a desktop's environment, for the test's own process)
// and put back as they were after it.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::vector<std::string>& settings) {
        for (const auto& setting : settings) {
            const auto split = setting.find('=');
            const auto name = setting.substr(0, split);
            const char* was = std::getenv(name.c_str());
            before_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
            ::setenv(name.c_str(), setting.substr(split + 1).c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (auto it = before_.rbegin(); it != before_.rend(); ++it)
            it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

} // namespace quorvane::testing
