#include "Host/App/AppMover.hpp"

#include <algorithm>
#include <cctype>

namespace quorvane::host {

namespace {

std::optional<unsigned long long> wholeNumber(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoull(text);
}

} // namespace

InstallPlace::Action InstallPlace::action(const std::string& ourBuild,
                                          const std::optional<std::string>& existingBuild,
                                          bool existingRunning) {
    if (!existingBuild) return Action::copy;
    const auto ours = wholeNumber(ourBuild);
    const auto theirs = wholeNumber(*existingBuild);
    if (!ours || !theirs) return Action::nothing;
    if (*theirs > *ours) return existingRunning ? Action::nothing : Action::offerOpenExisting;
    if (existingRunning) return *theirs < *ours ? Action::quitRunningThenReplace : Action::nothing;
    return Action::replace;
}

bool AppMover::offerIfNeeded(InstallPlace::Place place) {
    // Installed copies are never offered the move, and say nothing about it.
    if (place == InstallPlace::Place::installed) return false;
    // No other place exists for a packaged Linux program.
    return false;
}

} // namespace quorvane::host
