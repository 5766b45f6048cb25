#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::platform {

// A rectangle of a picture, in its pixels.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// The rectangle around all of `rects` (not empty).
PixelRect around(const std::vector<PixelRect>& rects);

// One captured picture: rows of 32-bit pixels, blue, green, red and a fourth byte that is ignored. The memory
// belongs to `owner` (a shared segment of the capture, a vector, ...) and stays valid while the buffer lives.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int stride = 0;
    const std::uint8_t* data = nullptr;
    std::shared_ptr<const void> owner;
    // The picture's number in its capture (0: none) and, where the capture knows them, the rectangles that
    // changed since the picture numbered `changedSince`: an encoder that converted that picture converts only
    // these, and nothing for the same picture again. A picture dropped on the way hands its changes on to the
    // one that takes its place (`absorbing`).
    std::uint64_t serial = 0;
    std::optional<std::vector<PixelRect>> changed;
    std::uint64_t changedSince = 0;
    // When the first change this picture shows was seen (microseconds of the monotonic clock; 0: unknown).
    std::uint64_t damagedMicros = 0;

    // The pixel at (x, y) as 0xRRGGBB.
    std::uint32_t rgb(int x, int y) const {
        const std::uint8_t* p = data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) +
                                static_cast<std::size_t>(x) * 4;
        return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
    }

    // A buffer of one colour (0xRRGGBB) in memory of its own.
    static std::shared_ptr<const PixelBuffer> solid(int width, int height, std::uint32_t rgb);

    // This picture, taking the place of `dropped` (the picture before it, never shown): its changes then
    // count from where the dropped one's did, and it was first seen to change when that one was.
    std::shared_ptr<const PixelBuffer> absorbing(const PixelBuffer& dropped) const;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

} // namespace quorvane::platform
