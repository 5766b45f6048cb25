#pragma once

#include <string>

namespace quorvane::host {

// What the host does when a session ends, beyond ending it.
struct EndActions {
    // Puts the screens to sleep (DPMS) after `deviceName`'s session; a failure is only logged.
    static void sleepDisplay(const std::string& deviceName);
};

} // namespace quorvane::host
