#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Image/Image.hpp"

#include <optional>
#include <string_view>

namespace quorvane::host {

// The pairing code's text as a QR-code picture for the pairing window.
struct QRCode {
    // About two pixels per point: each module becomes s × s pixels, s = max(floor(2 × side / modules), 1).
    // Nothing when the text does not fit in a code.
    static std::optional<platform::GrayImage> image(std::string_view text, int side);
    static std::optional<Bytes> png(std::string_view text, int side);
    // The side the host model asks for, in points.
    static constexpr int pairingSide = 220;
};

} // namespace quorvane::host
