#include "Platform/PixelBuffer.hpp"

#include <vector>

namespace quorvane::platform {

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
    buffer->owner = pixels;
    return buffer;
}

} // namespace quorvane::platform
