/*
 * Starts a user-chosen program when a device connects or leaves. deviceConnected() and
 * deviceLeft() look up their setting at each event and hand it to run(), which checks the name
 * against the folder, spawns the file and leaves its exit to a callback that logs the status. The
 * object holds nothing but the folder path, so runs share no state and may overlap.
 */
#include "Host/Input/SessionShortcuts.hpp"

#include "Platform/ChildExit.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that the program inherits the host's environment.
extern char** environ;

namespace quorvane::host {

namespace {

// Only a plain file name in the folder: a setting can never point elsewhere.
bool isPlainName(const std::string& name) {
    // An embedded NUL is refused because c_str() would end there, and the file started would
    // differ from the name that was checked.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Directories usually carry the execute bit too, so access() alone would let them through. The
// error_code form turns a missing file into false instead of an exception.
bool isRunnable(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> setting(const char* key) {
    auto defaults = platform::Defaults::standard();
    return defaults ? defaults->string(key) : std::nullopt;
}

} // namespace

SessionShortcuts::SessionShortcuts(std::optional<std::filesystem::path> folder)
    : folder_(folder ? *folder : platform::Paths::config() / "shortcuts") {}

void SessionShortcuts::deviceConnected(const std::string& name) const {
    run(setting("shortcutOnConnect"), "connects", name);
}

void SessionShortcuts::deviceLeft(const std::string& name) const {
    run(setting("shortcutOnLeave"), "leaves", name);
}

// A folder that cannot be opened gives an empty list, because the iterator then starts at its end.
std::vector<std::string> SessionShortcuts::available() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
        const auto name = entry.path().filename().string();
        // Names with a leading dot are left off this list, though run() does not refuse them.
        if (isPlainName(name) && name.front() != '.' && isRunnable(entry.path())) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<int> SessionShortcuts::run(const std::optional<std::string>& shortcut,
                                         const std::string& occasion, const std::string& device) const {
    if (!shortcut || shortcut->empty()) return std::nullopt;
    const auto quoted = "\"" + *shortcut + "\"";
    // Joining with an absolute path would drop folder_ altogether, so path must not be used until
    // isPlainName() has turned away names with a slash; the order of the test below sees to that.
    const auto path = folder_ / *shortcut;
    if (!isPlainName(*shortcut) || !isRunnable(path)) {
        qlog(fmt::format("Shortcut {} did not start: there is no such runnable file in {}", quoted,
                         folder_.string()));
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input, output and error all go to /dev/null, so the program neither reads the
    // host's input nor writes into its output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv holds bare pointers into program, device and occasion, so these strings must outlive
    // the spawn call. The program sees its own path as argument 0, the device's name as 1 and the
    // occasion as 2.
    const std::string program = path.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(device.c_str()),
                            const_cast<char*>(occasion.c_str()), nullptr};
    qlog(fmt::format("Shortcut {} started ({} {})", quoted, device, occasion));
    pid_t pid = -1;
    const platform::ShellSignals shellSignals;
    // posix_spawn returns its error number rather than setting errno, hence strerror(error) below.
    const int error =
        ::posix_spawn(&pid, program.c_str(), &actions, shellSignals.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        qlog(fmt::format("Shortcut {} did not start: {}", quoted, std::strerror(error)));
        return std::nullopt;
    }
    // Runs are independent: each one's end is heard on the event loop.
    const bool watched = platform::whenChildExits(pid, [quoted](int status) {
        // Death by a signal is reported the way shells do: exit code 3 stays 3, while signal 9
        // becomes 137.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        qlog(fmt::format("Shortcut {} finished with status {}", quoted, code));
    });
    if (!watched) qlog(fmt::format("Shortcut {}: its end cannot be watched here (no pidfd)", quoted));
    // The process id is returned even when its end cannot be watched, since the program did start.
    return pid;
}

} // namespace quorvane::host
