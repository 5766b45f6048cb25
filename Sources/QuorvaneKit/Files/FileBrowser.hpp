#pragma once

// Host folders as listings for a device: the standard places to start from, one folder sorted as a person
// expects (folders first, then by name with numbers by value), at most 2,000 entries. Holds no state.

#include "QuorvaneKit/Protocol/FileMessages.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane {

namespace FileBrowser {
inline constexpr std::size_t most = 2000;
inline constexpr std::string_view unreadable = "This folder could not be read.";
inline constexpr std::string_view notPermitted =
    "This computer has not let Quorvane Host read this folder. Its owner can allow it, then open the folder "
    "again.";

// The places under `home` that exist as folders, in a fixed order; `disks` is where removable volumes are
// mounted for this user.
FileListing places(std::uint32_t id, const std::filesystem::path& home, const std::filesystem::path& disks);
FileListing list(std::uint32_t id, const std::string& path);
// Nothing when the item cannot be examined.
std::optional<FileEntry> entry(const std::filesystem::path& item);
} // namespace FileBrowser

} // namespace quorvane
