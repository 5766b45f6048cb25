/*
 * Opens one XCB connection, picks its screen and answers questions about sizes, displays, atoms
 * and windows. Most look-ups send a request and wait for the reply, which Reply frees on every
 * path; a missing reply turns into 0, false or nothing. The screen record lives in the
 * connection's setup data: refreshScreenSize() writes the size there and screenRect() reads it
 * back, so the two share state without a further member.
 */
#include "Platform/X11/XConnection.hpp"

#include "Platform/X11/XConnect.hpp"

#include <xcb/randr.h>

#include <cstring>

namespace quorvane::platform::x11 {

std::unique_ptr<XConnection> XConnection::open(const std::string& displayName, std::string& error) {
    int screenNumber = 0;
    xcb_connection_t* c = connectX(displayName, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        // XCB hands back an object even for a failed connection, and it still has to be released.
        if (c) xcb_disconnect(c);
        error = "cannot open the X display";
        return nullptr;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen the display name asked for: ":0.1" gives 1, so one step. On a server
    // with a single screen that step leaves rem at 0, which is reported as an error below.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        error = "the X display has no such screen";
        return nullptr;
    }
    return std::unique_ptr<XConnection>(new XConnection(c, it.data));
}

XConnection::~XConnection() {
    xcb_disconnect(c_);
}

xcb_atom_t XConnection::atom(const char* name) {
    auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_, cookie, nullptr));
    return reply ? reply->atom : 0;
}

bool XConnection::hasExtension(xcb_extension_t* extension) const {
    return offers(c_, extension);
}

ScreenRect XConnection::screenRect() const {
    return {0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
}

bool XConnection::refreshScreenSize() {
    Reply<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(c_, xcb_get_geometry(c_, this->root()), nullptr));
    if (!root) return false;
    // Compared before the record is overwritten, or a change could never be seen.
    const bool changed = root->width != screen_->width_in_pixels || root->height != screen_->height_in_pixels;
    // The setup's own record of the screen, which the library never updates itself.
    screen_->width_in_pixels = root->width;
    screen_->height_in_pixels = root->height;
    return changed;
}

std::optional<ScreenRect> XConnection::displayBounds(std::uint32_t displayID) {
    // Answered from the kept record without asking the server, so it can lag behind; liveBounds()
    // asks.
    if (displayID == 0) return screenRect();
    if (!hasExtension(&xcb_randr_id)) return std::nullopt;
    Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
        c_, xcb_randr_get_output_info(c_, displayID, XCB_CURRENT_TIME), nullptr));
    // An output without a CRTC shows nothing and so has no place on the screen.
    if (!output || output->crtc == XCB_NONE) return std::nullopt;
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c_, xcb_randr_get_crtc_info(c_, output->crtc, XCB_CURRENT_TIME), nullptr));
    if (!crtc || crtc->width == 0 || crtc->height == 0) return std::nullopt;
    return ScreenRect{crtc->x, crtc->y, crtc->width, crtc->height};
}

std::optional<ScreenRect> XConnection::liveBounds(std::uint32_t displayID) {
    if (displayID != 0) return displayBounds(displayID);
    Reply<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(c_, xcb_get_geometry(c_, this->root()), nullptr));
    if (!root) return std::nullopt;
    // The kept record stays as it was, so a later refreshScreenSize() still reports the change.
    return ScreenRect{0, 0, root->width, root->height};
}

std::optional<ScreenRect> XConnection::viewableRect(xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
    // Viewable means that the window and all its ancestors are mapped; a mapped window in an
    // unmapped parent does not count.
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
    if (!geometry) return std::nullopt;
    // The geometry's own position is relative to the parent, so the window's origin is translated
    // to the root instead.
    Reply<xcb_translate_coordinates_reply_t> at(
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root(), 0, 0), nullptr));
    if (!at) return std::nullopt;
    // That origin lies inside the border, so the rectangle is widened by it: origin (105, 205),
    // size 300x200 and border 5 give (100, 200) and 310x210.
    const int border = geometry->border_width;
    return ScreenRect{at->dst_x - border, at->dst_y - border, geometry->width + 2 * border,
                      geometry->height + 2 * border};
}

std::vector<xcb_window_t> XConnection::windowsOfProcess(std::uint32_t pid) {
    std::vector<xcb_window_t> candidates;
    const xcb_atom_t clientList = atom("_NET_CLIENT_LIST");
    if (clientList) {
        Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, root(), clientList, XCB_ATOM_WINDOW, 0, 65536), nullptr));
        if (list && list->format == 32) {
            auto* w = static_cast<xcb_window_t*>(xcb_get_property_value(list.get()));
            // The length is in bytes and a window id takes 4, so 40 bytes are 10 windows.
            candidates.assign(w, w + xcb_get_property_value_length(list.get()) / 4);
        }
    }
    // An empty client list leads here too, not just a missing one.
    if (candidates.empty()) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root()), nullptr));
        if (tree) {
            auto* w = xcb_query_tree_children(tree.get());
            candidates.assign(w, w + xcb_query_tree_children_length(tree.get()));
        }
    }
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    std::vector<xcb_window_t> mine;
    if (!pidAtom) return mine;
    // All requests go out before the first reply is awaited, so the windows share the waiting
    // instead of costing a round trip each. cookies[i] belongs to candidates[i].
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(candidates.size());
    for (auto w : candidates)
        cookies.push_back(xcb_get_property(c_, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c_, cookies[i], nullptr));
        // A window that has gone gives no reply and one without the property gives format 0; both
        // are skipped before the value is read.
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4 &&
            *static_cast<std::uint32_t*>(xcb_get_property_value(reply.get())) == pid)
            mine.push_back(candidates[i]);
    }
    return mine;
}

} // namespace quorvane::platform::x11
