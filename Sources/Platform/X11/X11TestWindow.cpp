/*
 * Shows a plain window on an X display over a connection of its own and draws pictures into it.
 * show() creates and maps the window and hands it, with the connection, to the State the object
 * owns; paint() makes the graphics context on first use and sends the pixels in strips. Both end
 * by waiting for a reply, so the server has gone through their requests when they return.
 */
#include "Platform/X11/X11TestWindow.hpp"

#include "Platform/X11/XConnection.hpp"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace quorvane::platform {

struct X11TestWindow::State {
    std::unique_ptr<x11::XConnection> x;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
};

X11TestWindow::X11TestWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11TestWindow::~X11TestWindow() {
    xcb_destroy_window(state_->x->get(), state_->window);
    // The destroy request is only queued until this flush, and state_ closes the connection right
    // after this body.
    xcb_flush(state_->x->get());
}

void X11TestWindow::paint(const PixelBuffer& picture, int x, int y) {
    auto* c = state_->x->get();
    if (!state_->gc) {
        state_->gc = xcb_generate_id(c);
        xcb_create_gc(c, state_->gc, state_->window, 0, nullptr);
    }
    // Rows go in pieces that fit the server's largest request.
    const std::size_t maxBytes = std::size_t(xcb_get_maximum_request_length(c)) * 4 - 64;
    const int rowBytes = picture.width * 4;
    // With maxBytes 262076 and a picture 1920 wide, a row is 7680 bytes and 34 rows fit; 1080 rows
    // then go in 32 pieces, the last of 26. The floor of 1 keeps the loop advancing.
    const int rowsPer = std::max(1, int(maxBytes / std::size_t(rowBytes)));
    std::vector<std::uint8_t> rows;
    for (int top = 0; top < picture.height; top += rowsPer) {
        const int n = std::min(rowsPer, picture.height - top);
        rows.resize(std::size_t(n) * rowBytes);
        // Copying row by row drops any padding the stride adds, as the request carries its rows
        // packed.
        for (int r = 0; r < n; ++r)
            std::memcpy(rows.data() + std::size_t(r) * rowBytes,
                        picture.data + std::size_t(top + r) * picture.stride, std::size_t(rowBytes));
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, state_->window, state_->gc, std::uint16_t(picture.width),
                      std::uint16_t(n), std::int16_t(x), std::int16_t(y + top), 0,
                      state_->x->screen()->root_depth, std::uint32_t(rows.size()), rows.data());
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

std::unique_ptr<X11TestWindow> X11TestWindow::show(const std::string& displayName, ScreenRect rect,
                                                   std::uint32_t rgb) {
    std::string error;
    auto x = x11::XConnection::open(displayName, error);
    if (!x) return nullptr;
    auto* c = x->get();
    const xcb_window_t w = xcb_generate_id(c);
    // The values must stand in the order of their mask bits: background pixel, then
    // override-redirect.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x->root(), static_cast<std::int16_t>(rect.x),
                      static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                      static_cast<std::uint16_t>(rect.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x->screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    // Without the atom the window is still shown, only untagged.
    if (auto atom = x->atom("_NET_WM_PID"))
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w);
    // A round trip, so the window is on the screen when this returns.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    auto state = std::make_unique<State>();
    state->x = std::move(x);
    state->window = w;
    return std::unique_ptr<X11TestWindow>(new X11TestWindow(std::move(state)));
}

} // namespace quorvane::platform
