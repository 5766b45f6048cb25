#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvane::client {

// Makes quorvane:// links open this viewer: a desktop entry in the user's own applications folder that
// names the scheme, and the scheme's default handler in the user's mimeapps.list unless the user chose
// another. The entry also takes files of any type, so a file manager offers "Open With" for them: the
// viewer sends the files it is handed (several links and files at once, "%U"). Run at each start: it writes
// only what is missing or out of date. Answers whether the entry is in place.
struct LinkHandler {
    static constexpr const char* entryName = "quorvane.desktop";
    static constexpr const char* scheme = "x-scheme-handler/quorvane";
    // Any file can be sent (a folder cannot): every file type descends from application/octet-stream.
    static constexpr const char* fileTypes = "application/octet-stream;";

    // `dataHome` and `configHome` are the XDG data and config folders; `program` the viewer's own path.
    static bool install(const std::filesystem::path& program, const std::filesystem::path& dataHome,
                        const std::filesystem::path& configHome,
                        const std::function<void(std::string_view)>& log);
    // The desktop entry's text for this program.
    static std::string entry(const std::filesystem::path& program);
};

} // namespace quorvane::client
