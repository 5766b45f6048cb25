/*
 * Turns folders on disk into listings of entries. A fixed table of starting places is narrowed to
 * those that exist, while a named folder is resolved, read item by item through entry(), sorted,
 * and only then cut to the limit. Hidden names are dropped by list(), not by entry(), so other
 * callers of entry() must make that check themselves. A folder that cannot be opened gives an
 * empty listing whose note says why.
 */
#include "QuorvaneKit/Files/FileBrowser.hpp"

#include "Platform/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::FileBrowser {

namespace {

// stat follows links, so a place that is a symbolic link to a folder still counts as one.
bool isFolder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

FileListing places(std::uint32_t id, const std::filesystem::path& home, const std::filesystem::path& disks) {
    const std::pair<const char*, std::filesystem::path> table[] = {
        {"Desktop", home / "Desktop"},
        {"Documents", home / "Documents"},
        {"Downloads", home / "Downloads"},
        {"Pictures", home / "Pictures"},
        {"Videos", home / "Videos"},
        {"Music", home / "Music"},
        {"Home", home},
        {"Disks", disks},
    };
    FileListing listing;
    listing.id = id;
    for (const auto& [label, location] : table)
        if (!location.empty() && isFolder(location))
            listing.entries.push_back(
                FileEntry{label, location.string(), true, std::nullopt, std::nullopt, true});
    return listing;
}

std::optional<FileEntry> entry(const std::filesystem::path& item) {
    struct stat own {};
    if (::lstat(item.c_str(), &own) != 0) return std::nullopt;
    bool directory = S_ISDIR(own.st_mode);
    struct stat target = own;
    // A link is described by its target: a link to a folder is listed as a folder, and a dangling
    // one as a non-folder of size 0.
    if (S_ISLNK(own.st_mode)) directory = ::stat(item.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    FileEntry e;
    e.name = item.filename().string();
    e.path = item.string();
    e.folder = directory;
    // Folders carry no size at all; pipes, sockets and devices report 0 because only a regular
    // file's st_size is used.
    if (!directory) e.size = S_ISREG(target.st_mode) ? std::uint64_t(target.st_size) : 0;
    e.modified = double(target.st_mtim.tv_sec) + double(target.st_mtim.tv_nsec) / 1e9;
    // Linux has no bundles: everything that is not a folder can be fetched (the sender refuses what is not
    // an ordinary file when it is asked for).
    e.gettable = true;
    return e;
}

FileListing list(std::uint32_t id, const std::string& path) {
    FileListing listing;
    listing.id = id;
    std::error_code error;
    const auto resolved = std::filesystem::canonical(path, error);
    listing.path = error || !platform::Text::isValidUtf8(resolved.string()) ? path : resolved.string();
    listing.name = std::filesystem::path(path).filename().string();
    // filename() is empty for "/" and for a path ending in a slash, so the whole path serves as
    // the name.
    if (listing.name.empty()) listing.name = listing.path;

    DIR* folder = error ? nullptr : ::opendir(resolved.c_str());
    if (!folder) {
        // errno must be read before any other call can change it.
        const int why = error ? error.value() : errno;
        listing.note = std::string(why == EACCES || why == EPERM ? notPermitted : unreadable);
        return listing;
    }
    while (const dirent* item = ::readdir(folder)) {
        const std::string name = item->d_name;
        if (name.empty() || name[0] == '.') continue;
        // A name that is not UTF-8 cannot travel in a listing; it is left out rather than spoil the answer.
        if (!platform::Text::isValidUtf8(name)) continue;
        if (auto e = entry(resolved / name)) listing.entries.push_back(std::move(*e));
    }
    ::closedir(folder);
    std::stable_sort(listing.entries.begin(), listing.entries.end(),
                     [](const FileEntry& a, const FileEntry& b) {
                         if (a.folder != b.folder) return a.folder;
                         return platform::Text::compareForSorting(a.name, b.name) < 0;
                     });
    // Counted after sorting and before the cut: 2,500 entries keep the first 2,000 in display
    // order, and the note gives both numbers.
    const std::size_t all = listing.entries.size();
    if (all > most) {
        listing.entries.resize(most);
        listing.note = "Showing the first " + std::to_string(most) + " of " + std::to_string(all) + ".";
    }
    return listing;
}

} // namespace quorvane::FileBrowser
