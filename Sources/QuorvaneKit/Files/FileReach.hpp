#pragma once

// What a device may reach of the host's files: only items below the browsable places, through folders that
// are neither hidden nor symbolic links. One object per search (its folder answers are cached for its life)
// or per request; used from one queue at a time.

#include "QuorvaneKit/Protocol/FileMessages.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

class FileReach {
public:
    explicit FileReach(std::vector<std::string> roots);
    // The places a device browses from this home folder (and the removable disks' folder).
    FileReach(const std::filesystem::path& home, const std::filesystem::path& disks);

    const std::vector<std::string>& roots() const { return roots_; }

    // The entry to show for a search hit, or nothing when it may not be shown.
    std::optional<FileEntry> entry(const std::string& path);
    bool reachable(const std::string& path, const std::string& root);
    bool mayEnter(const std::string& folder);

    // A path a device named, for listing (`folder`) or fetching: its resolved form when it stays inside a
    // place once every link is followed and names no hidden or relative step; nothing otherwise.
    std::optional<std::string> confine(const std::string& path, bool folder) const;

private:
    std::vector<std::string> roots_;
    std::map<std::string, bool> folders_;
};

} // namespace quorvane
