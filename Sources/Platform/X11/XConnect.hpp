#pragma once

// Opening an X connection reads the X authority file through libXau, which keeps the file's name in one
// static buffer for the whole process: two threads opening connections at once (the screen check on the main
// thread, the cursor's thread asking for a display's bounds) race on it. Every X connection of the program is
// opened here, behind one process-wide lock. Header-only, so that every X unit shares it without linking
// another.

#include <xcb/xcb.h>

#include <mutex>
#include <string>

namespace quorvane::platform::x11 {

inline std::mutex& connectLock() {
    static std::mutex lock;
    return lock;
}

// xcb_connect behind the lock: `displayName` "" means the DISPLAY variable.
inline xcb_connection_t* connectX(const std::string& displayName, int* screenNumber) {
    std::lock_guard held(connectLock());
    return xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), screenNumber);
}

// Whether the server offers `extension`, asked before any request of it: XCB closes the whole connection for
// good when a request of an extension the server lacks is sent. The answer is cached by XCB per connection.
inline bool offers(xcb_connection_t* c, xcb_extension_t* extension) {
    if (!c || xcb_connection_has_error(c)) return false;
    const auto* data = xcb_get_extension_data(c, extension);
    return data && data->present;
}

} // namespace quorvane::platform::x11
