#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::client {

// The viewer's picture and sound test switches, read from the command line once at start (ViewerOptions).
struct MediaSwitches {
    bool noHevc = false;                    // "--no-hevc": the decoder reports no HEVC
    bool noPicture = false;                 // "--no-picture": no picture reaches the screen
    std::uint64_t slowDecodeMicros = 0;     // "--slow-decode <ms>"
    std::optional<std::string> dockStrip{}; // "--dock-strip <folder>"
    bool verify = false;                    // "--verify"
    bool thumbs = false;                    // "--thumbs"
    bool noFec = false;                     // "--no-fec"
    bool audioSilent = false;               // "--audio-silent"
    std::optional<std::string> audioDump{}; // "--audio-dump <path>"
};

} // namespace quorvane::client
