/*
 * Encodes text with libqrencode and copies the modules into a grid with a light margin.
 */
#include "Platform/Image/QRCode.hpp"

#include <qrencode.h>

namespace quorvane::platform::qrcode {

std::optional<QRMatrix> encode(std::string_view text) {
    // Version 0 lets the library choose the smallest code that fits.
    QRcode* code = QRcode_encodeData(static_cast<int>(text.size()),
                                     reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
    if (!code) return std::nullopt;
    QRMatrix matrix;
    const int inner = code->width;
    matrix.width = inner + 2 * QRMatrix::quietZone;
    matrix.dark.assign(static_cast<std::size_t>(matrix.width * matrix.width), false);
    // With 21 modules the grid is 29 wide and the first lands at index 120; only the lowest bit
    // holds the colour.
    for (int y = 0; y < inner; ++y)
        for (int x = 0; x < inner; ++x)
            matrix.dark[static_cast<std::size_t>((y + QRMatrix::quietZone) * matrix.width + x +
                                                 QRMatrix::quietZone)] = code->data[y * inner + x] & 1;
    QRcode_free(code);
    return matrix;
}

} // namespace quorvane::platform::qrcode
