#pragma once

// A viewer's picture of the host's screen laid over the host's own, to the pixel, for the benchmarks that
// compare the two. Where the picture lies on the viewer's screen is guessed from a probe square's edges, and
// that guess may be a pixel or two off (the square's colours bleed into their neighbours'): the offset within
// a few pixels that matches best is the picture's true place. The picture is read again at that place, past
// the guessed edges where the offset takes it, never filled in from its own edge columns or rows.

#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

namespace quorvane::testing {

// The pixel (0x00RRGGBB) at (x, y) of a picture, x and y from its top left corner.
using PicturePixels = std::function<std::uint32_t(int x, int y)>;

// Luma PSNR of `seen` against `host` over `width` x `height`, every second pixel of every second row; 99 for
// pictures that match.
inline double lumaPsnr(const PicturePixels& seen, const PicturePixels& host, int width, int height) {
    auto luma = [](std::uint32_t p) {
        return 0.2126 * double(p >> 16 & 0xff) + 0.7152 * double(p >> 8 & 0xff) + 0.0722 * double(p & 0xff);
    };
    double squares = 0;
    std::size_t n = 0;
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) {
            const double d = luma(seen(x, y)) - luma(host(x, y));
            squares += d * d;
            ++n;
        }
    return squares <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / squares);
}

// `shown` read from `dx`, `dy` pixels further right and down: what is at (x, y) of the result is at
// (x + dx, y + dy) of `shown`, which must answer there too (a viewer's screen has those pixels).
inline PicturePixels movedBy(PicturePixels shown, int dx, int dy) {
    return [shown = std::move(shown), dx, dy](int x, int y) { return shown(x + dx, y + dy); };
}

// The offset of `reach` pixels or less either way at which `shown` matches `host` best over `width` x
// `height`. `shown` reads the viewer's screen from the guessed corner of the picture, up to `reach` pixels
// past it on every side.
inline std::pair<int, int> bestOffset(const PicturePixels& shown, const PicturePixels& host, int width,
                                      int height, int reach = 3) {
    std::pair<int, int> best{0, 0};
    double bestPsnr = -1;
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx)
            if (const double p = lumaPsnr(movedBy(shown, dx, dy), host, width, height); p > bestPsnr) {
                bestPsnr = p;
                best = {dx, dy};
            }
    return best;
}

} // namespace quorvane::testing
