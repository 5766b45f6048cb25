#pragma once

#include <string>

namespace quorvane::platform {

// What the X server offers the host: a display at all, XTEST for posting input, RandR 1.3 for sizing
// displays. Asked fresh on each call, quietly (no log lines), for the set-up guide.
struct XFeatures {
    bool display = false;
    bool xtest = false;
    bool randr = false;
    // Why there is no display, when there is none.
    std::string whyNot;
};
XFeatures probeX(const std::string& display = {});

} // namespace quorvane::platform
