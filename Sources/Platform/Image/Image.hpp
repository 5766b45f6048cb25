#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// An 8-bit grey picture, rows top to bottom without padding.
struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
    bool operator==(const GrayImage&) const = default;
};

namespace png {
// The picture as a PNG file; none when it cannot be encoded.
std::optional<Bytes> encode(const GrayImage& image);
// A PNG file read back as grey; none for anything that is not a readable PNG.
std::optional<GrayImage> decode(ByteView file);
} // namespace png

} // namespace quorvane::platform
