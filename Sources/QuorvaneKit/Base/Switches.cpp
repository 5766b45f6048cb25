/*
 * Turns a command line into a checked result, and the same table into help text. Reading first
 * looks for a request for help, then walks the arguments in order, matching each switch to its
 * table row and converting its value through the two number readers. The first problem ends the
 * walk with a refusal, so a caller gets either a complete result or one reason, not a partial one.
 */
#include "QuorvaneKit/Base/Switches.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvane::switches {

namespace {

std::string_view kindWord(Kind kind) {
    switch (kind) {
    case Kind::number:
        return "a number";
    case Kind::whole:
        return "a whole number";
    // Reached for text; a plain switch takes no value, so the reader does not ask for its word.
    default:
        return "a value";
    }
}

// An argument as the refusal line shows it: cut when long, and control characters as "?" so it stays one
// line.
std::string shown(std::string_view text) {
    // The limit counts bytes and the ellipsis comes on top: an argument of 81 bytes shows its
    // first 80 and the mark.
    constexpr std::size_t most = 80;
    std::string out(text.substr(0, most));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (text.size() > most) out += "…";
    return out;
}

} // namespace

std::optional<double> readNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // This filter comes before strtod because strtod alone would also accept leading spaces, hex,
    // "inf" and "nan".
    for (char c : text)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
              c == 'E'))
            return std::nullopt;
    // strtod needs a terminated string, which a view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // The end check refuses leftovers, as in "1.5e", where strtod stops before the "e"; the finite
    // check refuses overflow such as "1e999".
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> readWhole(std::string_view text) {
    // from_chars accepts a minus but no plus, so the plus is dropped here. Without the second test
    // "+-5" would be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value beyond 64 bits sets the error; trailing characters, as in "12x", leave the end short
    // of the text.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Outcome read(std::span<const Spec> table, std::span<const std::string> arguments) {
    // "--help" wins over anything else on the line, refused switches included.
    for (const auto& argument : arguments) {
        // Help asked for after "--" is an ordinary positional argument. Before it, this scan does
        // not tell switches from values, so "--help" standing where a value belongs still asks for
        // the list.
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") return HelpAsked{};
        if (argument == "--help-all") return HelpAsked{true};
    }
    Given given;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            given.positional.insert(given.positional.end(), arguments.begin() + std::ptrdiff_t(i) + 1,
                                    arguments.end());
            break;
        }
        // A single-dash argument such as "-name" lands here too and is passed on in its original
        // order.
        if (!argument.starts_with("--")) {
            given.positional.push_back(argument);
            continue;
        }
        // The whole argument must equal the name, so "--name=value" is refused as unknown.
        const auto row =
            std::find_if(table.begin(), table.end(), [&](const Spec& spec) { return spec.name == argument; });
        if (row == table.end()) return Refusal{"unknown switch " + shown(argument)};
        const std::size_t index = std::size_t(row - table.begin());
        // The first occurrence counts; a later one is still read, so its value is checked and skipped.
        const bool first = std::none_of(given.values.begin(), given.values.end(),
                                        [&](const auto& entry) { return entry.first == index; });
        if (row->kind == Kind::plain) {
            if (first) given.values.emplace_back(index, true);
            continue;
        }
        if (i + 1 == arguments.size())
            return Refusal{std::string(row->name) + " needs " + std::string(kindWord(row->kind)) + " (" +
                           std::string(row->value) + ")"};
        // Advancing the index consumes the value, so one that begins with "--" is not taken for a
        // switch on the next turn.
        const std::string& text = arguments[++i];
        // Starts as the raw string, which is what a text switch keeps; the numeric kinds replace
        // it, so the stored alternative matches the row's kind.
        Value value = text;
        if (row->kind == Kind::number) {
            const auto number = readNumber(text);
            if (!number)
                return Refusal{std::string(row->name) + " needs a number, not \"" + shown(text) + "\""};
            value = *number;
        } else if (row->kind == Kind::whole) {
            const auto whole = readWhole(text);
            if (!whole)
                return Refusal{std::string(row->name) + " needs a whole number, not \"" + shown(text) + "\""};
            value = *whole;
        }
        if (first) given.values.emplace_back(index, std::move(value));
    }
    return given;
}

std::string helpText(std::string_view program, std::string_view usage, std::span<const Spec> table,
                     bool all) {
    std::string out = "Usage: " + std::string(program) + " " + std::string(usage) + "\n\nSwitches:\n";
    auto left = [](const Spec& spec) {
        std::string text = "  " + std::string(spec.name);
        if (!spec.value.empty()) text += " " + std::string(spec.value);
        return text;
    };
    const Spec help{"--help", Kind::plain, "", "print this list and exit"};
    const Spec helpAll{"--help-all", Kind::plain, "",
                       "print this list with the switches for tests and measurements"};
    const bool anyAid = std::any_of(table.begin(), table.end(), [](const Spec& spec) { return spec.aid; });
    // Only rows that will be printed count towards the column, so a long hidden aid does not push
    // the help texts to the right.
    std::size_t width = std::max(left(help).size(), anyAid ? left(helpAll).size() : 0);
    for (const auto& spec : table)
        if (all || !spec.aid) width = std::max(width, left(spec).size());
    auto line = [&](const Spec& spec) {
        auto text = left(spec);
        // If the widest left part has 20 characters, each is padded to 22, leaving at least two
        // spaces before the help text.
        text.resize(width + 2, ' ');
        out += text + std::string(spec.help) + "\n";
    };
    line(help);
    // Listed whenever the table has an aid, even if the aids themselves are hidden.
    if (anyAid) line(helpAll);
    for (const auto& spec : table)
        if (all || !spec.aid) line(spec);
    return out;
}

} // namespace quorvane::switches
