#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::host {

// Writes `text` to a new file readable by its owner only (0600) beside `path`, then renames it into place:
// whatever stood at `path` (a link included) is replaced, never followed. The error text on failure.
std::optional<std::string> writePrivateFile(const std::filesystem::path& path, std::string_view text);

} // namespace quorvane::host
