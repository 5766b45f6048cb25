#pragma once

// Which running processes count as the apps a device chose to hear, and the log line that says whose sound
// is captured.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quorvane {

struct AppSound {
    struct Running {
        std::int32_t pid = 0;
        // The program's reverse-domain id; may be empty.
        std::string bundleID;
        bool operator==(const Running&) const = default;
    };

    // The chosen processes that run, and every running process whose id extends a chosen one's by further
    // dot-separated parts (its helpers). Empty when none of the chosen runs.
    static std::set<std::int32_t> included(const std::set<std::int32_t>& apps,
                                           const std::vector<Running>& running);
    // "audio: only A's and B's sound"; no names: the whole sound again.
    static std::string logLine(std::vector<std::string> names);
};

} // namespace quorvane
