/*
 * Reads a JPEG's size and decodes it to BGRA at a reduced scale through TurboJPEG. Both public
 * functions make a decompressor of their own for the call and go through header first, which also
 * refuses a null handle, so no decoding starts without a valid size.
 */
#include "Platform/Image/Jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

namespace quorvane::platform::jpeg {

namespace {

struct Decompressor {
    tjhandle handle = tjInitDecompress();
    ~Decompressor() {
        if (handle) tjDestroy(handle);
    }
};

std::optional<Size> header(tjhandle handle, ByteView file) {
    // TurboJPEG takes the length as unsigned long, which is narrower than size_t on some
    // platforms.
    if (!handle || file.empty() || file.size() > ULONG_MAX) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colours = 0;
    if (tjDecompressHeader3(handle, file.data(), static_cast<unsigned long>(file.size()), &width, &height,
                            &subsampling, &colours) != 0)
        return std::nullopt;
    if (width <= 0 || height <= 0) return std::nullopt;
    return Size{width, height};
}

} // namespace

std::optional<Size> declaredSize(ByteView file) {
    Decompressor decompressor;
    return header(decompressor.handle, file);
}

std::optional<Picture> decodeFitting(ByteView file, Size fit, Size most) {
    Decompressor decompressor;
    const auto size = header(decompressor.handle, file);
    if (!size || size->width > most.width || size->height > most.height) return std::nullopt;
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    // The smallest scale whose picture still covers the place it is shown in.
    Size chosen = *size;
    for (int i = 0; factors && i < count; ++i) {
        const Size scaled{TJSCALED(size->width, factors[i]), TJSCALED(size->height, factors[i])};
        // The library also offers scales above 1, which would only enlarge the picture.
        if (scaled.width > size->width || scaled.height > size->height) continue;
        // For 4000 by 3000 and a fit of 600 by 400, 1/8 gives 500 by 375 and falls short, while
        // 1/4 gives 1000 by 750 and is taken. A side shorter than the fit needs only its own full
        // length.
        if (scaled.width >= std::min(fit.width, size->width) &&
            scaled.height >= std::min(fit.height, size->height) &&
            scaled.width * std::int64_t(scaled.height) < chosen.width * std::int64_t(chosen.height))
            chosen = scaled;
    }
    Picture picture{chosen.width, chosen.height,
                    Bytes(std::size_t(chosen.width) * std::size_t(chosen.height) * 4)};
    // A nonzero result can be a mere warning, as for damaged data; the picture is then kept, and
    // only a fatal error drops it.
    if (tjDecompress2(decompressor.handle, file.data(), static_cast<unsigned long>(file.size()),
                      picture.pixels.data(), chosen.width, chosen.width * 4, chosen.height, TJPF_BGRA,
                      TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0 &&
        tjGetErrorCode(decompressor.handle) == TJERR_FATAL)
        return std::nullopt;
    return picture;
}

} // namespace quorvane::platform::jpeg
