#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The texts of the viewer's links ("quorvane://…", "file://…"): what every part that reads or writes one
// shares.
namespace quorvane::client::links {

// The local path of a "file:" URL ("file:///p" or "file://localhost/p"); none for another machine's file or
// a path that does not decode.
std::optional<std::filesystem::path> localFile(std::string_view url);
// Text for a link: every byte but letters, digits, "-", "_", ".", "~" and "/" as %XX.
std::string percentEncoded(std::string_view text);

// Text with its %XX escapes decoded; none when an escape is cut short or not hex.
std::optional<std::string> percentDecoded(std::string_view text);

} // namespace quorvane::client::links
