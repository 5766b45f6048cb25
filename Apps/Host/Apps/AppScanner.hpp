#pragma once

// The apps of this desktop as the app list shows them: desktop entries of the XDG "applications" folders,
// their icons from the icon theme, and their opening without a shell.

#include "Platform/Bytes.hpp"
#include "Platform/Workspace/DesktopApps.hpp"
#include "QuorvaneKit/Protocol/AppList.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

// What the app catalog reads and does on this desktop; `desktop()` is the real one, tests may point it at
// their own folders or record the launches.
struct AppSource {
    std::function<std::vector<platform::DesktopApp>()> scan;
    // The app of one entry read afresh; none when it is gone or no longer an app to list.
    std::function<std::optional<platform::DesktopApp>(const platform::DesktopApp& listed)> reread;
    std::function<std::optional<Bytes>(const platform::DesktopApp& app, int pixels)> iconPNG;
    // Starts the command; the failure in words, none when it started.
    std::function<std::optional<std::string>(const std::vector<std::string>& command)> launch;

    // The XDG folders of this session (read at each scan), the hicolor theme and pixmaps, posix_spawn.
    // Entries with the id `ownID` (the host's own, if installed) are left out.
    static AppSource desktop(std::string ownID = "quorvane-host.desktop");
};

namespace AppScanner {
// The entry as one InstalledApp with an empty id: its bundle identifier is the desktop-file id without
// ".desktop", its path the entry file, and its icon key that id, "@" and the entry's modification time
// (so that an updated package's icon is fetched anew).
InstalledApp installedApp(const platform::DesktopApp& app);
} // namespace AppScanner

} // namespace quorvane::host
