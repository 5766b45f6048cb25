/*
 * Turns text into a greyscale QR picture, dark modules 0 on a white ground of 255, and can pack
 * that same picture as PNG bytes.
 */
#include "Host/Server/Pairing.hpp"

#include "Platform/Image/QRCode.hpp"

#include <algorithm>

namespace quorvane::host {

std::optional<platform::GrayImage> QRCode::image(std::string_view text, int side) {
    const auto matrix = platform::qrcode::encode(text);
    if (!matrix || matrix->width <= 0) return std::nullopt;
    // Whole-number scaling keeps modules equally wide, so the picture can be smaller than asked:
    // side 220 with 33 modules gives 440 / 33 = 13, a picture 429 pixels wide.
    const int scale = std::max(2 * std::max(side, 0) / matrix->width, 1);
    platform::GrayImage picture;
    picture.width = picture.height = matrix->width * scale;
    picture.pixels.assign(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height),
                          255);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            if (matrix->at(x / scale, y / scale))
                picture.pixels[static_cast<std::size_t>(y * picture.width + x)] = 0;
    return picture;
}

std::optional<Bytes> QRCode::png(std::string_view text, int side) {
    const auto picture = image(text, side);
    if (!picture) return std::nullopt;
    return platform::png::encode(*picture);
}

} // namespace quorvane::host
