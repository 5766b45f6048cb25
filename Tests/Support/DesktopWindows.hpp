#pragma once

// What the end-to-end tests put on a real X desktop and read back from it: a window of one colour that
// records the clicks and keys reaching it, a pixel of the screen, and a tone to play and to recognise.

#include "Platform/Displays/DisplayServer.hpp"
#include "Support/Tones.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// A plain window of one colour on the desktop, recording the clicks and key presses that reach it. A width
// or height of 0 covers the whole screen. A `managed` window is left to the window manager (it lists it
// among the app windows); any other stands above everything where it is put.
class ColourWindow {
public:
    ColourWindow(const std::string& display, int x, int y, int width, int height, std::uint32_t colour,
                 bool managed = false) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        if (width <= 0 || height <= 0) {
            width = screen_->width_in_pixels;
            height = screen_->height_in_pixels;
        }
        const std::uint32_t values[3] = {colour, managed ? 0u : 1u,
                                         XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                             XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, std::int16_t(x),
                          std::int16_t(y), std::uint16_t(width), std::uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window_);
        xcb_flush(conn_);
        free(next(XCB_EXPOSE, std::chrono::seconds(5)));
        // Keys go to the window whatever the pointer does.
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    virtual ~ColourWindow() {
        for (auto* e : kept_)
            free(e);
        xcb_disconnect(conn_);
    }
    ColourWindow(const ColourWindow&) = delete;
    ColourWindow& operator=(const ColourWindow&) = delete;

    void paint(std::uint32_t colour) {
        xcb_change_window_attributes(conn_, window_, XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(conn_, 0, window_, 0, 0, 0, 0);
        xcb_flush(conn_);
    }
    xcb_window_t id() const { return window_; }
    // Where the pointer is on the screen.
    std::pair<int, int> pointer() {
        auto* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, screen_->root), nullptr);
        std::pair<int, int> at{reply ? reply->root_x : -1, reply ? reply->root_y : -1};
        free(reply);
        return at;
    }
    // Paints and returns once the server has drawn it (a round trip after the paint).
    void paintAndWait(std::uint32_t colour) {
        paint(colour);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    // The next event of that type (the caller frees it), or null when none came in time.
    xcb_generic_event_t* next(std::uint8_t type, std::chrono::milliseconds limit) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (((*it)->response_type & 0x7f) == type) {
                auto* e = *it;
                kept_.erase(it);
                return e;
            }
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            while (auto* e = xcb_poll_for_event(conn_)) {
                if ((e->response_type & 0x7f) == type) return e;
                kept_.push_back(e);
            }
            pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return nullptr;
    }

protected:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;

private:
    std::vector<xcb_generic_event_t*> kept_;
};

// The whole screen of an X server as 32-bit pixels (rows of `width`), read back from its root window.
struct ScreenPicture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;

    static std::optional<ScreenPicture> grab(const std::string& display) {
        xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(conn)) {
            xcb_disconnect(conn);
            return std::nullopt;
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        ScreenPicture out;
        out.width = screen->width_in_pixels;
        out.height = screen->height_in_pixels;
        out.pixels.resize(std::size_t(out.width) * std::size_t(out.height));
        // In bands, so no single reply exceeds the server's request size.
        bool ok = true;
        for (int y = 0; y < out.height && ok; y += 64) {
            const int rows = std::min(64, out.height - y);
            auto* reply = xcb_get_image_reply(conn,
                                              xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0,
                                                            std::int16_t(y), std::uint16_t(out.width),
                                                            std::uint16_t(rows), ~0u),
                                              nullptr);
            const std::size_t want = std::size_t(out.width) * std::size_t(rows) * 4;
            ok = reply && std::size_t(xcb_get_image_data_length(reply)) >= want;
            if (ok)
                std::memcpy(out.pixels.data() + std::size_t(y) * std::size_t(out.width),
                            xcb_get_image_data(reply), want);
            free(reply);
        }
        xcb_disconnect(conn);
        if (!ok) return std::nullopt;
        return out;
    }
    Rgb at(int x, int y) const {
        const std::uint32_t p = pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
        return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
    }
};

// The virtual displays the host made on an X server, by their RandR output's maker.
inline std::vector<platform::DisplayInfo> virtualDisplays(platform::DisplayServer& server) {
    std::vector<platform::DisplayInfo> found;
    for (const auto& d : server.online())
        if (d.vendor == 0x5156) found.push_back(d);
    return found;
}

inline bool isRed(const Rgb& c) {
    return c.r > 170 && c.g < 80 && c.b < 80;
}

} // namespace quorvane::testing
