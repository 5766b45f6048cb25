#pragma once

// A test window that reads what is typed into it through the keyboard map the X server holds now (links
// xkbcommon-x11).

#include "Support/DesktopWindows.hpp"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace quorvane::testing {

class KeyboardWindow : public ColourWindow {
public:
    KeyboardWindow(const std::string& display, int x, int y, int width, int height, std::uint32_t colour)
        : ColourWindow(display, x, y, width, height, colour) {
        xkb_x11_setup_xkb_extension(conn_, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                    nullptr, nullptr);
    }

    // Characters typed into the window until nothing arrives for a moment.
    std::string typed() {
        std::vector<xcb_key_press_event_t> presses;
        while (auto* e = next(XCB_KEY_PRESS, std::chrono::milliseconds(400))) {
            presses.push_back(*reinterpret_cast<xcb_key_press_event_t*>(e));
            free(e);
        }
        auto* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        auto* keymap = xkb_x11_keymap_new_from_device(
            context, conn_, xkb_x11_get_core_keyboard_device_id(conn_), XKB_KEYMAP_COMPILE_NO_FLAGS);
        std::string text;
        for (const auto& press : presses) {
            auto* state = xkb_state_new(keymap);
            xkb_state_update_mask(state, press.state & 0xff, 0, 0, 0, 0, (press.state >> 13) & 3);
            char buffer[64] = {};
            xkb_state_key_get_utf8(state, press.detail, buffer, sizeof buffer);
            if (static_cast<unsigned char>(buffer[0]) >= 0x20) text += buffer;
            xkb_state_unref(state);
        }
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
        return text;
    }
};

} // namespace quorvane::testing
