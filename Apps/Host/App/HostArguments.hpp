#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::host {

// The process's command line, program path included. A value switch takes the argument after its first
// occurrence; a plain switch counts when it occurs anywhere.
class HostArguments {
public:
    explicit HostArguments(std::vector<std::string> all) : all_(std::move(all)) {}
    HostArguments(int argc, char** argv);

    // The argument after the first occurrence of `name`; none when missing or last.
    std::optional<std::string> value(std::string_view name) const;
    bool has(std::string_view name) const;
    // Some argument after the program path begins with "--".
    bool anySwitch() const;
    // A decimal number after `name`; none when missing or not a whole number text.
    std::optional<double> number(std::string_view name) const;

    const std::vector<std::string>& all() const { return all_; }

private:
    std::vector<std::string> all_;
};

} // namespace quorvane::host
