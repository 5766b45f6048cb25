/*
 * Looks up switches in the argument list and turns their values into numbers. The typed lookups
 * fetch the text after a switch and hand it to a strict reader, which takes the whole text or
 * nothing. A missing switch, a missing value and a malformed one therefore all reach the caller as
 * no value.
 */
#include "Client/Model/CommandLine.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvane::client {

bool CommandLine::has(std::string_view name) const {
    return std::find(arguments_.begin(), arguments_.end(), name) != arguments_.end();
}

std::optional<std::string> CommandLine::value(std::string_view name) const {
    auto it = std::find(arguments_.begin(), arguments_.end(), name);
    if (it == arguments_.end() || std::next(it) == arguments_.end()) return std::nullopt;
    return *std::next(it);
}

std::optional<double> CommandLine::number(std::string_view name) const {
    auto text = value(name);
    return text ? readNumber(*text) : std::nullopt;
}

std::optional<std::int64_t> CommandLine::whole(std::string_view name) const {
    auto text = value(name);
    return text ? readWhole(*text) : std::nullopt;
}

std::optional<double> CommandLine::readNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Plain decimal only: no hex floats, infinities or NaN, no surrounding space.
    for (char c : text)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
              c == 'E'))
            return std::nullopt;
    std::string copy(text);
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(copy.c_str(), &end);
    // Text left over, as in "1.5e" or "1-2", is refused, and so is a number too large for a
    // double, such as "1e999", which strtod turns into infinity.
    if (end != copy.c_str() + copy.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::int64_t> CommandLine::readWhole(std::string_view text) {
    // from_chars accepts a leading minus but no plus, so the plus is taken off first. Without the
    // second check "+-5" would then read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // An overflow sets the error code, while "12x" stops early at the "x"; both count as missing.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

} // namespace quorvane::client
