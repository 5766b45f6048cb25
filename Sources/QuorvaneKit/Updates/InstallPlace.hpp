#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The rules behind the offer to install a program that runs from its build folder, free of side effects:
// where the running copy is, whether the offer is made at all, and what installing would do when a copy is
// installed already. The case names are words of the log ("install: place elsewhere ...").
struct InstallPlace {
    enum class Place { installed, developmentBuild, translocated, diskImage, elsewhere };
    enum class Action { copy, replace, quitRunningThenReplace, offerOpenExisting, nothing };

    // `program`: this program's file; `home`: the user's home folder. Under /usr/, /opt/ or the home's
    // .local/ is installed; a checked developers' build (build-asan, build-tsan, build-fuzz) is
    // developmentBuild; anything else (a build folder, a copy elsewhere) is elsewhere. Linux has no
    // translocated or disk-image places.
    static Place classify(const std::string& program, const std::string& home);
    // Offered only from elsewhere, by an optimised build without sanitizers, not started at login, not
    // declined for this version, and without switches on the command line.
    static bool shouldOffer(Place place, bool releasedBuild, bool startedAtLogin, bool declined,
                            bool hasTestArguments);
    // Build numbers are whole decimal numbers (spaces and tabs around them, and a sign, allowed). Numbers
    // that cannot be compared give nothing, rather than replacing a copy that may be newer.
    static Action action(const std::string& ourBuild, const std::optional<std::string>& existingBuild,
                         bool existingRunning);
};

std::string_view toString(InstallPlace::Place place);
std::string_view toString(InstallPlace::Action action);

} // namespace quorvane
