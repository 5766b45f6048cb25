/*
 * Works out the program's folders from environment variables, the XDG conventions and the home
 * folder. The getters read the environment afresh at each call and create nothing; ensureFolder
 * does the creating. In general a specific override wins, then the XDG setting, then a fixed
 * folder under home(). A non-empty QUORVANE_HOME takes the XDG variables, user-dirs.dirs and
 * TMPDIR out of play, while the specific overrides still count.
 */
#include "Platform/Paths.hpp"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace quorvane::platform::Paths {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one look the same to the callers: both mean no setting.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool redirected() {
    return !env("QUORVANE_HOME").empty();
}

// An explicit override, else the XDG variable (ignored when QUORVANE_HOME redirects everything), else a
// folder under the home folder.
fs::path root(const char* override, const char* xdg, const char* fallback) {
    if (auto value = env(override); !value.empty()) return value;
    if (!redirected() && xdg) {
        // A relative XDG value is ignored, since it would depend on the working directory.
        if (auto value = env(xdg); !value.empty() && fs::path(value).is_absolute()) return value;
    }
    return home() / fallback;
}

// Reads a folder from ~/.config/user-dirs.dirs ("XDG_DOWNLOAD_DIR="$HOME/Downloads"").
fs::path userDir(const char* key, const char* fallback) {
    if (!redirected()) {
        // A missing file leaves the stream failed, so the loop is skipped and the fallback is
        // used.
        std::ifstream in(root("QUORVANE_CONFIG_DIR_BASE", "XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
        std::string line;
        const std::string prefix = std::string(key) + "=\"";
        while (std::getline(in, line)) {
            // The size test drops a line that ends right at the opening quote, which would
            // otherwise pass for the closing one.
            if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
            std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            // For "$HOME/Downloads" six characters go, slash included: appending "/Downloads" as
            // an absolute path would replace the home folder.
            if (value.rfind("$HOME", 0) == 0) return home() / value.substr(value.size() > 6 ? 6 : 5);
            if (fs::path(value).is_absolute()) return value;
        }
    }
    return home() / fallback;
}

} // namespace

fs::path home() {
    if (auto value = env("QUORVANE_HOME"); !value.empty()) return value;
    if (auto value = env("HOME"); !value.empty()) return value;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

fs::path logs() {
    // This override is taken as it stands; the state root below gets a "Quorvane" subfolder.
    if (auto value = env("QUORVANE_LOG_DIR"); !value.empty()) return value;
    return root("QUORVANE_STATE_DIR", "XDG_STATE_HOME", ".local/state") / "Quorvane";
}

fs::path applicationSupport() {
    return root("QUORVANE_DATA_DIR", "XDG_DATA_HOME", ".local/share");
}

fs::path config() {
    if (auto value = env("QUORVANE_CONFIG_DIR"); !value.empty()) return value;
    return root("QUORVANE_CONFIG_DIR_BASE", "XDG_CONFIG_HOME", ".config") / "quorvane";
}

fs::path downloads() {
    if (auto value = env("QUORVANE_DOWNLOADS_DIR"); !value.empty()) return value;
    return userDir("XDG_DOWNLOAD_DIR", "Downloads");
}

fs::path caches() {
    return root("QUORVANE_CACHE_DIR", "XDG_CACHE_HOME", ".cache");
}

fs::path pictures() {
    if (auto value = env("QUORVANE_PICTURES_DIR"); !value.empty()) return value;
    return userDir("XDG_PICTURES_DIR", "Pictures");
}

fs::path temporary() {
    if (auto value = env("QUORVANE_TMP_DIR"); !value.empty()) return value;
    if (!redirected()) {
        if (auto value = env("TMPDIR"); !value.empty()) return value;
        return "/tmp";
    }
    return home() / "tmp";
}

bool ensureFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories answers false for a folder that already exists, so the result comes from
    // looking at the folder itself.
    return fs::is_directory(folder, ec);
}

} // namespace quorvane::platform::Paths
