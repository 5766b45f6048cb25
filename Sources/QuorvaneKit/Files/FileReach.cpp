/*
 * Decides whether a path lies within the browsable roots, in two ways. For search hits, entry()
 * compares text and refuses any folder on the way that is a link or hidden, remembering its
 * answers per folder. For paths named in a request, confine() follows links first and then tests
 * where the path really ends up. The first way changes the cache, so an object must not be shared
 * between threads.
 */
#include "QuorvaneKit/Files/FileReach.hpp"

#include "QuorvaneKit/Files/FileBrowser.hpp"
#include "QuorvaneKit/Files/FileNames.hpp"

#include <sys/stat.h>

namespace quorvane {

namespace {

// Roots are kept without a trailing slash because the prefix tests add or expect one themselves;
// "/" alone stays as it is.
std::string trimmed(std::string root) {
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty part, so
// the result has at least one element.
std::vector<std::string> split(const std::string& rest) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = rest.find('/', start);
        parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

bool badPart(const std::string& part) {
    return part.empty() || part == "." || part == "..";
}

} // namespace

FileReach::FileReach(std::vector<std::string> roots) {
    for (auto& root : roots)
        roots_.push_back(trimmed(std::move(root)));
}

FileReach::FileReach(const std::filesystem::path& home, const std::filesystem::path& disks) {
    for (const FileEntry& place : FileBrowser::places(0, home, disks).entries)
        roots_.push_back(trimmed(place.path));
}

// lstat does not follow links, so a link to a folder is refused. The answer is cached, refusals
// included, and later changes on disk go unseen by this object.
bool FileReach::mayEnter(const std::string& folder) {
    if (const auto it = folders_.find(folder); it != folders_.end()) return it->second;
    bool answer = false;
    if (PathText::lastComponent(folder).rfind('.', 0) != 0) {
        struct stat info {};
        answer = ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    folders_[folder] = answer;
    return answer;
}

bool FileReach::reachable(const std::string& path, const std::string& root) {
    std::string rest;
    if (root == "/") {
        rest = path;
    } else {
        if (path.compare(0, root.size(), root) != 0) return false;
        rest = path.substr(root.size());
    }
    // The remainder must start with a slash: with root "/srv/ab", the path "/srv/abc" leaves "c"
    // and is refused. The root itself leaves nothing and is refused too.
    if (rest.empty() || rest[0] != '/') return false;
    const auto parts = split(rest.substr(1));
    for (const auto& part : parts)
        if (badPart(part)) return false;
    std::string folder = root == "/" ? "" : root;
    // Stops before the last part, which is the item itself; for "/srv/ab/x/y.txt" only "/srv/ab/x"
    // is examined.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        folder += "/" + parts[i];
        if (!mayEnter(folder)) return false;
    }
    return true;
}

std::optional<FileEntry> FileReach::entry(const std::string& path) {
    bool found = false;
    for (const auto& root : roots_)
        if (reachable(path, root)) {
            found = true;
            break;
        }
    if (!found) return std::nullopt;
    if (PathText::lastComponent(path).rfind('.', 0) == 0) return std::nullopt;
    return FileBrowser::entry(path);
}

std::optional<std::string> FileReach::confine(const std::string& path, bool folder) const {
    if (path.empty() || path[0] != '/') return std::nullopt;
    for (const auto& part : split(path.substr(1)))
        if (part == "." || part == ".." || (!part.empty() && part[0] == '.')) return std::nullopt;
    std::error_code error;
    const auto resolved = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    const std::string text = resolved.string();
    for (const auto& root : roots_) {
        // The root is resolved as well, since a place may itself be a link and would otherwise
        // never match the resolved path. A root that cannot be resolved is skipped.
        const auto base = std::filesystem::canonical(root, error);
        if (error) continue;
        const std::string b = base.string();
        if (text == b) {
            // A place itself may be listed. For fetching, it does not match as its own root,
            // though a wider place, such as Home around Documents, can still contain it.
            if (folder) return text;
            continue;
        }
        const std::string below = b == "/" ? b : b + "/";
        if (text.compare(0, below.size(), below) != 0) continue;
        // Every step below the place, once links are followed, must be a visible one too.
        bool hidden = false;
        for (const auto& part : split(text.substr(below.size())))
            if (!part.empty() && part[0] == '.') hidden = true;
        if (!hidden) return text;
    }
    return std::nullopt;
}

} // namespace quorvane
