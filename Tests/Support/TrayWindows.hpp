#pragma once

// What the tray tests read from a real X desktop and do on it as a user would: the host's icon in the
// panel's tray (an XEmbed window inside the panel's), the host's own top-level windows by title, and clicks
// through the XTEST extension.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

// A window's place on the screen.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

class XDesk {
public:
    // Null when the display cannot be reached.
    static std::unique_ptr<XDesk> open(const std::string& display) {
        int screen = 0;
        xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
        if (!c || xcb_connection_has_error(c)) {
            if (c) xcb_disconnect(c);
            return nullptr;
        }
        return std::unique_ptr<XDesk>(new XDesk(c));
    }
    ~XDesk() { xcb_disconnect(c_); }
    XDesk(const XDesk&) = delete;
    XDesk& operator=(const XDesk&) = delete;

    xcb_window_t root() const { return root_; }

    // The first window under `top` (depth first) for which `wanted` holds.
    std::optional<xcb_window_t> find(xcb_window_t top, const std::function<bool(xcb_window_t)>& wanted) {
        if (wanted(top)) return top;
        for (const auto child : children(top))
            if (const auto found = find(child, wanted)) return found;
        return std::nullopt;
    }

    // The host's icon: a window of the program's class inside the panel's window (its tray embeds it).
    std::optional<xcb_window_t> trayIcon(const std::string& program = "quorvane-host") {
        const auto panel = find(root_, [&](xcb_window_t w) { return text(w, XCB_ATOM_WM_NAME) == "tint2"; });
        if (!panel) return std::nullopt;
        return find(*panel, [&](xcb_window_t w) {
            return w != *panel && text(w, XCB_ATOM_WM_CLASS).find(program) != std::string::npos &&
                   viewable(w);
        });
    }

    // A top-level window of the program with this title that shows now.
    std::optional<xcb_window_t> shownWindow(const std::string& title) {
        for (const auto w : children(root_))
            if (viewable(w) && text(w, XCB_ATOM_WM_NAME) == title) return w;
        // Under a window manager the window is a child of its frame.
        for (const auto frame : children(root_))
            if (viewable(frame))
                for (const auto w : children(frame))
                    if (viewable(w) && text(w, XCB_ATOM_WM_NAME) == title) return w;
        return std::nullopt;
    }

    // Every top-level window of the program with this title that shows now (two windows may share one).
    std::vector<xcb_window_t> shownWindows(const std::string& title) {
        return shownWindows([&](xcb_window_t w) { return text(w, XCB_ATOM_WM_NAME) == title; });
    }
    // Every top-level window that shows now (a managed one without its frame) for which `wanted` holds.
    std::vector<xcb_window_t> shownWindows(const std::function<bool(xcb_window_t)>& wanted) {
        std::vector<xcb_window_t> out;
        for (const auto w : children(root_)) {
            if (!viewable(w)) continue;
            if (wanted(w)) out.push_back(w);
            for (const auto inner : children(w))
                if (viewable(inner) && wanted(inner)) out.push_back(inner);
        }
        return out;
    }

    // Whether a window manager has framed the window: it is no longer a child of the root.
    bool framed(xcb_window_t w) {
        const auto top = children(root_);
        return std::find(top.begin(), top.end(), w) == top.end();
    }

    bool viewable(xcb_window_t w) {
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool shown = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return shown;
    }

    std::optional<ScreenRect> rect(xcb_window_t w) {
        auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        if (!geometry) return std::nullopt;
        ScreenRect r{0, 0, geometry->width, geometry->height};
        std::free(geometry);
        auto* at =
            xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
        if (!at) return std::nullopt;
        r.x = at->dst_x;
        r.y = at->dst_y;
        std::free(at);
        return r;
    }

    // A press and release of the left button at a spot of the screen.
    void click(int x, int y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, std::int16_t(x),
                            std::int16_t(y), 0);
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // A press and release of the key whose unshifted symbol is `keysym` (a lowercase letter or digit is its
    // own character; XK_Return is 0xff0d, XK_Down 0xff54, XK_Escape 0xff1b), through XTEST as the keyboard
    // would. False when the keyboard has no such key.
    bool key(std::uint32_t keysym) {
        const auto code = keycode(keysym);
        if (!code) return false;
        xcb_test_fake_input(c_, XCB_KEY_PRESS, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
        return true;
    }
    // Types lowercase letters and digits.
    bool type(const std::string& text) {
        for (const char ch : text)
            if (!key(std::uint32_t(static_cast<unsigned char>(ch)))) return false;
        return true;
    }

    // Where the pointer is on the screen.
    std::optional<std::pair<int, int>> pointer() {
        auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
        if (!reply) return std::nullopt;
        const std::pair<int, int> at{reply->root_x, reply->root_y};
        std::free(reply);
        return at;
    }

    // Moves the pointer to a spot of the screen, through XTEST as the mouse would.
    void moveTo(int x, int y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, std::int16_t(x),
                            std::int16_t(y), 0);
        sync();
    }

    // Asks for a top-level window to be put at a spot of the screen, as a window manager putting it back
    // would.
    void place(xcb_window_t w, int x, int y) {
        const std::uint32_t spot[2] = {std::uint32_t(x), std::uint32_t(y)};
        xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, spot);
        sync();
    }

    // Asks for a top-level window of that size, as dragging its edge would (the window manager's frame is
    // left to it).
    void resize(xcb_window_t w, int width, int height) {
        const std::uint32_t size[2] = {std::uint32_t(width), std::uint32_t(height)};
        xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        sync();
    }

    // Asks the window manager to put a top-level window into full screen or take it out, as its key would.
    void setFullScreen(xcb_window_t w, bool on) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = atom("_NET_WM_STATE");
        event.data.data32[0] = on ? 1 : 0;
        event.data.data32[1] = atom("_NET_WM_STATE_FULLSCREEN");
        event.data.data32[3] = 1;
        xcb_send_event(c_, 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
        sync();
    }

    // The top-level window (the client's, not its frame's) whose WM_CLASS holds `program`.
    std::optional<xcb_window_t> topLevel(const std::string& program) {
        for (const auto w : children(root_)) {
            if (!viewable(w)) continue;
            if (text(w, XCB_ATOM_WM_CLASS).find(program) != std::string::npos) return w;
            for (const auto inner : children(w))
                if (viewable(inner) && text(inner, XCB_ATOM_WM_CLASS).find(program) != std::string::npos)
                    return inner;
        }
        return std::nullopt;
    }

    xcb_atom_t atom(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, std::uint16_t(name.size()), name.data()), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }

    // The class (WM_CLASS) of the window the window manager calls active; empty when none is.
    std::string activeClass() {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
        xcb_window_t active = XCB_WINDOW_NONE;
        if (reply && xcb_get_property_value_length(reply) >= int(sizeof(xcb_window_t)))
            active = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return active == XCB_WINDOW_NONE ? std::string() : text(active, XCB_ATOM_WM_CLASS);
    }

    // A string property (WM_CLASS's two parts joined by a space); empty when it has none.
    std::string text(xcb_window_t w, xcb_atom_t property) {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
        std::string out;
        if (reply) {
            out.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                       std::size_t(xcb_get_property_value_length(reply)));
            std::free(reply);
        }
        while (!out.empty() && out.back() == '\0')
            out.pop_back();
        for (char& ch : out)
            if (ch == '\0') ch = ' ';
        return out;
    }

private:
    explicit XDesk(xcb_connection_t* c)
        : c_(c), root_(xcb_setup_roots_iterator(xcb_get_setup(c)).data->root) {}

    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    std::optional<xcb_keycode_t> keycode(std::uint32_t keysym) {
        const auto* setup = xcb_get_setup(c_);
        const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
        auto* reply = xcb_get_keyboard_mapping_reply(
            c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, std::uint8_t(count)), nullptr);
        if (!reply) return std::nullopt;
        const auto* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int per = reply->keysyms_per_keycode;
        std::optional<xcb_keycode_t> found;
        for (int i = 0; i < count && !found && per > 0; ++i)
            if (syms[i * per] == keysym) found = xcb_keycode_t(first + i);
        std::free(reply);
        return found;
    }

    std::vector<xcb_window_t> children(xcb_window_t w) {
        std::vector<xcb_window_t> out;
        auto* reply = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
        if (!reply) return out;
        const auto* ids = xcb_query_tree_children(reply);
        out.assign(ids, ids + xcb_query_tree_children_length(reply));
        std::free(reply);
        return out;
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
};

} // namespace quorvane::testing
