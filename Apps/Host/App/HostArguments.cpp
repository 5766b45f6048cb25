/*
 * Keeps the command line as plain strings and searches it afresh for each question, so unknown
 * switches are never refused.
 */
#include "Host/App/HostArguments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorvane::host {

HostArguments::HostArguments(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        all_.emplace_back(argv[i]);
}

std::optional<std::string> HostArguments::value(std::string_view name) const {
    const auto found = std::find(all_.begin(), all_.end(), name);
    if (found == all_.end() || std::next(found) == all_.end()) return std::nullopt;
    // Taken as it stands, even another switch: with "--a --b", value("--a") is "--b".
    return *std::next(found);
}

bool HostArguments::has(std::string_view name) const {
    return std::find(all_.begin(), all_.end(), name) != all_.end();
}

bool HostArguments::anySwitch() const {
    // With no arguments at all, skipping the program path would step past the end.
    return std::any_of(all_.begin() + (all_.empty() ? 0 : 1), all_.end(),
                       [](const std::string& a) { return a.rfind("--", 0) == 0; });
}

std::optional<double> HostArguments::number(std::string_view name) const {
    const auto text = value(name);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const double parsed = std::strtod(text->c_str(), &end);
    // "12x" stops strtod before the end; "inf" parses fully but is not finite.
    if (end != text->c_str() + text->size() || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
}

} // namespace quorvane::host
