#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::client::KeyTable {

// The Mac key code of a physical key, from its Linux evdev scancode. Key codes name positions, not
// characters, so one table serves every layout: the host's own layout turns the position into the character
// (a German Z position arrives as the Mac's Y key, as it would from a Mac keyboard with that layout).
// Super is Command, Alt is Option, AltGr is the right Option.
std::optional<std::uint16_t> fromEvdev(std::uint32_t scancode);

// The same from an X keycode (evdev + 8), which is what the X server and Qt's xcb platform report.
std::optional<std::uint16_t> fromXKeycode(std::uint32_t keycode);

// A last resort from Qt's key number where no scancode is known (other platforms, synthetic events): the US
// position of the key.
std::optional<std::uint16_t> fromQtKey(int key);

} // namespace quorvane::client::KeyTable
