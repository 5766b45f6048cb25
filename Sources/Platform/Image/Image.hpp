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
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};
// The size a PNG file's header declares, read before anything is decoded; none for anything that does not
// begin as a PNG (its signature, then the header chunk with a check that matches).
std::optional<Size> declaredSize(ByteView file);
// The check of a PNG chunk over its type and data (CRC-32).
std::uint32_t chunkCRC(ByteView bytes);
// The picture as a PNG file; none when it cannot be encoded.
std::optional<Bytes> encode(const GrayImage& image);
// A PNG file read back as grey; none for anything that is not a readable PNG.
std::optional<GrayImage> decode(ByteView file);
} // namespace png

} // namespace quorvane::platform
