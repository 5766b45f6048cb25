#pragma once

#include <optional>
#include <string>

namespace quorvane::host {

// Where the running copy is and what moving it into the programs folder would do. On Linux the program runs
// where its package put it, so the place is always "installed" and the move is never offered.
struct InstallPlace {
    enum class Place { installed, developmentBuild, translocated, diskImage, elsewhere };
    enum class Action { copy, replace, quitRunningThenReplace, offerOpenExisting, nothing };

    static Place current() { return Place::installed; }
    // Build numbers that are not whole numbers cannot be compared: nothing is done then, rather than
    // replacing a copy that may be newer.
    static Action action(const std::string& ourBuild, const std::optional<std::string>& existingBuild,
                         bool existingRunning);
};

struct AppMover {
    // True when a copy elsewhere was started and this process should end.
    static bool offerIfNeeded(InstallPlace::Place place = InstallPlace::current());
};

} // namespace quorvane::host
