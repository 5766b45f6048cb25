#pragma once

#include "Platform/Cursor.hpp"

#include <memory>
#include <string>

namespace quorvane::platform {

// The pointer through xcb_query_pointer and the cursor's picture through XFixes on the X display
// `displayName` ("" means DISPLAY); null when the display cannot be opened.
std::shared_ptr<CursorSource> makeX11CursorSource(std::string displayName = "");

} // namespace quorvane::platform
