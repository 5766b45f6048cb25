/*
 * Turns a GNOME accelerator text into the keys to press. parseGnomeShortcut takes the modifiers
 * off the front and resolves the rest as one key; gnomeShortcut puts the list read by
 * GnomeSettings through it and returns the first entry that parses.
 */
#include "Platform/Wayland/GnomeShortcuts.hpp"

#include "Platform/Wayland/GnomeSettings.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace quorvane::platform {

namespace {

std::string lowered(std::string text) {
    // tolower is undefined for negative values, so the bytes pass through unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// A modifier as GNOME writes it between angle brackets, and the left-hand key that holds it.
std::optional<std::pair<std::uint32_t, const char*>> modifier(const std::string& name) {
    const auto n = lowered(name);
    if (n == "super") return std::pair{std::uint32_t(XKB_KEY_Super_L), "Super"};
    if (n == "alt" || n == "mod1") return std::pair{std::uint32_t(XKB_KEY_Alt_L), "Alt"};
    if (n == "control" || n == "ctrl" || n == "ctl" || n == "primary")
        return std::pair{std::uint32_t(XKB_KEY_Control_L), "Ctrl"};
    if (n == "shift") return std::pair{std::uint32_t(XKB_KEY_Shift_L), "Shift"};
    if (n == "hyper") return std::pair{std::uint32_t(XKB_KEY_Hyper_L), "Hyper"};
    if (n == "meta") return std::pair{std::uint32_t(XKB_KEY_Meta_L), "Meta"};
    return std::nullopt;
}

} // namespace

std::optional<GnomeChord> parseGnomeShortcut(const std::string& accelerator) {
    if (accelerator.empty() || accelerator.size() > 128 || lowered(accelerator) == "disabled")
        return std::nullopt;
    GnomeChord chord;
    std::size_t at = 0;
    // "<Super><Alt>Left" leaves Super_L and Alt_L held, the label "Super+Alt+" and "Left" as the
    // key. An unknown modifier refuses the whole text, since pressing the rest would be another
    // shortcut.
    while (at < accelerator.size() && accelerator[at] == '<') {
        const auto close = accelerator.find('>', at);
        if (close == std::string::npos) return std::nullopt;
        const auto held = modifier(accelerator.substr(at + 1, close - at - 1));
        if (!held) return std::nullopt;
        // Two spellings of one key, as in "<Ctrl><Primary>", are held and labelled once.
        if (std::find(chord.modifiers.begin(), chord.modifiers.end(), held->first) == chord.modifiers.end()) {
            chord.modifiers.push_back(held->first);
            chord.label += std::string(held->second) + "+";
        }
        at = close + 1;
    }
    const auto key = accelerator.substr(at);
    if (key.empty()) return std::nullopt;
    chord.label += key;
    if (key == "Above_Tab") {
        chord.linuxKey = KEY_GRAVE;
        return chord;
    }
    auto sym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_NO_FLAGS);
    // Exact case goes first because "a" and "A" are different keysyms; ignoring case is the
    // fallback for names that match nothing as written.
    if (sym == XKB_KEY_NoSymbol) sym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (sym == XKB_KEY_NoSymbol) return std::nullopt;
    chord.keysym = sym;
    return chord;
}

std::optional<GnomeChord> gnomeShortcut(const std::string& schema, const std::string& key) {
    // An entry that does not parse is passed over, not taken as the end of the list.
    for (const auto& accelerator : GnomeSettings::strings(schema, key).value_or(std::vector<std::string>{}))
        if (auto chord = parseGnomeShortcut(accelerator)) return chord;
    return std::nullopt;
}

} // namespace quorvane::platform
