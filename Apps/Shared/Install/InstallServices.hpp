#pragma once

// The install offer's services on this machine, and what both programs write that names an installed
// program: the autostart entry of the host's start at login, and which program file the desktop entries and
// the quorvane:// handler name.

#include "Shared/Install/InstallOffer.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::shared::install {

// Facts of this build, fixed when it was compiled: its build number, whether it is an optimised build without
// sanitizers, and the folder it was built in when that is still there with its install step.
std::string buildNumber();
bool releasedBuild();
std::optional<std::filesystem::path> buildFolder();

// One quoted argument of a desktop entry's Exec line.
std::string execArgument(const std::string& text);
// The host's autostart entry, which starts it marked as started at login.
std::string autostartEntry(const std::filesystem::path& host);
// $XDG_CONFIG_HOME/autostart/quorvane-host.desktop
std::filesystem::path autostartFile();
// The systemd user service that runs the host started at login where the user has a systemd user manager,
// and starts it again when it ends by a crash; the autostart entry hands the start over to it.
constexpr const char* serviceName = "quorvane-host.service";
std::string serviceUnit(const std::filesystem::path& host);
// $XDG_CONFIG_HOME/systemd/user/quorvane-host.service
std::filesystem::path serviceFile();

// The copy of `name` ("quorvane", "quorvane-host") installed where the desktop finds it first: the home's
// .local, then /usr/local, then /usr.
std::optional<InstallOffer::Installed> installedCopy(const std::string& name,
                                                     const std::filesystem::path& home);
// The program the desktop should start for `name`: this one (`self`) when it is installed, else an installed
// copy when there is one, else this one.
std::filesystem::path preferredProgram(const std::string& name, const std::filesystem::path& self,
                                       const std::filesystem::path& home);
// This user's processes, other than this one, whose program is that file (compared as files, so a copy
// started through another path counts). `proc` is "/proc" normally.
std::vector<int> runningCopies(const std::filesystem::path& program,
                               const std::filesystem::path& proc = "/proc");
// An existing autostart entry rewritten to start `host`; nothing when there is none or it names it already.
// True when an entry is there and starts `host` now.
bool retargetAutostart(const std::filesystem::path& host, const std::function<void(const std::string&)>& log);

// The offer's facts for this process: `appName` "Quorvane" or "Quorvane Host".
InstallOffer::Facts facts(const std::string& appName, const std::string& version, bool startedAtLogin,
                          bool hasTestArguments);
// The real services: cmake's install step, /proc, signals, a waiting shell, and after an install the
// autostart entry's rewrite.
InstallOffer::Services services(std::shared_ptr<platform::DispatchQueue> main,
                                std::shared_ptr<platform::Defaults> store, const std::string& programName,
                                std::function<void()> quit, std::function<void(const std::string&)> log);

} // namespace quorvane::shared::install
