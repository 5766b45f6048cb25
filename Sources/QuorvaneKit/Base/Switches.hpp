#pragma once

// A program's command-line switches as one table (name, what its value is, one line of help, and the field
// of the program's options it sets), read once at start into one value that is handed down. A switch is
// "--" plus lower-case words; a switch with a value takes the argument after it, whatever that looks like.
// Arguments that do not begin with "--" are positional (links, and the toolkit's own "-name" arguments).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::switches {

enum class Kind {
    plain,  // no value: given or not
    text,   // any text
    number, // a finite decimal number
    whole,  // a whole number in base 10, fitting 64 bits
};

// A given value, as its kind reads it.
using Value = std::variant<bool, std::string, double, std::int64_t>;

struct Spec {
    std::string_view name;
    Kind kind = Kind::plain;
    // How the help names the value ("PATH"); empty for a plain switch.
    std::string_view value;
    std::string_view help;
    // A switch for tests, staging or measurements: "--help-all" lists it, "--help" does not.
    bool aid = false;
};

// What a command line gave: each switch it named (by its index in the table, first occurrence only) and the
// positional arguments in order.
struct Given {
    std::vector<std::pair<std::size_t, Value>> values;
    std::vector<std::string> positional;
};
struct HelpAsked {
    // "--help-all": the aids too.
    bool all = false;
};
// The one line that says why a command line is refused.
struct Refusal {
    std::string reason;
};
using Outcome = std::variant<Given, HelpAsked, Refusal>;

// `arguments` without the program's path. "--help" (or "-h") anywhere asks for the list, "--help-all" for the
// list with the aids; "--" ends the
// switches, and everything after it is positional.
Outcome read(std::span<const Spec> table, std::span<const std::string> arguments);

// The list "--help" prints: a usage line, then one line per switch (name, value, help) in table order, the
// aids only when `all` (with a last line that names "--help-all" when not).
std::string helpText(std::string_view program, std::string_view usage, std::span<const Spec> table,
                     bool all = false);

// Plain decimal, finite (no hex, infinities, NaN or spaces); none otherwise.
std::optional<double> readNumber(std::string_view text);
// Base 10 with an optional sign, fitting 64 bits; none otherwise.
std::optional<std::int64_t> readWhole(std::string_view text);

// One row of a program's table: the switch and the field of the program's options `Options` it sets. The
// field is reached through a function so that it may sit in a part of the options (`reach` below).
template <class Options> struct Switch {
    using Field =
        std::variant<bool& (*)(Options&), std::optional<std::string>& (*)(Options&),
                     std::optional<double>& (*)(Options&), std::optional<std::int64_t>& (*)(Options&)>;
    std::string_view name;
    Field field;
    std::string_view value;
    std::string_view help;
    bool aid = false;

    Spec spec() const { return {name, Kind(field.index()), value, help, aid}; }
};

// The field at the end of a path of members: reach<HostOptions, &HostOptions::capture, &Capture::noCursor>.
template <class Options, auto... path> decltype(auto) reach(Options& options) {
    return (options.*....*path);
}

template <class Options> struct Parsed {
    // Set when the command line was read: the options and the positional arguments.
    std::optional<Options> options;
    std::vector<std::string> positional;
    bool anySwitch = false;
    bool help = false;
    // "--help-all" asked for the list with the aids.
    bool helpAll = false;
    std::optional<std::string> refusal;
};

template <class Options> std::vector<Spec> specs(std::span<const Switch<Options>> table) {
    std::vector<Spec> out;
    out.reserve(table.size());
    for (const auto& row : table)
        out.push_back(row.spec());
    return out;
}

// Reads `arguments` (without the program's path) against `table` into a fresh `Options`.
template <class Options>
Parsed<Options> parse(std::span<const Switch<Options>> table, std::span<const std::string> arguments) {
    const auto all = specs(table);
    Parsed<Options> parsed;
    const auto outcome = read(all, arguments);
    if (const auto* asked = std::get_if<HelpAsked>(&outcome)) {
        parsed.help = true;
        parsed.helpAll = asked->all;
        return parsed;
    }
    if (const auto* refused = std::get_if<Refusal>(&outcome)) {
        parsed.refusal = refused->reason;
        return parsed;
    }
    const auto& given = std::get<Given>(outcome);
    Options options{};
    for (const auto& entry : given.values) {
        const auto& index = entry.first;
        const auto& value = entry.second;
        std::visit(
            [&](auto field) {
                auto& target = field(options);
                using Target = std::remove_reference_t<decltype(target)>;
                if constexpr (std::is_same_v<Target, bool>)
                    target = true;
                else
                    target = std::get<typename Target::value_type>(value);
            },
            table[index].field);
    }
    parsed.options = std::move(options);
    parsed.positional = given.positional;
    parsed.anySwitch = !given.values.empty();
    return parsed;
}

} // namespace quorvane::switches
