/*
 * Opens a short-lived connection to an X server, notes which features it offers and closes it
 * again; when no connection comes about, the features stay false and whyNot says why.
 */
#include "Platform/X11/XProbe.hpp"

#include "Platform/X11/XConnect.hpp"

#include <xcb/randr.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>

namespace quorvane::platform {

XFeatures probeX(const std::string& display) {
    XFeatures features;
    // Resolved only for the check and the message; connectX gets the name as passed.
    const char* named = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (!named || !*named) {
        features.whyNot = "DISPLAY is not set";
        return features;
    }
    int screen = 0;
    auto* c = x11::connectX(display, &screen);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        features.whyNot = std::string("no X server answers at ") + named;
        return features;
    }
    features.display = true;
    features.xtest = x11::offers(c, &xcb_test_id);
    if (x11::offers(c, &xcb_randr_id)) {
        auto* version = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr);
        // Version 1.2 leaves this false; 1.3 and 2.0 set it, as does no reply at all leave it
        // false.
        features.randr = version && (version->major_version > 1 ||
                                     (version->major_version == 1 && version->minor_version >= 3));
        std::free(version);
    }
    xcb_disconnect(c);
    return features;
}

} // namespace quorvane::platform
