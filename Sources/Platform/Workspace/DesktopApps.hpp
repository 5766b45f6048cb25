#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// One app of this desktop, as its desktop entry (an XDG ".desktop" file) describes it.
struct DesktopApp {
    // The desktop-file id ("org.example.App.desktop"; a subfolder of "applications" joins with "-").
    std::string id;
    std::string name;
    // The entry file as it was found (links not resolved).
    std::filesystem::path entry;
    // The Icon key: a theme icon name or an absolute file.
    std::string icon;
    // The Exec key split into arguments, with its field codes applied for opening without files.
    std::vector<std::string> command;
    // The entry's modification time in seconds: changes when the package that installed it does.
    std::int64_t modified = 0;
    // StartupWMClass: the class name (WM_CLASS) its windows carry, "" when the entry names none.
    std::string wmClass;

    bool operator==(const DesktopApp&) const = default;
};

namespace DesktopApps {

// Larger entry files are refused unread.
inline constexpr std::uintmax_t maxEntryBytes = 512 * 1024;

// The "applications" folders in the order that decides between two entries of one id: the user's data
// folder ($XDG_DATA_HOME, else ~/.local/share), then each of $XDG_DATA_DIRS (else /usr/local/share and
// /usr/share).
std::vector<std::filesystem::path> applicationFolders();

// The desktop names an entry's OnlyShowIn and NotShowIn are read against ($XDG_CURRENT_DESKTOP).
std::vector<std::string> currentDesktops();

// Every app to list, in folder order, each id once (the first folder's entry wins, also when it hides
// the app). Entries that are hidden, not shown in menus, not for these desktops, not applications,
// without a command, or whose TryExec program is missing, are left out; so are files that are too long
// or not UTF-8.
std::vector<DesktopApp> scan(const std::vector<std::filesystem::path>& folders,
                             const std::vector<std::string>& desktops);

// One entry file read as above, with the given id; none when it is no app to list.
std::optional<DesktopApp> read(const std::filesystem::path& entry, const std::string& id,
                               const std::vector<std::string>& desktops);

// The Exec value (its escapes already undone) as arguments, by the desktop-entry quoting rules: double
// quotes group, and inside them a backslash keeps " ` $ and \. Field codes: "%%" is "%", "%i" becomes
// "--icon" and the icon when there is one, "%c" the name, "%k" the entry's path; file and URL codes and
// the deprecated ones go. None when the quoting is broken. The result is run directly, never by a shell,
// so characters a shell would read are plain text here.
std::optional<std::vector<std::string>> execArguments(std::string_view exec, const std::string& name,
                                                      const std::string& icon, const std::string& entry);

// Where a program named in an entry runs from: a path as it stands, or the first folder of PATH that has it
// executable; none when there is no such file.
std::optional<std::filesystem::path> programPath(const std::string& program);

} // namespace DesktopApps
} // namespace quorvane::platform
