#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/PictureOutput.hpp"
#include "Platform/Video/VideoDecoder.hpp"
#include "Platform/Video/VideoEncoder.hpp"
#include "PlatformTests/Video/EncodedUnits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace quorvane;
using namespace quorvane::platform;

namespace colourchart {

// A chart of flat 16x16 patches, eight a row: white, black, greys, primaries, secondaries and the colours
// of a photographer's chart.
const std::uint32_t patches[] = {
    0xFFFFFF, 0x000000, 0x808080, 0x404040, 0xC0C0C0, 0xFEFEFE, 0x010101, 0x7F7F7F, //
    0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0xE03030, 0x3030E0, //
    0x735244, 0xC29682, 0x627A9D, 0x576C43, 0x8580B1, 0x67BDAA, 0xD67E2C, 0x505BA6, //
    0xC15A63, 0x5E3C6C, 0x9DBC40, 0xE0A32E, 0x383D96, 0x469449, 0xAF363C, 0xE7C71F, //
};
constexpr int side = 16, across = 8, rows = 4, width = side * across, height = side * rows;

Bytes chart() {
    Bytes out(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint32_t c = patches[(y / side) * across + x / side];
            std::uint8_t* p = &out[(std::size_t(y) * width + x) * 4];
            p[0] = std::uint8_t(c);
            p[1] = std::uint8_t(c >> 8);
            p[2] = std::uint8_t(c >> 16);
            p[3] = 0xff;
        }
    return out;
}

PixelBuffer view(const Bytes& pixels, std::uint64_t serial) {
    PixelBuffer p;
    p.width = width;
    p.height = height;
    p.stride = width * 4;
    p.data = pixels.data();
    p.serial = serial;
    return p;
}

using videotests::lengthPrefixed;

// The largest difference of any colour of the middle 8x8 of every patch from the chart, and white's and
// black's patches as they came.
struct Seen {
    int worst = 0;
    std::uint32_t worstPatch = 0;
    int withinALevel = 0; // patches
    int greysWorst = 0;   // the first row's

    std::uint8_t white[3] = {0, 0, 0};
    std::uint8_t black[3] = {0, 0, 0};
};

Seen compare(const Bytes& bgra) {
    Seen seen;
    for (int i = 0; i < across * rows; ++i) {
        const int px = (i % across) * side, py = (i / across) * side;
        int patchWorst = 0;
        for (int y = py + 4; y < py + 12; ++y)
            for (int x = px + 4; x < px + 12; ++x) {
                const std::uint8_t* p = &bgra[(std::size_t(y) * width + x) * 4];
                const std::uint32_t c = patches[i];
                const int d = std::max({std::abs(p[0] - int(c & 0xff)), std::abs(p[1] - int(c >> 8 & 0xff)),
                                        std::abs(p[2] - int(c >> 16 & 0xff))});
                patchWorst = std::max(patchWorst, d);
                if (d > seen.worst) {
                    seen.worst = d;
                    seen.worstPatch = c;
                }
            }
        seen.withinALevel += patchWorst <= 1;
        if (i < across) seen.greysWorst = std::max(seen.greysWorst, patchWorst);
    }
    const std::uint8_t* w = &bgra[(std::size_t(side / 2) * width + side / 2) * 4];
    const std::uint8_t* b = &bgra[(std::size_t(side / 2) * width + side + side / 2) * 4];
    std::copy(w, w + 3, seen.white);
    std::copy(b, b + 3, seen.black);
    return seen;
}

struct Case {
    EncoderBackend backend;
    bool chroma444;
    const char* name;
};

} // namespace colourchart

// Every colour of the RGB cube (in steps of 15) goes to video-range BT.709 as the host converts it and comes
// back through the viewer's rows: white and black exactly, greys within a level, every colour within two
// levels and nearly all within one (a step of video-range luma is more than one level of RGB); 4:4:4, 4:2:0
// and NV12 alike, in rows wide enough for the sixteen-pixel path and with a tail for the pixel-by-pixel one.
// Other streams' matrices (full range, BT.601) come back as exact arithmetic gives them, within a level.
TEST(PictureOutput, EveryColourComesBackAsExactArithmeticGivesIt) {
    std::vector<std::uint32_t> colours;
    for (int r = 0; r <= 255; r += 15)
        for (int g = 0; g <= 255; g += 15)
            for (int b = 0; b <= 255; b += 15)
                colours.push_back(std::uint32_t(r << 16 | g << 8 | b));
    const int w = 38, h = 2 * int((colours.size() + w / 2 - 1) / (w / 2));
    Bytes bgra(std::size_t(w) * h * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t c = colours[std::size_t((y / 2) * (w / 2) + x / 2) % colours.size()];
            std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t(c);
            p[1] = std::uint8_t(c >> 8);
            p[2] = std::uint8_t(c >> 16);
            p[3] = 0xff;
        }
    PixelBuffer picture;
    picture.width = w;
    picture.height = h;
    picture.stride = w * 4;
    picture.data = bgra.data();
    for (const auto layout : {PlaneLayout::i444, PlaneLayout::i420, PlaneLayout::nv12}) {
        const bool full = layout == PlaneLayout::i444;
        const int cw = full ? w : w / 2, ch = full ? h : h / 2;
        Bytes y(std::size_t(w) * h), u(std::size_t(cw) * ch * (layout == PlaneLayout::nv12 ? 2 : 1)),
            v(std::size_t(cw) * ch);
        PlaneTargets targets;
        targets.data[0] = y.data();
        targets.stride[0] = w;
        targets.data[1] = u.data();
        targets.stride[1] = layout == PlaneLayout::nv12 ? w : cw;
        targets.data[2] = v.data();
        targets.stride[2] = cw;
        bgraToPlanes(picture, {0, 0, w, h}, layout, targets);
        VideoFrame frame;
        frame.width = w;
        frame.height = h;
        frame.fullRange = false;
        frame.layout = layout == PlaneLayout::i444   ? VideoFrame::Layout::yuv444
                       : layout == PlaneLayout::nv12 ? VideoFrame::Layout::nv12
                                                     : VideoFrame::Layout::yuv420;
        frame.planes = {{y.data(), w, w, h}, {u.data(), targets.stride[1], cw, ch}, {v.data(), cw, cw, ch}};
        if (layout == PlaneLayout::nv12) frame.planes.pop_back();
        Bytes out(bgra.size(), 0);
        ASSERT_TRUE(yuvRowsToBGRA(frame, 0, h, out.data(), w * 4));
        int worst = 0, twoOff = 0, greysWorst = 0, endsOff = 0;
        for (std::size_t i = 0; i < out.size(); i += 4) {
            int d = 0;
            for (std::size_t c = 0; c < 3; ++c)
                d = std::max(d, std::abs(int(out[i + c]) - int(bgra[i + c])));
            worst = std::max(worst, d);
            twoOff += d > 1;
            if (bgra[i] == bgra[i + 1] && bgra[i] == bgra[i + 2]) {
                greysWorst = std::max(greysWorst, d);
                if (bgra[i] == 0 || bgra[i] == 255) endsOff += d > 0;
            }
        }
        EXPECT_LE(worst, 2) << "layout " << int(layout);
        EXPECT_LE(twoOff * 100, int(out.size() / 4)) << "more than 1 % two off, layout " << int(layout);
        // 219 luma steps for 256 levels: a grey comes back within a level, white and black exactly.
        EXPECT_LE(greysWorst, 1) << "layout " << int(layout);
        EXPECT_EQ(endsOff, 0) << "layout " << int(layout);
    }

    // Other matrices: random planes against the formula in floating point.
    for (const bool bt709 : {true, false})
        for (const bool fullRange : {true, false}) {
            Bytes y(std::size_t(w) * 8), u(std::size_t(w) * 8), v(std::size_t(w) * 8);
            std::srand(7);
            for (std::size_t i = 0; i < y.size(); ++i) {
                y[i] = std::uint8_t(std::rand());
                u[i] = std::uint8_t(std::rand());
                v[i] = std::uint8_t(std::rand());
            }
            VideoFrame frame;
            frame.width = w;
            frame.height = 8;
            frame.bt709 = bt709;
            frame.fullRange = fullRange;
            frame.layout = VideoFrame::Layout::yuv444;
            frame.planes = {{y.data(), w, w, 8}, {u.data(), w, w, 8}, {v.data(), w, w, 8}};
            Bytes out(std::size_t(w) * 8 * 4);
            ASSERT_TRUE(yuvRowsToBGRA(frame, 0, 8, out.data(), w * 4));
            const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
            int worst = 0;
            for (std::size_t i = 0; i < y.size(); ++i) {
                const double yy = fullRange ? y[i] : (y[i] - 16) * 255.0 / 219;
                const double uu = (u[i] - 128) * (fullRange ? 1 : 255.0 / 224);
                const double vv = (v[i] - 128) * (fullRange ? 1 : 255.0 / 224);
                const double want[3] = {yy + 2 * (1 - kb) * uu,
                                        yy - 2 * (1 - kb) * kb / kg * uu - 2 * (1 - kr) * kr / kg * vv,
                                        yy + 2 * (1 - kr) * vv};
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(int(out[i * 4 + std::size_t(c)]) -
                                                     int(std::lround(std::clamp(want[c], 0.0, 255.0)))));
            }
            EXPECT_LE(worst, 1) << "BT.709 " << bt709 << ", full range " << fullRange;
        }
}

class ColourChartTest : public ::testing::TestWithParam<colourchart::Case> {};

// The chart through the host's own encoder and the viewer's decoder and conversion: once the still picture
// is sharpened, white is 255,255,255, black 0,0,0, the greys within two levels, half the patches or more
// within one level of the screen's and every one within a step of each plane (in inter pictures the encoders
// keep the ±1 specks a coarser picture left in a flat colour: four levels of blue at most, a step of U being
// two of blue), at the picture's own size converted whole and in bands of rows.
TEST_P(ColourChartTest, ArrivesWithinAStepOnceTheStillPictureIsSharpened) {
    using namespace colourchart;
    const Case c = GetParam();
    VideoEncoderSettings s;
    s.backend = c.backend;
    s.width = width;
    s.height = height;
    s.chroma444 = c.chroma444;
    std::string error;
    auto encoder = systemEncoders()->make(s, error);
    ASSERT_TRUE(encoder) << c.name << " is part of the build: " << error;
    const Bytes pixels = chart();
    std::unique_ptr<VideoDecoder> decoder;
    std::shared_ptr<VideoFrame> frame;
    const bool hevc = isHEVC(c.backend);
    for (int i = 0; i < 8; ++i) {
        EncodeOptions options;
        options.forceKeyframe = i == 0;
        options.sharpen = i > 0;
        auto out = encoder->encode(view(pixels, 1), options, i * 16'000);
        ASSERT_TRUE(out) << "picture " << i;
        if (!decoder)
            decoder = VideoDecoder::make(hevc ? VideoStream::hevc : VideoStream::h264, out->parameterSets,
                                         {.allowHardware = false, .threads = 1});
        ASSERT_TRUE(decoder);
        frame = decoder->decode(lengthPrefixed(out->units));
        ASSERT_TRUE(frame) << "picture " << i;
        if (encoder->saysWhenSharp() && out->sharp) break;
    }
    EXPECT_FALSE(frame->fullRange);
    EXPECT_TRUE(frame->bt709);
    FrameConverter converter;
    Bytes whole(std::size_t(width) * height * 4), banded(whole.size());
    ASSERT_TRUE(converter.toBGRA(*frame, whole.data(), width * 4, width, height));
    ASSERT_TRUE(converter.rowsToBGRA(*frame, banded.data(), width * 4, 0, height));
    EXPECT_EQ(whole, banded);
    const Seen seen = compare(whole);
    EXPECT_LE(seen.worst, 4) << c.name << ": patch " << std::hex << seen.worstPatch;
    EXPECT_GE(seen.withinALevel * 2, across * rows) << c.name << ": half the patches within a level";
    EXPECT_LE(seen.greysWorst, 2) << c.name << ": the greys";
    EXPECT_EQ(std::vector<int>(seen.white, seen.white + 3), std::vector<int>({255, 255, 255})) << c.name;
    EXPECT_EQ(std::vector<int>(seen.black, seen.black + 3), std::vector<int>({0, 0, 0})) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, ColourChartTest,
    ::testing::Values(colourchart::Case{EncoderBackend::h264X264ZeroLatency, false, "H.264"},
                      colourchart::Case{EncoderBackend::h264X264, false, "H.264 software"},
                      colourchart::Case{EncoderBackend::hevcX265, false, "HEVC 4:2:0"},
                      colourchart::Case{EncoderBackend::hevcX265, true, "HEVC 4:4:4"}));
