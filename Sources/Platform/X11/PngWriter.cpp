/*
 * Packs 8-bit RGBA rows into a PNG held in memory. libpng pushes its output through `append`,
 * which grows the `Bytes` handed to it as the io pointer, so no file is involved.
 */
#include "Platform/X11/PngWriter.hpp"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace quorvane::platform {

namespace {
void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// Nothing is buffered outside the vector, so there is nothing to flush.
void flush(png_structp) {}
} // namespace

std::optional<Bytes> encodePngRGBA(int width, int height, const std::uint8_t* rgba, int stride) {
    if (width <= 0 || height <= 0 || !rgba || stride < width * 4) return std::nullopt;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    Bytes out;
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    // With no error handlers given, libpng reports an error by jumping back here. `out` and `rows`
    // are built before this point, so the jump skips no constructor or destructor and the return
    // frees them normally.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::nullopt;
    }
    png_set_write_fn(png, &out, append, flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    for (int y = 0; y < height; ++y)
        rows[static_cast<std::size_t>(y)] =
            const_cast<png_bytep>(rgba + static_cast<std::size_t>(y) * stride);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

} // namespace quorvane::platform
