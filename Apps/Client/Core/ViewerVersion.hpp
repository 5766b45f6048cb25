#pragma once

namespace quorvane::client {

// This viewer's version, as the settings show it and the update check compares it.
inline constexpr const char* viewerVersion = "0.1.0";

} // namespace quorvane::client
