#pragma once

// GNOME's keyboard shortcuts as its settings keep them ("<Super><Alt>Left", "<Alt>Above_Tab"): what to press
// for one of them, and the first of a setting's list that can be pressed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

struct GnomeChord {
    // The modifiers' keysyms, held in this order around the key.
    std::vector<std::uint32_t> modifiers;
    // The key by its keysym, or (for the key above Tab, whatever it types on the layout) by its Linux key
    // code.
    std::optional<std::uint32_t> keysym;
    std::optional<std::uint32_t> linuxKey;
    // As a person reads it: "Super+Page_Down".
    std::string label;
};

// None for an empty or disabled shortcut, or one naming a key or modifier that is not known here.
std::optional<GnomeChord> parseGnomeShortcut(const std::string& accelerator);
// The first shortcut of `schema`'s `key` that can be pressed; none where the setting is missing or empty.
std::optional<GnomeChord> gnomeShortcut(const std::string& schema, const std::string& key);

} // namespace quorvane::platform
