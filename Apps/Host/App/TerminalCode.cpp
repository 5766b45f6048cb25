/*
 * Turns a text into a QR code drawn as lines of Unicode block characters, or gives nothing when
 * the text cannot be encoded.
 */
#include "Host/App/TerminalCode.hpp"

#include "Platform/Image/QRCode.hpp"

namespace quorvane::host {

std::optional<std::string> terminalQRCode(const std::string& text) {
    const auto matrix = platform::qrcode::encode(text);
    if (!matrix) return std::nullopt;
    std::string out;
    const int width = matrix->width;
    for (int y = 0; y < width; y += 2) {
        for (int x = 0; x < width; ++x) {
            const bool top = matrix->at(x, y);
            // An odd width leaves the last row without a partner: with 21 modules, y = 20 pairs
            // with a missing row, which counts as light.
            const bool bottom = y + 1 < width ? matrix->at(x, y + 1) : false;
            // Light modules are drawn, dark ones left as the terminal's background.
            if (!top && !bottom)
                out += "\u2588";
            else if (!top)
                out += "\u2580";
            else if (!bottom)
                out += "\u2584";
            else
                out += " ";
        }
        out += "\n";
    }
    return out;
}

} // namespace quorvane::host
