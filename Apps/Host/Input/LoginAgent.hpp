#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::host {

// Other running copies of the host, found in the process table: processes of this user whose program is the
// same file as this one's. (Start at login itself is the host system's autostart entry.)
class LoginAgent {
public:
    // `proc` is "/proc" normally.
    explicit LoginAgent(std::filesystem::path proc = "/proc");
    std::vector<int> otherCopies() const;
    // True when QUORVANE_AGENT is exactly "1" (set by the autostart entry).
    static bool isAgent();

private:
    std::filesystem::path proc_;
};

} // namespace quorvane::host
