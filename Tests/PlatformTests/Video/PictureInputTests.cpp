#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/RowBands.hpp"
#include "PlatformTests/Video/I420Planes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>

using namespace quorvane;
using namespace quorvane::platform;

namespace {

using videotests::I420Planes;

// Where two planes first differ (-1: nowhere).
std::ptrdiff_t firstDifference(const Bytes& a, const Bytes& b) {
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return at.first == a.end() && at.second == b.end() ? -1 : at.first - a.begin();
}

PixelBuffer bgraView(const Bytes& pixels, int w, int h) {
    PixelBuffer p;
    p.width = w;
    p.height = h;
    p.stride = w * 4;
    p.data = pixels.data();
    return p;
}

} // namespace

// A whole picture converts on several threads, sixteen pixels at a time where the processor can: what it
// gives is the same to the bit as the picture converted two columns at a time (too narrow for anything but
// one pixel after the other), for widths that end inside a group of sixteen and for every byte value.
TEST(PictureInput, AWholePictureConvertsAsItsNarrowestPiecesDo) {
    std::mt19937 random(7);
    for (const auto& [w, h] : {std::pair{64, 32}, {1000, 38}, {34, 18}, {1920, 64}}) {
        Bytes pixels(std::size_t(w) * h * 4);
        for (auto& b : pixels)
            b = std::uint8_t(random());
        // Extremes too: black, white, pure colours side by side.
        for (int x = 0; x < std::min(w, 48); ++x) {
            static const std::uint8_t colours[6][3] = {{0, 0, 0},   {255, 255, 255}, {0, 0, 255},
                                                       {0, 255, 0}, {255, 0, 0},     {255, 0, 255}};
            const auto* c = colours[(x / 2) % 6];
            std::copy(c, c + 3, pixels.begin() + std::ptrdiff_t(x) * 4);
        }
        const auto picture = bgraView(pixels, w, h);
        I420Planes whole(w, h), narrow(w, h);
        PictureInput input(w, h, PlaneLayout::i420, 4);
        ASSERT_TRUE(input.convert(picture, whole.targets())) << w << "x" << h;
        for (int x = 0; x < w; x += 2)
            bgraToPlanes(picture, {x, 0, 2, h}, PlaneLayout::i420, narrow.targets());
        EXPECT_EQ(firstDifference(whole.y, narrow.y), -1) << "luma of " << w << "x" << h;
        EXPECT_EQ(firstDifference(whole.u, narrow.u), -1) << "U of " << w << "x" << h;
        EXPECT_EQ(firstDifference(whole.v, narrow.v), -1) << "V of " << w << "x" << h;
    }
}

// BT.709 in video range: the planes of a few flat colours (pictures of 32 pixels, so that the rows go sixteen
// at a time where they can).
TEST(PictureInput, FlatColoursHaveTheirVideoRangeValues) {
    struct Case {
        std::uint8_t r, g, b;
        int y, u, v;
    };
    const Case cases[] = {
        {0, 0, 0, 16, 128, 128},   {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
        {255, 0, 0, 63, 102, 240}, {0, 255, 0, 173, 42, 26},       {0, 0, 255, 32, 240, 118},
    };
    for (const auto& c : cases) {
        Bytes pixels(32 * 2 * 4);
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            pixels[i] = c.b;
            pixels[i + 1] = c.g;
            pixels[i + 2] = c.r;
            pixels[i + 3] = 0xff;
        }
        I420Planes planes(32, 2);
        bgraToPlanes(bgraView(pixels, 32, 2), {0, 0, 32, 2}, PlaneLayout::i420, planes.targets());
        for (int x : {0, 17, 31}) {
            EXPECT_NEAR(planes.y[std::size_t(x)], c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
            EXPECT_NEAR(planes.u[std::size_t(x / 2)], c.u, 1)
                << int(c.r) << "," << int(c.g) << "," << int(c.b);
            EXPECT_NEAR(planes.v[std::size_t(x / 2)], c.v, 1)
                << int(c.r) << "," << int(c.g) << "," << int(c.b);
        }
    }
}

// Every band of every job runs once, whatever the number of bands against threads; jobs follow each other.
TEST(RowBands, EveryBandOfEveryJobRunsOnce) {
    for (const int threads : {1, 3}) {
        RowBands bands(threads);
        for (const int count : {1, 2, 7, 40}) {
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
            bands.run(count, [&](int i) { runs[std::size_t(i)] += 1; });
            for (int i = 0; i < count; ++i)
                EXPECT_EQ(runs[std::size_t(i)].load(), 1)
                    << threads << " threads, band " << i << " of " << count;
        }
    }
}
