/*
 * Turns a cursor picture into bytes that two pictures share only when their width, height and
 * pixels match; the hot spot is left out.
 */
#include "Platform/Cursor.hpp"

namespace quorvane::platform {

Bytes CursorSource::identity(const CursorImage& image) {
    Bytes bytes;
    bytes.reserve(8 + image.pixels.size() * 4);
    auto put = [&](std::uint32_t v) {
        // Lowest byte first on any machine: 0x11223344 becomes 44 33 22 11.
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    put(static_cast<std::uint32_t>(image.width));
    put(static_cast<std::uint32_t>(image.height));
    for (auto p : image.pixels)
        put(p);
    return bytes;
}

} // namespace quorvane::platform
