#pragma once

// The kind of device this viewer says it is in every handshake and hello, in one place.

#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <string>

namespace quorvane::client {

inline std::string viewerKind() {
    return std::string(DeviceKind::pc);
}

} // namespace quorvane::client
