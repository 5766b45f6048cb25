#include "Platform/Workspace/Workspace.hpp"

#include "Platform/ChildExit.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quorvane::platform {

namespace {

std::vector<std::filesystem::path> dataFolders() {
    std::vector<std::filesystem::path> folders;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home)
        folders.emplace_back(home);
    else if (const char* h = std::getenv("HOME"); h && *h)
        folders.push_back(std::filesystem::path(h) / ".local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty()) folders.emplace_back(dir);
    return folders;
}

// The Exec value's escapes of the desktop-entry format ("\s", "\n", "\t", "\r", "\\").
std::string unescapeValue(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char c = value[++i];
        if (c == 's' || c == 'n' || c == 't' || c == 'r' || c == '\\') {
            out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : '\\';
        } else {
            // Not a value escape: left for the quoting rule of Exec.
            out += '\\';
            out += c;
        }
    }
    return out;
}

} // namespace

std::optional<std::filesystem::path> DesktopEntries::find(const std::string& id) {
    if (id.empty() || id.find('/') != std::string::npos || id.find("..") != std::string::npos)
        return std::nullopt;
    for (const auto& folder : dataFolders()) {
        std::error_code error;
        const auto path = folder / "applications" / id;
        if (std::filesystem::is_regular_file(path, error)) return path;
    }
    return std::nullopt;
}

std::vector<std::string> DesktopEntries::command(const std::filesystem::path& entry) {
    std::ifstream in(entry);
    std::string line, exec;
    bool inEntry = false, hidden = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        auto value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(value.begin());
        if (key == "Exec") exec = unescapeValue(value);
        if (key == "Hidden" && value == "true") hidden = true;
    }
    if (hidden || exec.empty()) return {};
    // Split into arguments: double quotes group, and inside them a backslash escapes " ` $ \.
    std::vector<std::string> argv;
    std::string current;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1])) {
                current += exec[++i];
            } else {
                current += c;
            }
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ' || c == '\t') {
            if (any) argv.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (quoted) return {};
    if (any) argv.push_back(current);
    // Field codes: "%%" is a percent sign; an argument that is only a field code goes; others lose the code.
    std::vector<std::string> out;
    for (const auto& arg : argv) {
        if (arg.size() == 2 && arg[0] == '%' && arg[1] != '%') continue;
        std::string kept;
        for (std::size_t i = 0; i < arg.size(); ++i) {
            if (arg[i] == '%' && i + 1 < arg.size()) {
                if (arg[i + 1] == '%') kept += '%';
                ++i;
                continue;
            }
            kept += arg[i];
        }
        out.push_back(kept);
    }
    return out;
}

std::optional<int> DesktopEntries::launch(const std::vector<std::string>& argv, std::string& error) {
    if (argv.empty()) {
        error = "no command";
        return std::nullopt;
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The app gets its signals as a shell gives them, not what the host blocks and ignores: a terminal opened
    // this way passes Ctrl+C on to what runs in it, and the app ends on SIGTERM.
    const ShellSignals shellSignals;
    if (const int r = ::posix_spawnp(&pid, args[0], nullptr, shellSignals.get(), args.data(), environ);
        r != 0) {
        error = std::strerror(r);
        return std::nullopt;
    }
    // Not waited for by the caller; reaped as it ends so it leaves no zombie.
    whenChildExits(pid, nullptr);
    return pid;
}

} // namespace quorvane::platform
