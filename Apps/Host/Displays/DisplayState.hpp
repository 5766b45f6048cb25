#pragma once

// The host's own displays as recorded before a session display is made, their one-line texts, the record
// file that survives a crash, and putting a recorded arrangement back.

#include "Platform/Displays/DisplayServer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::host {

struct DisplayState {
    std::string uuid = "?";
    std::uint32_t id = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t pixelsWide = 0;
    std::int64_t pixelsHigh = 0;
    double refresh = 0;
    bool isMain = false;
    std::uint32_t mirrorOf = 0;
    // How its picture maps onto the screen (an X output's scaling); the identity for nearly every display.
    platform::DisplayTransform transform = platform::identityTransform;

    bool operator==(const DisplayState&) const = default;
    // "id 1 at (0,0) 1512x982pt 3024x1964px 120Hz MAIN"
    std::string line() const;
};

// The lines of a list joined by " | ".
std::string linesOf(const std::vector<DisplayState>& states);

// The record: one JSON array of states, each an object of eleven keys, and "transform" (nine numbers, by
// rows) where a display's is not the identity.
std::string encodeDisplayRecord(const std::vector<DisplayState>& states);
// None unless every entry has all eleven keys with values a display can have (a damaged file is never
// applied).
std::optional<std::vector<DisplayState>> decodeDisplayRecord(const std::string& text);

// Queries and the restore, over one display server.
struct Displays {
    // States of all online displays, sorted by identifier.
    static std::vector<DisplayState> snapshot(platform::DisplayServer& server);
    // Online displays that are the host's own (every one but this system's virtual displays).
    static std::set<std::uint32_t> ownIDs(platform::DisplayServer& server);
    static std::vector<DisplayState> ownSnapshot(platform::DisplayServer& server);
    // Virtual displays of this system that the server still lists.
    static std::vector<DisplayState> quorvaneDisplays(platform::DisplayServer& server);
    // Puts a recorded arrangement back in one transaction; 0 on success.
    static int restore(platform::DisplayServer& server, const std::vector<DisplayState>& states);
};

// The record file "displays-before-session.json" in the folder "Quorvane" of the application-data folder.
struct DisplayRecordFile {
    static std::filesystem::path defaultPath();
    // Writes the whole file atomically; the error's text when it could not.
    static std::optional<std::string> write(const std::filesystem::path& path, const std::string& text);
    static std::optional<std::string> read(const std::filesystem::path& path);
    // Ignores every failure.
    static void remove(const std::filesystem::path& path);
};

} // namespace quorvane::host
