#pragma once
// The X server's own auto-repeat switch, read and set as `xset q` / `xset r` do, for tests that check a
// session puts back what it found.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <xcb/xcb.h>

namespace quorvane::testing {

// What `xset q` says of the display's auto repeat: the core keyboard's, as the core protocol reports it.
inline std::optional<bool> autoRepeat(const std::string& display) {
    auto* conn = xcb_connect(display.c_str(), nullptr);
    std::optional<bool> on;
    if (auto* reply = xcb_get_keyboard_control_reply(conn, xcb_get_keyboard_control(conn), nullptr)) {
        on = reply->global_auto_repeat != XCB_AUTO_REPEAT_MODE_OFF;
        std::free(reply);
    }
    xcb_disconnect(conn);
    return on;
}

inline void setAutoRepeat(const std::string& display, bool on) {
    auto* conn = xcb_connect(display.c_str(), nullptr);
    const std::uint32_t mode = on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF;
    xcb_change_keyboard_control(conn, XCB_KB_AUTO_REPEAT_MODE, &mode);
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    xcb_disconnect(conn);
}

} // namespace quorvane::testing
