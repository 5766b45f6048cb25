#pragma once

// Path text taken apart by rules of our own (separators are '/' only), and the names a receiver may create
// from a name the other machine gave.

#include <functional>
#include <string>
#include <string_view>

namespace quorvane {

namespace PathText {
std::string lastComponent(std::string_view path);
// Empty when there is none.
std::string pathExtension(std::string_view path);
std::string deletingPathExtension(std::string_view path);
} // namespace PathText

namespace FileNames {
inline constexpr std::size_t mostBytes = 180;
inline constexpr std::size_t longExtension = 21;
inline constexpr std::string_view fallback = "file";

// One path component that is safe to create in the receiving folder: no separators, no control characters,
// no leading dots, valid UTF-8 in composed form, at most 180 bytes, never empty.
std::string safe(std::string_view name);
// The name itself when it is free, else "base 2.ext", "base 3.ext", ...
std::string unique(const std::string& name, const std::function<bool(const std::string&)>& taken);
} // namespace FileNames

} // namespace quorvane
