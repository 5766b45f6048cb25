#pragma once

#include <cstdint>
#include <optional>

// Mac virtual key codes: the code of a physical key position, independent of the keyboard layout. Every
// key on the wire is one of these.
namespace quorvane::KeyCodes {

inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
// Backspace.
inline constexpr std::uint16_t deleteKey = 51;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t command = 55;
inline constexpr std::uint16_t shift = 56;
inline constexpr std::uint16_t capsLock = 57;
inline constexpr std::uint16_t option = 58;
inline constexpr std::uint16_t control = 59;
inline constexpr std::uint16_t function = 63;
// Keypad Enter.
inline constexpr std::uint16_t enter = 76;
inline constexpr std::uint16_t left = 123;
inline constexpr std::uint16_t right = 124;
inline constexpr std::uint16_t down = 125;
inline constexpr std::uint16_t up = 126;

// The Mac key of a USB HID keyboard usage (Keyboard/Keypad page), for input sources that report usages.
// No code for the keypad, F13 and above, non-US hash, and every usage without a fixed key position.
std::optional<std::uint16_t> mac(std::int64_t hidUsage);

} // namespace quorvane::KeyCodes
