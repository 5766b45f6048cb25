/*
 * Decides from paths, build numbers and flags whether to offer installing the program and what
 * that would do to an existing copy. Classifying gives a place, which the offer rule then takes
 * with the other conditions; the action is worked out separately from the two builds. Nothing here
 * touches the disk.
 */
#include "QuorvaneKit/Updates/InstallPlace.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>

namespace quorvane {

namespace {

std::optional<std::int64_t> buildNumber(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    const bool plus = !text.empty() && text.front() == '+';
    // from_chars takes a minus but not a plus, so one plus is removed by hand: " +12 " gives 12,
    // while "++12" and "+-12" are refused.
    if (plus) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters and numbers too large for 64 bits both give nothing, so "12b" is not
    // read as 12.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A path with "." and ".." parts and doubled slashes worked out, and a leading "~" taken as the home.
std::string standardised(const std::string& path, const std::string& home) {
    std::string text = path;
    // Only "~" alone or before a slash is the home; "~name" is left as it is. Normalising works on
    // the text, so symbolic links are not followed.
    if (text == "~" || text.rfind("~/", 0) == 0) text = home + text.substr(1);
    return std::filesystem::path(text).lexically_normal().string();
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

InstallPlace::Place InstallPlace::classify(const std::string& program, const std::string& home) {
    const std::string path = standardised(program, home);
    const std::string homeFolder = standardised(home, home);
    // Checked before the installed places, so a sanitizer build under /opt/ is still a
    // developmentBuild.
    for (const char* checked : {"/build-asan/", "/build-tsan/", "/build-fuzz/"})
        if (path.find(checked) != std::string::npos) return Place::developmentBuild;
    if (startsWith(path, "/usr/") || startsWith(path, "/opt/")) return Place::installed;
    // An empty or root home is skipped, since it names no user's own folder. Normalising keeps a
    // trailing slash, so one is added only when it is missing.
    if (!homeFolder.empty() && homeFolder != "/" &&
        startsWith(path, (homeFolder.back() == '/' ? homeFolder : homeFolder + "/") + ".local/"))
        return Place::installed;
    return Place::elsewhere;
}

bool InstallPlace::shouldOffer(Place place, bool releasedBuild, bool startedAtLogin, bool declined,
                               bool hasTestArguments) {
    const bool offeredPlace =
        place == Place::translocated || place == Place::diskImage || place == Place::elsewhere;
    return offeredPlace && releasedBuild && !startedAtLogin && !declined && !hasTestArguments;
}

InstallPlace::Action InstallPlace::action(const std::string& ourBuild,
                                          const std::optional<std::string>& existingBuild,
                                          bool existingRunning) {
    // No existing copy means there is nothing to compare, so even an unreadable build number of
    // ours leads to a copy.
    if (!existingBuild) return Action::copy;
    const auto ours = buildNumber(ourBuild);
    const auto theirs = buildNumber(*existingBuild);
    if (!ours || !theirs) return Action::nothing;
    // A newer copy is never replaced. With ours 120 and theirs 130, the offer is to open theirs,
    // or nothing if it already runs.
    if (*theirs > *ours) return existingRunning ? Action::nothing : Action::offerOpenExisting;
    // A running copy is quit only for a newer build; an equal one is left running. When it is not
    // running, an equal build is replaced too.
    if (existingRunning) return *theirs < *ours ? Action::quitRunningThenReplace : Action::nothing;
    return Action::replace;
}

std::string_view toString(InstallPlace::Place place) {
    switch (place) {
    case InstallPlace::Place::installed:
        return "installed";
    case InstallPlace::Place::developmentBuild:
        return "developmentBuild";
    case InstallPlace::Place::translocated:
        return "translocated";
    case InstallPlace::Place::diskImage:
        return "diskImage";
    case InstallPlace::Place::elsewhere:
        return "elsewhere";
    }
    // Reached only by a value outside the named cases. The switch has no default, so compilers can
    // warn when a new case is not handled.
    return "elsewhere";
}

std::string_view toString(InstallPlace::Action action) {
    switch (action) {
    case InstallPlace::Action::copy:
        return "copy";
    case InstallPlace::Action::replace:
        return "replace";
    case InstallPlace::Action::quitRunningThenReplace:
        return "quitRunningThenReplace";
    case InstallPlace::Action::offerOpenExisting:
        return "offerOpenExisting";
    case InstallPlace::Action::nothing:
        return "nothing";
    }
    return "nothing";
}

} // namespace quorvane
