#pragma once

#include "QuorvaneKit/Base/JsonValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// A menu path: child indexes from the menu bar down; empty means the menu bar itself. A press names an
// item by its menu's path plus the item's own index.
using MenuPath = std::vector<std::int64_t>;

// Asks for one level of the front app's menus.
struct MenuAsk {
    std::uint32_t seq = 0;
    std::optional<std::int32_t> pid = {}; // the app expected in front; absent means whichever is
    MenuPath path;

    json::Value toJson() const;
    static MenuAsk fromJson(const json::Value& v);
    bool operator==(const MenuAsk&) const = default;
};

struct MenuItem {
    std::string title;
    bool enabled = false;
    std::optional<std::string> mark = {};
    std::optional<std::string> shortcut = {};
    bool submenu = false;
    bool separator = false;

    json::Value toJson() const;
    static MenuItem fromJson(const json::Value& v);
    bool operator==(const MenuItem&) const = default;
};

// The answer to a MenuAsk.
struct MenuItems {
    std::uint32_t seq = 0;
    bool found = false;
    std::string app;
    std::int32_t pid = 0;
    MenuPath path;
    std::vector<MenuItem> items;

    static constexpr std::size_t maxItems = 400;

    json::Value toJson() const;
    static MenuItems fromJson(const json::Value& v);
    bool operator==(const MenuItems&) const = default;
};

// Chooses an item; the host presses it only while the app is in front and the item bears the title.
struct MenuPress {
    std::int32_t pid = 0;
    MenuPath path;
    std::string title;

    json::Value toJson() const;
    static MenuPress fromJson(const json::Value& v);
    bool operator==(const MenuPress&) const = default;
};

// The text a Mac shows beside a menu item for its key equivalent, such as "⇧⌘S".
namespace MenuShortcut {
inline constexpr std::int64_t shiftBit = 1;
inline constexpr std::int64_t optionBit = 2;
inline constexpr std::int64_t controlBit = 4;
inline constexpr std::int64_t noCommandBit = 8;
inline constexpr std::int64_t functionBit = 16;

// From the item's key-equivalent character, modifier bits, virtual key code and menu glyph, as the
// accessibility attributes give them; none when no key text can be found.
std::optional<std::string> format(const std::optional<std::string>& character,
                                  std::optional<std::int64_t> modifiers,
                                  std::optional<std::int64_t> virtualKey, std::optional<std::int64_t> glyph);
} // namespace MenuShortcut

} // namespace quorvane
