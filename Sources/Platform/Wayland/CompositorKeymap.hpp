#pragma once

#include <optional>
#include <string>

namespace quorvane::platform {

// The keymap (XKB's text form) that the compositor WAYLAND_DISPLAY names gives its apps' keyboards now; none
// when it cannot be reached or its seat has no keyboard yet.
std::optional<std::string> compositorKeymap();

} // namespace quorvane::platform
