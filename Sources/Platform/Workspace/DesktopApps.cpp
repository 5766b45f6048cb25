/*
 * Finds desktop applications by reading ".desktop" files and turns the usable ones into DesktopApp
 * records with a ready argument list. A scan walks the given folders in order, gives the files it
 * finds ids, and reads those whose id and real file are new. Reading parses the entry's main
 * group, applies the visibility and TryExec checks, then splits Exec into arguments. An entry that
 * fails a check is left out without an error. Folder order matters, since the first folder to hold
 * an id decides it. Nothing is kept between calls: the environment and the file system are read
 * again.
 */
#include "Platform/Workspace/DesktopApps.hpp"

#include "Platform/Text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace quorvane::platform {

namespace fs = std::filesystem;

namespace {

// Folders of "applications" are looked into this deep; deeper ones are no real layout.
constexpr int maxFolderDepth = 4;
// Names are shown in one line of a list: a longer one is cut (at a character's edge).
constexpr std::size_t maxNameBytes = 256;

// Empty items are dropped, so "a::b:" split at ':' gives "a" and "b", and empty text gives an
// empty list.
std::vector<std::string> splitList(std::string_view text, char separator) {
    std::vector<std::string> items;
    std::string item;
    for (const char c : text) {
        if (c == separator) {
            if (!item.empty()) items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty()) items.push_back(item);
    return items;
}

// A carriage return is stripped at the end only; spaces and tabs go from both ends. Text made of
// blanks alone becomes empty.
std::string trimmed(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// The escapes of a string value ("\s", "\n", "\t", "\r", "\\"); other backslashes stay for Exec's quoting.
std::string unescapeValue(std::string_view value) {
    std::string out;
    // A backslash that is the last byte has nothing to escape, so it is kept as it stands.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char c = value[++i];
        switch (c) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += c;
        }
    }
    return out;
}

bool isTrue(const std::string& value) {
    return value == "true";
}

// Whether a program named by TryExec (a path, or a name looked up in PATH) can be run.
bool runnable(const std::string& program) {
    return DesktopApps::programPath(program).has_value();
}

// Relies on the name being valid UTF-8, which readGroup has checked for the text it came from.
std::string cutName(std::string name) {
    if (name.size() <= maxNameBytes) return name;
    // name[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the
    // cut would split a character, so it moves back to that character's lead byte. A three-byte
    // character starting at byte 255 is dropped whole, leaving 255 bytes.
    std::size_t end = maxNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    name.resize(end);
    return name;
}

// The keys of the [Desktop Entry] group (later groups, such as actions, are not read); none when the file
// is too long to be an entry or is not UTF-8.
std::optional<std::vector<std::pair<std::string, std::string>>> readGroup(const fs::path& entry) {
    std::error_code error;
    // Only a plain file: a pipe put in an entry's place would hold the reader forever.
    if (!fs::is_regular_file(entry, error)) return std::nullopt;
    const auto size = fs::file_size(entry, error);
    if (error || size > DesktopApps::maxEntryBytes) return std::nullopt;
    std::ifstream in(entry, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(std::istreambuf_iterator<char>(in), {});
    // The size is tested again on what was read, because the file may have grown since file_size
    // looked at it.
    if (text.size() > DesktopApps::maxEntryBytes || !Text::isValidUtf8(text)) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> keys;
    std::istringstream lines(text);
    bool inEntry = false, seenEntry = false;
    for (std::string line; std::getline(lines, line);) {
        // Lines are split at '\n', so a file with CRLF endings leaves a '\r' here; with it the
        // exact comparison with "[Desktop Entry]" would fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (seenEntry) break;
            inEntry = line == "[Desktop Entry]";
            seenEntry = inEntry;
            continue;
        }
        if (!inEntry) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The split is at the first '=', so a value may hold further ones: "Exec=app --x=1" gives
        // the value "app --x=1". A localized key such as "Name[de]" is stored under that full text
        // and does not match a lookup of "Name".
        keys.emplace_back(trimmed(std::string_view(line).substr(0, eq)),
                          trimmed(std::string_view(line).substr(eq + 1)));
    }
    return keys;
}

// The first of several equal keys wins. A missing key gives the same empty string as a key without
// a value, so callers cannot tell them apart.
std::string key(const std::vector<std::pair<std::string, std::string>>& keys, std::string_view name) {
    for (const auto& [k, v] : keys)
        if (k == name) return v;
    return {};
}

// Both lists are separated by ';' and names must match exactly. With no current desktop, an entry
// that has OnlyShowIn is hidden, while NotShowIn hides nothing.
bool shownOn(const std::string& onlyShowIn, const std::string& notShowIn,
             const std::vector<std::string>& desktops) {
    const auto mentions = [&](const std::string& list) {
        for (const auto& name : splitList(list, ';'))
            for (const auto& desktop : desktops)
                if (name == desktop) return true;
        return false;
    };
    if (!onlyShowIn.empty() && !mentions(onlyShowIn)) return false;
    return notShowIn.empty() || !mentions(notShowIn);
}

// Appends (id, path) pairs to out, where the id is the path below the top folder with '/' turned
// into '-': "tools/edit.desktop" becomes "tools-edit.desktop". A folder that cannot be opened adds
// nothing.
void collect(const fs::path& folder, const std::string& prefix, int depth,
             std::vector<std::pair<std::string, fs::path>>& out) {
    std::error_code error;
    fs::directory_iterator it(folder, error), end;
    if (error) return;
    std::vector<fs::directory_entry> entries;
    for (; it != end; it.increment(error)) {
        if (error) break;
        entries.push_back(*it);
    }
    // Directory order is the file system's: sort so that a scan is the same every time.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        std::error_code typeError;
        if (entry.is_directory(typeError)) {
            // is_directory follows symbolic links, so the depth limit is also what ends the walk
            // when a link points back to a parent folder.
            if (depth < maxFolderDepth) collect(entry.path(), prefix + name + "-", depth + 1, out);
        } else if (name.size() > 8 && name.ends_with(".desktop") && entry.is_regular_file(typeError)) {
            out.emplace_back(prefix + name, entry.path());
        }
    }
}

} // namespace

// The user's folder comes first so that scan lets an entry there replace a system one with the
// same id. A variable set to an empty string counts as unset; without XDG_DATA_HOME and HOME there
// is no user folder.
std::vector<fs::path> DesktopApps::applicationFolders() {
    std::vector<fs::path> folders;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        folders.push_back(fs::path(data) / "applications");
    else if (const char* home = std::getenv("HOME"); home && *home)
        folders.push_back(fs::path(home) / ".local/share/applications");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    for (const auto& dir : splitList(dirs && *dirs ? dirs : "/usr/local/share:/usr/share", ':'))
        folders.push_back(fs::path(dir) / "applications");
    return folders;
}

// The variable is a ':' separated list, so "one:two" gives two names, and an unset one gives an
// empty list.
std::vector<std::string> DesktopApps::currentDesktops() {
    const char* names = std::getenv("XDG_CURRENT_DESKTOP");
    return splitList(names ? names : "", ':');
}

// Works in two passes: split into words, then replace field codes. As a name is put in after the
// splitting, its spaces do not break an argument: "app --title=%c %U" with the name "My App" gives
// "app" and "--title=My App". Returns nothing for an unclosed quote or when there is no program to
// run.
std::optional<std::vector<std::string>> DesktopApps::execArguments(std::string_view exec,
                                                                   const std::string& name,
                                                                   const std::string& icon,
                                                                   const std::string& entry) {
    // First the quoting, keeping where a word came from a quoted part: a field code only counts outside.
    struct Word {
        std::string text;
        // One flag for each byte of text, so both must grow together; the second pass looks them
        // up by the same index.
        std::vector<bool> quoted;
    };
    std::vector<Word> words;
    Word current;
    // any records that a word has begun even if it has no bytes yet: "" in quotes is a real empty
    // argument, while a run of blanks adds none.
    bool inQuotes = false, any = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (inQuotes) {
            if (c == '"') {
                inQuotes = false;
            } else if (c == '\\' && i + 1 < exec.size() &&
                       std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
                current.text += exec[++i];
                current.quoted.push_back(true);
            } else {
                current.text += c;
                current.quoted.push_back(true);
            }
        } else if (c == '"') {
            inQuotes = any = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (any) words.push_back(std::move(current));
            // A moved-from word has no dependable content, so it is reset before the next one
            // starts.
            current = {};
            any = false;
        } else {
            current.text += c;
            current.quoted.push_back(false);
            any = true;
        }
    }
    if (inQuotes) return std::nullopt;
    if (any) words.push_back(std::move(current));

    std::vector<std::string> argv;
    for (const auto& word : words) {
        const auto& t = word.text;
        // A word that is one field code alone may stand for several arguments or none.
        if (t.size() == 2 && t[0] == '%' && !word.quoted[0]) {
            switch (t[1]) {
            case 'i':
                if (!icon.empty()) {
                    // The icon takes two arguments, which is why this code is expanded only when
                    // it stands alone; inside a longer word it is dropped.
                    argv.push_back("--icon");
                    argv.push_back(icon);
                }
                continue;
            case 'c':
                argv.push_back(name);
                continue;
            case 'k':
                argv.push_back(entry);
                continue;
            case '%':
                argv.push_back("%");
                continue;
            default:
                continue; // files, URLs and the deprecated codes: opened without any
            }
        }
        std::string kept;
        for (std::size_t i = 0; i < t.size(); ++i) {
            // A '%' at the end of a word has no code after it and is kept as a plain character, as
            // is a quoted one.
            if (t[i] == '%' && !word.quoted[i] && i + 1 < t.size()) {
                const char code = t[++i];
                if (code == '%')
                    kept += '%';
                else if (code == 'c')
                    kept += name;
                else if (code == 'k')
                    kept += entry;
                // Codes not handled above vanish from the word: "--file=%f" becomes "--file=".
                continue;
            }
            kept += t[i];
        }
        argv.push_back(std::move(kept));
    }
    if (argv.empty() || argv.front().empty()) return std::nullopt;
    return argv;
}

// Gives nothing for an entry that should not be listed or cannot be started. The plain key checks
// run first, so the search for the TryExec program is made only for entries that passed them.
std::optional<DesktopApp> DesktopApps::read(const fs::path& entry, const std::string& id,
                                            const std::vector<std::string>& desktops) {
    const auto keys = readGroup(entry);
    if (!keys) return std::nullopt;
    if (key(*keys, "Type") != "Application") return std::nullopt;
    if (isTrue(key(*keys, "Hidden")) || isTrue(key(*keys, "NoDisplay"))) return std::nullopt;
    if (!shownOn(key(*keys, "OnlyShowIn"), key(*keys, "NotShowIn"), desktops)) return std::nullopt;
    if (const auto tryExec = unescapeValue(key(*keys, "TryExec")); !tryExec.empty() && !runnable(tryExec))
        return std::nullopt;
    DesktopApp app;
    app.id = id;
    app.entry = entry;
    app.name = cutName(unescapeValue(key(*keys, "Name")));
    if (app.name.empty()) return std::nullopt;
    app.icon = unescapeValue(key(*keys, "Icon"));
    app.wmClass = unescapeValue(key(*keys, "StartupWMClass"));
    // Exec is unescaped twice, first as a string value and then by its own quoting: "\\$" within
    // quotes in the file becomes "\$" here and "$" in the argument. A missing Exec has no words,
    // so the entry is dropped.
    auto command = execArguments(unescapeValue(key(*keys, "Exec")), app.name, app.icon, entry.string());
    if (!command) return std::nullopt;
    app.command = std::move(*command);
    struct stat info {};
    // stat follows symbolic links, so this is the time of the target file. On failure the field
    // keeps the value DesktopApp starts with.
    if (::stat(entry.c_str(), &info) == 0) app.modified = std::int64_t(info.st_mtime);
    return app;
}

// Results keep the order of the folders, and within a folder the sorted order of collect.
std::vector<DesktopApp> DesktopApps::scan(const std::vector<fs::path>& folders,
                                          const std::vector<std::string>& desktops) {
    std::vector<DesktopApp> apps;
    std::set<std::string> seenIDs;
    std::set<fs::path> seenFiles;
    for (const auto& folder : folders) {
        std::vector<std::pair<std::string, fs::path>> entries;
        collect(folder, "", 0, entries);
        for (const auto& [id, path] : entries) {
            // An id is decided by its first folder, also when that entry hides the app.
            if (!seenIDs.insert(id).second) continue;
            std::error_code error;
            const auto resolved = fs::canonical(path, error);
            // The resolved path catches one file reached under two ids, through a link or
            // overlapping folders; the first one found claims it, even if read then rejects the
            // entry.
            if (error || !seenFiles.insert(resolved).second) continue;
            if (auto app = read(path, id, desktops)) apps.push_back(std::move(*app));
        }
    }
    return apps;
}

// A name with a '/' is tested as given, so a relative path depends on the working directory. Other
// names are tried in PATH order and the first hit is returned.
std::optional<fs::path> DesktopApps::programPath(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0 ? std::optional<fs::path>(program) : std::nullopt;
    // The default applies to an unset PATH alone; one set to an empty string yields no folders, so
    // a bare name is not found.
    const char* path = std::getenv("PATH");
    for (const auto& dir : splitList(path ? path : "/usr/bin:/bin", ':'))
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return fs::path(dir) / program;
    return std::nullopt;
}

} // namespace quorvane::platform
