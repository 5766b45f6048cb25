#pragma once

// The menu bar of a desktop app as its toolkit shows it to assistive technology (AT-SPI), read one level at a
// time and pressed, without opening anything on screen. Only toolkits that put their menu bar on the
// accessibility bus answer; the others have no menu bar here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

struct AppMenuEntry {
    std::string title;
    bool enabled = false;
    // A check or radio mark ("✓" or "•") while the item is checked.
    std::optional<std::string> mark;
    // The key that chooses it with its modifiers, when the toolkit tells one.
    std::optional<std::string> key;
    bool shift = false, alt = false, control = false, super = false;
    bool submenu = false;
    bool separator = false;

    bool operator==(const AppMenuEntry&) const = default;
};

struct AppMenuLevel {
    // The app has a menu bar on the accessibility bus.
    bool menuBar = false;
    // The path led to a menu (always, for the empty path, when there is a menu bar).
    bool found = false;
    // At most `mostEntries`.
    std::vector<AppMenuEntry> entries;
};

enum class MenuPressOutcome { pressed, noMenuBar, noMenu, noItem, otherTitle, failed };

class AppMenus {
public:
    static constexpr std::size_t mostEntries = 400;

    virtual ~AppMenus() = default;
    // The level at `path` (indexes from the menu bar down; empty: the menu bar's own entries) of the app
    // whose process is `pid`.
    virtual AppMenuLevel read(std::int32_t pid, const std::vector<std::int64_t>& path) = 0;
    // Presses the item at `path` (its menu's path and its index) when it still bears `title`.
    virtual MenuPressOutcome press(std::int32_t pid, const std::vector<std::int64_t>& path,
                                   const std::string& title) = 0;
};

// Through the accessibility bus of the session bus at `sessionBus` (empty: this session's). Null, with
// `error` set, when there is no accessibility bus. Not thread-safe: one caller's queue uses it.
std::shared_ptr<AppMenus> connectAppMenus(const std::string& sessionBus, std::string& error);

// The parts of a toolkit's key binding text ("<Control><Shift>s", "Ctrl+Shift+S", or GTK's
// "mnemonic;path;accelerator" form) as an entry's key and modifiers; false when it names no key.
bool readKeyBinding(const std::string& binding, AppMenuEntry& into);

} // namespace quorvane::platform
