#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// Keys on the wire are Mac virtual key codes (a key position); the display wants keysyms. The Command keys
// are Super.
namespace quorvane::platform::KeySymbols {

// The keysym of the key's unshifted legend on a U.S. keyboard, then alternatives in order of preference
// (the right Option key, for one, is AltGr on layouts that have no right Alt). Empty for keys without an
// equivalent here (fn, the Japanese keys).
std::vector<std::uint32_t> forMacKey(std::uint16_t code);

enum class Media { playPause, next, previous, mute, volumeDown, volumeUp };
std::uint32_t forMedia(Media key);

// The keysym that types one Unicode scalar; none for scalars without one.
std::optional<std::uint32_t> forScalar(char32_t scalar);

inline constexpr std::uint32_t shiftLeft = 0xffe1;
inline constexpr std::uint32_t controlLeft = 0xffe3;
inline constexpr std::uint32_t altLeft = 0xffe9;
inline constexpr std::uint32_t superLeft = 0xffeb;
inline constexpr std::uint32_t level3Shift = 0xfe03;
inline constexpr std::uint32_t returnKey = 0xff0d;
inline constexpr std::uint32_t tab = 0xff09;

} // namespace quorvane::platform::KeySymbols
