#pragma once

#include "Platform/Bytes.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform::AppIcons {

// Icon files larger than this are not read; pictures wider or taller than maxPixels are not decoded.
inline constexpr std::uintmax_t maxFileBytes = 4 * 1024 * 1024;
inline constexpr int maxPixels = 4096;

// Where icon themes live, in the order they are searched: $XDG_DATA_HOME/icons (else
// ~/.local/share/icons), ~/.icons, then "icons" in each of $XDG_DATA_DIRS.
std::vector<std::filesystem::path> themeFolders();

// The file of an app's Icon value: an absolute path as it stands; a name in the "hicolor" theme (scalable
// first, then the larger sizes), then in the "pixmaps" folders of the data folders. A name with a slash
// names nothing.
std::optional<std::filesystem::path> find(const std::string& icon);

// The picture of an icon file (PNG, XPM or SVG) drawn into a transparent square of `pixels`, centred and
// with its shape kept, as PNG; none when the file is too large, broken or not a picture.
std::optional<Bytes> renderPNG(const std::filesystem::path& file, int pixels);

} // namespace quorvane::platform::AppIcons
