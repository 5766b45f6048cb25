#pragma once

#include <QString>

#include <string>

namespace quorvane::client {

// A shortcut of a menu of the host's front app as the host sends it (that system's glyphs: "⌃⇧S", "⌘↩")
// in this desktop's words ("Ctrl+Shift+S", "Super+Return"). Text it cannot read stays as it came.
QString hostShortcutText(const std::string& sent);

} // namespace quorvane::client
