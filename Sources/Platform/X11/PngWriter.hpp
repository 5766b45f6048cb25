#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <optional>

namespace quorvane::platform {

// Encodes rows of 8-bit RGBA (straight alpha, `stride` bytes apart) as a PNG; nothing on failure.
std::optional<Bytes> encodePngRGBA(int width, int height, const std::uint8_t* rgba, int stride);

} // namespace quorvane::platform
