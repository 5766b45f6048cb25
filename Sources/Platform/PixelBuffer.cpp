/*
 * Builds single-colour pictures and merges the change records of captured ones, so that skipping a
 * picture loses no changed area. The merge copies the buffer's description and shares its pixels
 * through the owner.
 */
#include "Platform/PixelBuffer.hpp"

#include <algorithm>
#include <vector>

namespace quorvane::platform {

PixelRect around(const std::vector<PixelRect>& rects) {
    // Starts from the first rectangle, so the list must not be empty. {0, 0, 10, 10} and {20, 5,
    // 10, 10} give {0, 0, 30, 15}.
    int x0 = rects.front().x, y0 = rects.front().y;
    int x1 = x0 + rects.front().width, y1 = y0 + rects.front().height;
    for (const auto& r : rects) {
        x0 = std::min(x0, r.x);
        y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.width);
        y1 = std::max(y1, r.y + r.height);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// Bytes go out lowest first: 0x112233 is stored as 33 22 11 FF, the order rgb() reads back.
std::shared_ptr<const PixelBuffer> PixelBuffer::solid(int width, int height, std::uint32_t rgb) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < pixels->size(); i += 4) {
        (*pixels)[i] = std::uint8_t(rgb);
        (*pixels)[i + 1] = std::uint8_t(rgb >> 8);
        (*pixels)[i + 2] = std::uint8_t(rgb >> 16);
        (*pixels)[i + 3] = 0xFF;
    }
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    buffer->stride = width * 4;
    buffer->data = pixels->data();
    // data points into this vector, so the buffer has to share its ownership.
    buffer->owner = pixels;
    return buffer;
}

std::shared_ptr<const PixelBuffer> PixelBuffer::absorbing(const PixelBuffer& dropped) const {
    auto merged = std::make_shared<PixelBuffer>(*this);
    // The earlier known time wins; 0 means unknown and never replaces a known one.
    if (dropped.damagedMicros && (!damagedMicros || dropped.damagedMicros < damagedMicros))
        merged->damagedMicros = dropped.damagedMicros;
    // Only the picture right before this one can hand on what changed since the one before it.
    if (changed && dropped.changed && serial != 0 && changedSince == dropped.serial) {
        // Picture 7 (changes since 6) absorbing picture 6 (changes since 5) ends up with both
        // lists, counted since 5.
        auto& rects = *merged->changed;
        rects.insert(rects.end(), dropped.changed->begin(), dropped.changed->end());
        // A long list becomes its bounding box.
        if (rects.size() > 64) rects = {around(rects)};
        merged->changedSince = dropped.changedSince;
    } else {
        // With a gap between the two, the list would be incomplete, so the changes become unknown.
        merged->changed.reset();
    }
    return merged;
}

} // namespace quorvane::platform
