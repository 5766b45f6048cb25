#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvane::platform {

// What the desktop asks of an app's colours.
enum class ColourScheme { noPreference, dark, light };

// Follows the desktop's colour scheme through the settings portal on the session bus (or the bus at
// `address`, for tests): "color-scheme" of "org.freedesktop.appearance", which GNOME's and KDE's portals
// answer from their own settings. `onChange` runs once with the scheme now, before this returns, and then
// from a thread of the watch's own at each change. The watch lasts as long as the returned token is held;
// null, with one log line, when no portal answers (a desktop without one, or no session bus). A session bus
// whose daemon is started again at the same address is followed there, with one line in the log.
std::shared_ptr<void> watchColourScheme(std::function<void(ColourScheme)> onChange,
                                        const std::string& address = {});

} // namespace quorvane::platform
