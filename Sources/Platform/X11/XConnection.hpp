#pragma once

// One XCB connection to the served X screen, with the few look-ups the X units share. For the X units' own
// use: the rest of the system reaches X only through the interfaces of this layer.

#include "Platform/ScreenCapture.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform::x11 {

class XConnection {
public:
    // Opens `displayName` ("" means the DISPLAY variable); null with `error` set when it cannot.
    static std::unique_ptr<XConnection> open(const std::string& displayName, std::string& error);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* get() const { return c_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    bool hasError() const { return xcb_connection_has_error(c_) != 0; }

    // The atom of a name, made when missing; 0 on failure.
    xcb_atom_t atom(const char* name);
    // Whether the server offers an extension (asked before any request of it, see x11::offers).
    bool hasExtension(xcb_extension_t* extension) const;

    // The whole screen, as last heard: the size the connection opened with, until refreshScreenSize().
    ScreenRect screenRect() const;
    // Asks the server the screen's size now (it grows and shrinks with its outputs) and keeps it; whether it
    // differs from the size kept before.
    bool refreshScreenSize();
    // A display's bounds: 0 names the whole screen, any other number a RandR output that drives a CRTC.
    std::optional<ScreenRect> displayBounds(std::uint32_t displayID);
    // The same, with the whole screen's size asked of the server: the connection's setup keeps the size the
    // screen had when it was opened.
    std::optional<ScreenRect> liveBounds(std::uint32_t displayID);
    // A window's rectangle in root coordinates; nothing when it is not viewable.
    std::optional<ScreenRect> viewableRect(xcb_window_t window);
    // The top-level windows of the process `pid` (by _NET_WM_PID), from the window manager's client list or,
    // without one, from the root's children.
    std::vector<xcb_window_t> windowsOfProcess(std::uint32_t pid);

private:
    XConnection(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), screen_(screen) {}
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
};

// Frees an XCB reply.
struct ReplyFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, ReplyFree>;

} // namespace quorvane::platform::x11
