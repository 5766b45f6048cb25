#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// The modules of a QR code, quiet zone included: `width` × `width` entries, true for a dark module.
struct QRMatrix {
    static constexpr int quietZone = 4;
    int width = 0;
    std::vector<bool> dark;

    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }
};

namespace qrcode {
// The text's UTF-8 bytes as a QR code with error correction level M; none when it does not fit in one.
std::optional<QRMatrix> encode(std::string_view text);
} // namespace qrcode

} // namespace quorvane::platform
