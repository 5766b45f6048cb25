#pragma once

#include <optional>
#include <string>

namespace quorvane::host {

// A pairing code for a terminal: the text, then its QR code drawn with half blocks (two module rows per
// line, dark modules as spaces on a light ground so that phone cameras read it on dark terminals).
std::optional<std::string> terminalQRCode(const std::string& text);

} // namespace quorvane::host
