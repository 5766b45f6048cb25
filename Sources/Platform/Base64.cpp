#include "Platform/Base64.hpp"

#include <sodium.h>

namespace quorvane::platform {

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // libsodium refuses characters outside the alphabet, missing or extra padding and non-zero unused bits;
    // with no characters to ignore and no end pointer it also refuses anything left after the padding.
    if (text.size() % 4 != 0) return std::nullopt;
    // The library may not be handed a null buffer, which an empty vector gives.
    if (text.empty()) return Bytes{};
    Bytes out(text.size() / 4 * 3);
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

} // namespace quorvane::platform
