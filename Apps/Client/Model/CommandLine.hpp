#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client {

// The viewer's command line as the model reads it: a switch with a value takes the argument after its first
// occurrence (none when it is the last argument); a switch without a value counts anywhere.
class CommandLine {
public:
    CommandLine() = default;
    explicit CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

    bool has(std::string_view name) const;
    std::optional<std::string> value(std::string_view name) const;
    // A decimal floating-point value; anything else counts as missing.
    std::optional<double> number(std::string_view name) const;
    // Base 10 with an optional sign, fitting 64 bits; anything else counts as missing.
    std::optional<std::int64_t> whole(std::string_view name) const;

    const std::vector<std::string>& arguments() const { return arguments_; }

    static std::optional<double> readNumber(std::string_view text);
    static std::optional<std::int64_t> readWhole(std::string_view text);

private:
    std::vector<std::string> arguments_;
};

} // namespace quorvane::client
