/*
 * Registers the viewer with the desktop by comparing text and writing only on a difference.
 * install builds the wanted entry and checks it against the file on disk, then passes
 * mimeapps.list through withDefault and compares before with after. Both files are replaced
 * through the same write helper. The two steps are independent: a failed entry does not stop the
 * second, and only the entry decides the result.
 */
#include "Client/App/LinkHandler.hpp"

#include "Shared/Install/InstallServices.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace quorvane::client {

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as empty text, so a first run takes the same
// path as an outdated file.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written beside the file and renamed over it, so a reader never sees half a file.
bool write(const fs::path& file, const std::string& text) {
    std::error_code ec;
    // An error here is not checked: without the folder the stream below fails to open, and that
    // returns false.
    fs::create_directories(file.parent_path(), ec);
    // Same folder, so the rename stays on one file system; the process id keeps two viewers
    // starting together off each other's partial file.
    const fs::path partial = file.string() + ".new-" + std::to_string(::getpid());
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        // Flushed before the rename, so a full disk is noticed while the old file is still whole.
        if (!(out << text) || !out.flush()) {
            fs::remove(partial, ec);
            return false;
        }
    }
    fs::rename(partial, file, ec);
    if (ec) fs::remove(partial, ec);
    return !ec;
}

// The mimeapps.list with the scheme's default added to [Default Applications]; unchanged when the scheme
// already has a default (the user's choice stands).
std::string withDefault(const std::string& list) {
    std::istringstream in(list);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string key(LinkHandler::scheme);
    // With the equals sign in the key, a longer scheme name that begins the same does not match.
    key += '=';
    std::optional<std::size_t> section;
    bool inDefaults = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!line.empty() && line.front() == '[') {
            inDefaults = line == "[Default Applications]";
            if (inDefaults) section = i;
            continue;
        }
        // Returning the input itself, not rebuilt lines, lets install see that nothing changed.
        if (inDefaults && line.rfind(key, 0) == 0) return list;
    }
    const std::string entry = key + LinkHandler::entryName;
    if (section)
        lines.insert(lines.begin() + std::ptrdiff_t(*section) + 1, entry);
    else {
        // An empty list gets no leading blank line: the result is just the header and the entry.
        if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
        lines.emplace_back("[Default Applications]");
        lines.push_back(entry);
    }
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

} // namespace

std::string LinkHandler::entry(const fs::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvane\n"
           "Comment=See and use your other computers\n"
           "Exec=" +
           shared::install::execArgument(program.string()) +
           " %U\n"
           "Icon=quorvane\n"
           "Terminal=false\n"
           "Categories=Network;RemoteAccess;\n"
           "MimeType=" +
           std::string(scheme) + ";" + fileTypes + "\n";
}

bool LinkHandler::install(const fs::path& program, const fs::path& dataHome, const fs::path& configHome,
                          const std::function<void(std::string_view)>& log) {
    const fs::path file = dataHome / "applications" / entryName;
    const std::string wanted = entry(program);
    bool ok = true;
    // The viewer's desktop actions are written into the same file, after this entry: they stay.
    if (!read(file).starts_with(wanted)) {
        ok = write(file, wanted);
        if (log)
            log(ok ? "links: quorvane:// opens this viewer (" + file.string() + ")"
                   : "links: could not write " + file.string() + "; quorvane:// links reach it only by hand");
    }
    const fs::path list = configHome / "mimeapps.list";
    const std::string before = read(list);
    const std::string after = withDefault(before);
    if (after != before && !write(list, after) && log) log("links: could not write " + list.string());
    return ok;
}

} // namespace quorvane::client
