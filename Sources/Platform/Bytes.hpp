/*
 * Names an owning and a borrowed form of a byte sequence, and moves text into and out of them byte
 * for byte, with no character set conversion.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The view borrows the text's memory and must not outlive it.
inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline Bytes toBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
inline std::string toString(ByteView bytes) {
    return std::string(bytes.begin(), bytes.end());
}

} // namespace quorvane
