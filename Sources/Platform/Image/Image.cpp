/*
 * Writes and reads 8-bit grey PNGs through libpng's simplified API, and reads a PNG's declared
 * size without libpng. declaredSize looks only at the first 33 bytes and uses chunkCRC to check
 * them, so it costs the same for a file of any length. encode and decode work wholly in memory and
 * report failure as an empty optional.
 */
#include "Platform/Image/Image.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace quorvane::platform::png {

std::uint32_t chunkCRC(ByteView bytes) {
    // Built once, on the first call: each entry is the remainder of one byte value, worked out bit
    // by bit. For 128, seven shifts bring it to 1 and the eighth gives 0xEDB88320.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const auto byte : bytes)
        c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::optional<Size> declaredSize(ByteView file) {
    static constexpr std::uint8_t start[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                             0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    // The signature, then the header chunk whole: its 13 bytes and their check.
    constexpr std::size_t headerEnd = sizeof start + 13 + 4;
    if (file.size() < headerEnd || !std::equal(std::begin(start), std::end(start), file.begin()))
        return std::nullopt;
    // PNG numbers are big-endian: 00 00 01 00 is 256. Each byte is widened before the shift so
    // that a high one cannot run into the sign bit of an int.
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t(file[at]) << 24) | (std::uint32_t(file[at + 1]) << 16) |
               (std::uint32_t(file[at + 2]) << 8) | std::uint32_t(file[at + 3]);
    };
    // A header that fails its check is refused here, as the decoder would refuse it, so that junk behind a
    // PNG's first bytes is neither held nor handed to the decoder.
    if (chunkCRC(file.subspan(12, 4 + 13)) != be32(headerEnd - 4)) return std::nullopt;
    return Size{be32(16), be32(20)};
}

std::optional<Bytes> encode(const GrayImage& image) {
    // libpng gets only a raw pointer and reads width times height bytes from it, so the buffer
    // must match exactly.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
        return std::nullopt;
    png_image info;
    std::memset(&info, 0, sizeof info);
    info.version = PNG_IMAGE_VERSION;
    info.width = static_cast<png_uint_32>(image.width);
    info.height = static_cast<png_uint_32>(image.height);
    info.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    // With no buffer this call only works out the size; the second one writes, and sets size to
    // the bytes used.
    if (!png_image_write_to_memory(&info, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
        return std::nullopt;
    Bytes out(size);
    if (!png_image_write_to_memory(&info, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
        return std::nullopt;
    out.resize(size);
    return out;
}

std::optional<GrayImage> decode(ByteView file) {
    png_image info;
    std::memset(&info, 0, sizeof info);
    info.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&info, file.data(), file.size())) return std::nullopt;
    // Set after the header is read, which fills in the file's own format; this asks for conversion
    // to grey.
    info.format = PNG_FORMAT_GRAY;
    // Bounded so a hostile header cannot ask for gigabytes.
    if (info.width == 0 || info.height == 0 || info.width > 16384 || info.height > 16384) {
        // Beginning the read allocated libpng's state, which an exit before finishing must
        // release.
        png_image_free(&info);
        return std::nullopt;
    }
    GrayImage image;
    image.width = static_cast<int>(info.width);
    image.height = static_cast<int>(info.height);
    image.pixels.resize(PNG_IMAGE_SIZE(info));
    if (!png_image_finish_read(&info, nullptr, image.pixels.data(), 0, nullptr)) {
        png_image_free(&info);
        return std::nullopt;
    }
    return image;
}

} // namespace quorvane::platform::png
