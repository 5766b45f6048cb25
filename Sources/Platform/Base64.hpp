#pragma once

#include "Platform/Bytes.hpp"

#include <optional>

namespace quorvane::platform {

using quorvane::Bytes;

// Standard alphabet with padding. Decoding is strict: no white space, no missing or misplaced padding, and
// the unused bits of the last group must be zero, so every byte string has exactly one text.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64Decode(std::string_view text);

} // namespace quorvane::platform
