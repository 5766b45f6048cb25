#include "Platform/X11/XProbe.hpp"

#include "Platform/X11/XConnect.hpp"

#include <xcb/randr.h>

#include <cstdlib>
#include <cstring>

namespace quorvane::platform {

namespace {

bool hasExtension(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_query_extension_reply(c, xcb_query_extension(c, std::strlen(name), name), nullptr);
    const bool present = reply && reply->present;
    std::free(reply);
    return present;
}

} // namespace

XFeatures probeX(const std::string& display) {
    XFeatures features;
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
    features.xtest = hasExtension(c, "XTEST");
    if (hasExtension(c, "RANDR")) {
        auto* version = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr);
        features.randr = version && (version->major_version > 1 ||
                                     (version->major_version == 1 && version->minor_version >= 3));
        std::free(version);
    }
    xcb_disconnect(c);
    return features;
}

} // namespace quorvane::platform
