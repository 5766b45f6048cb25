#include "Platform/Video/EncoderRate.hpp"
#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/RawBlocks.hpp"
#include "Platform/Video/VideoDecoder.hpp"
#include "Platform/Video/VideoEncoder.hpp"
#include "PlatformTests/Video/EncodedUnits.hpp"
#include "PlatformTests/Video/I420Planes.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvane;
using namespace quorvane::platform;

namespace {

constexpr int width = 64, height = 48;

// A grey picture, white in rows [top, bottom).
Bytes picture(int top, int bottom) {
    Bytes out(std::size_t(width) * height * 4, 0x40);
    for (int y = top; y < bottom; ++y)
        std::fill_n(out.begin() + std::ptrdiff_t(y) * width * 4, width * 4, std::uint8_t(0xff));
    return out;
}

// A picture of `w` x `h` that says what changed since the one numbered before it.
PixelBuffer numbered(const Bytes& pixels, std::uint64_t serial, std::optional<std::vector<PixelRect>> changed,
                     int w = width, int h = height) {
    PixelBuffer p;
    p.width = w;
    p.height = h;
    p.stride = w * 4;
    p.data = pixels.data();
    p.serial = serial;
    p.changed = std::move(changed);
    p.changedSince = serial - 1;
    return p;
}

using videotests::lengthPrefixed;

} // namespace

// The encoder keeps its converted input: a picture numbered one after the last converts only the 16x16 blocks
// the capture says changed, the same picture again converts nothing, and a gap in the numbers or no list of
// changes converts everything. What the decoder shows proves the kept blocks are right.
TEST(VideoEncoder, ConvertsOnlyTheBlocksThatChangedSinceThePictureBefore) {
    VideoEncoderSettings s;
    s.backend = EncoderBackend::h264X264ZeroLatency;
    s.width = width;
    s.height = height;
    std::string error;
    auto encoder = systemEncoders()->make(s, error);
    ASSERT_TRUE(encoder) << "libx264 is part of the build: " << error;
    std::unique_ptr<VideoDecoder> decoder;
    FrameConverter converter;
    // Luma of the decoded picture at a row, in the middle of it.
    auto shown = [&](const VideoEncoderOutput& out, std::vector<int> rows) {
        if (!decoder)
            decoder = VideoDecoder::make(VideoStream::h264, out.parameterSets,
                                         {.allowHardware = false, .threads = 1});
        EXPECT_TRUE(decoder);
        std::vector<int> values;
        if (!decoder) return values;
        const auto frame = decoder->decode(lengthPrefixed(out.units));
        EXPECT_TRUE(frame);
        if (!frame) return values;
        Bytes bgra(std::size_t(width) * height * 4);
        EXPECT_TRUE(converter.toBGRA(*frame, bgra.data(), width * 4, width, height));
        for (const int y : rows)
            values.push_back(bgra[(std::size_t(y) * width + width / 2) * 4 + 1]);
        return values;
    };
    auto near = [](const std::vector<int>& got, const std::vector<int>& want) {
        if (got.size() != want.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (std::abs(got[i] - want[i]) > 24) return false;
        return true;
    };
    const std::vector<int> probes{4, 24, 44};
    const auto rows = [](int top, int bottom) {
        return std::vector<PixelRect>{{0, top, width, bottom - top}};
    };

    const Bytes grey = picture(0, 0), band = picture(20, 30), all = picture(0, height);
    EncodeOptions key;
    key.forceKeyframe = true;
    struct Step {
        const Bytes* pixels;
        std::uint64_t serial;
        std::optional<std::vector<PixelRect>> changed;
        std::int64_t converted;
        std::vector<int> seen;
        const char* what;
    };
    const std::vector<Step> steps{
        {&grey, 10, std::nullopt, width * height, {0x40, 0x40, 0x40}, "the first picture goes whole"},
        {&band, 11, rows(20, 30), width * 16, {0x40, 0xff, 0x40}, "the blocks of rows 16-31"},
        {&band, 11, rows(20, 30), 0, {0x40, 0xff, 0x40}, "sharpening the same picture again"},
        {&all, 13, rows(0, 2), width * height, {0xff, 0xff, 0xff}, "a picture was missed: 13 after 11"},
        {&grey,
         14,
         std::vector<PixelRect>{{8, 4, 8, 8}, {40, 40, 4, 4}},
         2 * 16 * 16,
         {0xff, 0xff, 0x40},
         "two small rectangles: their two blocks, nothing else"},
        {&grey, 0, rows(0, 0), width * height, {0x40, 0x40, 0x40}, "an unnumbered picture goes whole"},
    };
    std::int64_t pts = 0;
    for (const auto& step : steps) {
        auto out = encoder->encode(numbered(*step.pixels, step.serial, step.changed),
                                   pts ? EncodeOptions{} : key, pts);
        pts += 16'667;
        ASSERT_TRUE(out) << step.what;
        EXPECT_EQ(out->convertedPixels, step.converted) << step.what;
        EXPECT_TRUE(near(shown(*out, probes), step.seen)) << step.what;
    }
}

// A key frame is sharpened in a few steps until the encoder says it is sharp; then a change of a small area
// is encoded at the sharp quantiser and the encoder skips the rest without looking: the picture is small,
// shows the change and keeps everything else, and the same picture again costs next to nothing.
TEST(VideoEncoder, ASmallChangeIsASmallSharpPictureAndTheRestIsSkipped) {
    constexpr int w = 640, h = 480;
    VideoEncoderSettings s;
    s.backend = EncoderBackend::h264X264ZeroLatency;
    s.width = w;
    s.height = h;
    s.lowLatency = true;
    // On one thread libx264's rows take the same quantisers every run, so the sharpening ends the same way
    // however busy the machine is.
    s.threads = 1;
    std::string error;
    auto encoder = systemEncoders()->make(s, error);
    ASSERT_TRUE(encoder) << error;
    EXPECT_TRUE(encoder->saysWhenSharp());
    // Busy stripes everywhere, then a white square of 32x32 at (304, 224).
    Bytes busy(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < busy.size(); ++i)
        busy[i] = std::uint8_t((i / 4 % w * 7 + i / 4 / w * 13) & 0xff);
    Bytes changed = busy;
    for (int y = 224; y < 256; ++y)
        std::fill_n(changed.begin() + (std::ptrdiff_t(y) * w + 304) * 4, 32 * 4, std::uint8_t(0xff));
    auto make = [&](const Bytes& pixels, std::uint64_t serial, std::optional<std::vector<PixelRect>> rects) {
        return numbered(pixels, serial, std::move(rects), w, h);
    };
    EncodeOptions key;
    key.forceKeyframe = true;
    const auto first = encoder->encode(make(busy, 1, std::nullopt), key, 0);
    ASSERT_TRUE(first && first->keyframe);
    EXPECT_FALSE(first->sharp) << "a key frame goes at the rate control's quantiser";
    auto decoder = VideoDecoder::make(VideoStream::h264, first->parameterSets, {.allowHardware = false});
    ASSERT_TRUE(decoder && decoder->decode(lengthPrefixed(first->units)));
    // Sharpened in a few steps at twice the rate, as the host sharpens, until the encoder says it is sharp.
    ASSERT_TRUE(encoder->setBitrate(2 * s.bitrate));
    EncodeOptions sharpen;
    sharpen.sharpen = true;
    std::int64_t pts = 16'667;
    for (int step = 0; step < 16; ++step, pts += 16'667) {
        const auto sharpened = encoder->encode(make(busy, 1, std::vector<PixelRect>{}), sharpen, pts);
        ASSERT_TRUE(sharpened && decoder->decode(lengthPrefixed(sharpened->units)));
        if (sharpened->sharp) break;
        ASSERT_LT(step, 15) << "sharp within a few steps, each within the rate";
    }
    ASSERT_TRUE(encoder->setBitrate(s.bitrate));

    const auto small = encoder->encode(make(changed, 2, std::vector<PixelRect>{{304, 224, 32, 32}}), {}, pts);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->changedBlocks, 4);
    EXPECT_TRUE(small->sharp);
    std::size_t bytes = 0;
    for (const auto unit : small->units)
        bytes += unit.size();
    EXPECT_LT(bytes, 3000u) << "four macroblocks and the rest skipped";
    const auto frame = decoder->decode(lengthPrefixed(small->units));
    ASSERT_TRUE(frame);
    Bytes bgra(std::size_t(w) * h * 4);
    FrameConverter converter;
    ASSERT_TRUE(converter.toBGRA(*frame, bgra.data(), w * 4, w, h));
    auto green = [&](const Bytes& b, int x, int y) { return int(b[(std::size_t(y) * w + x) * 4 + 1]); };
    EXPECT_GT(green(bgra, 320, 240), 230) << "the change shows";
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{10, 10}, {600, 400}, {300, 240}, {340, 240}})
        EXPECT_NEAR(green(bgra, x, y), green(busy, x, y), 40) << "the rest stays at " << x << "," << y;

    // The same picture again: the encoder takes in the change (the small picture was raw blocks it does not
    // refer to), and once it has, the same picture again is all skipped.
    const auto again = encoder->encode(make(changed, 2, std::vector<PixelRect>{}), {}, pts + 16'667);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->changedBlocks, 4);
    const auto taken = decoder->decode(lengthPrefixed(again->units));
    ASSERT_TRUE(taken);
    ASSERT_TRUE(converter.toBGRA(*taken, bgra.data(), w * 4, w, h));
    EXPECT_GT(green(bgra, 320, 240), 230) << "the change still shows";
    const auto thrice = encoder->encode(make(changed, 2, std::vector<PixelRect>{}), {}, pts + 2 * 16'667);
    ASSERT_TRUE(thrice);
    bytes = 0;
    for (const auto unit : thrice->units)
        bytes += unit.size();
    EXPECT_LT(bytes, 200u) << "the same picture again is all skipped";
    // Sharpened as a still picture would be, until the encoder says nothing is left: then what the change
    // left a level off in the flat white (clear of its edges) is exact.
    ASSERT_TRUE(decoder->decode(lengthPrefixed(thrice->units)));
    bool sharp = thrice->sharp;
    for (int step = 0; !sharp; ++step) {
        ASSERT_LT(step, 8) << "sharp within a few steps";
        const auto sharpened =
            encoder->encode(make(changed, 2, std::vector<PixelRect>{}), sharpen, pts + (3 + step) * 16'667);
        ASSERT_TRUE(sharpened);
        const auto shown = decoder->decode(lengthPrefixed(sharpened->units));
        ASSERT_TRUE(shown);
        ASSERT_TRUE(converter.toBGRA(*shown, bgra.data(), w * 4, w, h));
        sharp = sharpened->sharp;
    }
    for (int y = 224 + RawBlocks::reach; y < 256 - RawBlocks::reach; ++y)
        for (int x = 304 + RawBlocks::reach; x < 336 - RawBlocks::reach; ++x)
            ASSERT_EQ(green(bgra, x, y), 255) << x << "," << y;
}

namespace stilltext {

constexpr int w = 320, h = 160;

// Small text as a desktop draws it, without a font: strokes a pixel wide with grey anti-aliased edges, in
// black and in coloured inks on white, lines of it 12 pixels apart.
Bytes smallText() {
    Bytes out(std::size_t(w) * h * 4, 0xff);
    const std::uint32_t inks[] = {0x000000, 0x404040, 0xC02020, 0x2040C0, 0x108030};
    std::uint32_t seed = 7;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    auto blend = [&](int x, int y, std::uint32_t ink, int coverage) {
        std::uint8_t* p = &out[(std::size_t(y) * w + x) * 4];
        for (int c = 0; c < 3; ++c)
            p[c] = std::uint8_t((p[c] * (255 - coverage) + int(ink >> (8 * c) & 0xff) * coverage) / 255);
    };
    for (int line = 0, top = 3; top + 10 < h; ++line, top += 12)
        for (int left = 2; left + 6 < w; left += 6) {
            const std::uint32_t ink = inks[(line + left / 60) % 5];
            for (int stroke = 0; stroke < 3; ++stroke) {
                const int x = left + int(next() % 5), y = top + int(next() % 7);
                const int coverage = 96 + int(next() % 160);
                if (next() % 2) {
                    for (int yy = y; yy < top + 9; ++yy) {
                        blend(x, yy, ink, 255);
                        blend(x + 1, yy, ink, coverage / 2);
                    }
                } else {
                    for (int xx = left; xx < left + 5; ++xx) {
                        blend(xx, y, ink, 255);
                        blend(xx, y + 1, ink, coverage / 2);
                    }
                }
            }
        }
    return out;
}

double psnr(double squares, std::size_t count) {
    return squares <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(count) / squares);
}

struct Case {
    EncoderBackend backend;
    bool chroma444;
    const char* name;
};

} // namespace stilltext

class StillTextTest : public ::testing::TestWithParam<stilltext::Case> {};

// A still picture of small text is sharpened at twice the rate, in a few pictures each within what the rate
// control lets a picture of that rate be (the key frame fills the rate's), to near lossless: every plane the
// decoder shows at 45 dB or more from what the encoder was given and no sample of it off by 5 % (a key frame
// at the rate's quantiser leaves it some 40 dB off, with edges twenty levels out), and with 4:4:4 the colours
// too, coloured strokes and all. The encoder runs on one thread: on several, the library's rate control holds
// rows coarser by how far the threads beside them got, and how many steps it takes depends on the machine's
// load (libx265 4:4:4 took 9 now and then, with other programs busy; libx264 takes a picture more while its
// rate control steps out of the way, and a legible pass before the sharp one). libx265 ends with a refresh of
// the picture, a column of 32 pixels a picture, that makes its flat parts exact (here the chroma around the
// black and grey strokes, as flat as the white's).
TEST_P(StillTextTest, SharpensToNearLosslessInAFewPictures) {
    using namespace stilltext;
    const stilltext::Case c = GetParam();
    VideoEncoderSettings s;
    s.backend = c.backend;
    s.width = w;
    s.height = h;
    s.lowLatency = true;
    s.chroma444 = c.chroma444;
    s.threads = 1;
    std::string error;
    auto encoder = systemEncoders()->make(s, error);
    ASSERT_TRUE(encoder) << c.name << " is part of the build: " << error;
    ASSERT_TRUE(encoder->saysWhenSharp()) << c.name;
    const Bytes text = smallText();
    std::unique_ptr<VideoDecoder> decoder;
    std::shared_ptr<VideoFrame> frame;
    int sharpening = 0;
    const int refresh = isHEVC(c.backend) ? (w + 31) / 32 : 0;
    for (int i = 0; i < 13 + refresh; ++i) {
        EncodeOptions options;
        options.forceKeyframe = i == 0;
        options.sharpen = i > 0;
        // Sharpened at twice the rate, as the host sharpens.
        if (i == 1) {
            ASSERT_TRUE(encoder->setBitrate(2 * s.bitrate));
        }
        const std::int64_t rate = i == 0 ? s.bitrate : 2 * s.bitrate;
        auto out = encoder->encode(
            numbered(text, 1, i ? std::optional(std::vector<PixelRect>{}) : std::nullopt, w, h), options,
            i * 16'667);
        ASSERT_TRUE(out) << c.name << " picture " << i;
        EXPECT_EQ(out->keyframe, i == 0) << c.name << " picture " << i;
        if (!decoder)
            decoder = VideoDecoder::make(isHEVC(c.backend) ? VideoStream::hevc : VideoStream::h264,
                                         out->parameterSets, {.allowHardware = false, .threads = 1});
        ASSERT_TRUE(decoder) << c.name;
        frame = decoder->decode(lengthPrefixed(out->units));
        ASSERT_TRUE(frame) << c.name << " picture " << i;
        std::size_t bytes = 0;
        for (const auto unit : out->units)
            bytes += unit.size();
        // No picture is a burst beyond the rate control's buffer of its rate.
        EXPECT_LE(bytes, std::size_t(encoderrate::bufferKilobits({rate, 60})) * 1000 / 8)
            << c.name << " picture " << i;
        sharpening += i > 0;
        if (out->sharp) break;
    }
    EXPECT_LE(sharpening, 11 + refresh) << c.name << ": sharp within a few pictures";
    ASSERT_EQ(frame->layout, c.chroma444 ? VideoFrame::Layout::yuv444 : VideoFrame::Layout::yuv420) << c.name;

    // What the encoder was given, plane by plane.
    const int cw = c.chroma444 ? w : w / 2, ch = c.chroma444 ? h : h / 2;
    Bytes given[3] = {Bytes(std::size_t(w) * h), Bytes(std::size_t(cw) * ch), Bytes(std::size_t(cw) * ch)};
    PlaneTargets targets;
    for (int i = 0; i < 3; ++i) {
        targets.data[i] = given[i].data();
        targets.stride[i] = i ? cw : w;
    }
    bgraToPlanes(numbered(text, 1, std::nullopt, w, h), {0, 0, w, h},
                 c.chroma444 ? PlaneLayout::i444 : PlaneLayout::i420, targets);
    double planePsnr[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const auto& p = frame->planes[std::size_t(i)];
        double squares = 0;
        int worst = 0;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                const int d = int(p.data[std::size_t(y) * std::size_t(p.stride) + std::size_t(x)]) -
                              int(given[i][std::size_t(y) * std::size_t(targets.stride[i]) + std::size_t(x)]);
                squares += d * d;
                worst = std::max(worst, std::abs(d));
            }
        planePsnr[i] = psnr(squares, std::size_t(p.width) * std::size_t(p.height));
        EXPECT_GE(planePsnr[i], 45.0) << c.name << " plane " << i;
        EXPECT_LT(worst * 100, 5 * 255) << c.name << " plane " << i << ": no sample off by 5 %";
    }
    if (c.chroma444) {
        // 4:4:4 is for coloured text: its colour ends as near the screen as its brightness (libx265 codes
        // 4:4:4 chroma six quantiser steps coarser while its psy-rd is on: 5 dB below).
        for (int i = 1; i < 3; ++i)
            EXPECT_GE(planePsnr[i], planePsnr[0] - 1.0) << c.name << " plane " << i << " against luma";
        Bytes bgra(text.size());
        FrameConverter converter;
        ASSERT_TRUE(converter.toBGRA(*frame, bgra.data(), w * 4, w, h));
        double squares = 0;
        for (std::size_t i = 0; i < bgra.size(); ++i)
            if (i % 4 != 3) squares += double((int(bgra[i]) - int(text[i])) * (int(bgra[i]) - int(text[i])));
        EXPECT_GE(psnr(squares, std::size_t(w) * h * 3), 45.0) << c.name << ": the colours, on the viewer";
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, StillTextTest,
                         ::testing::Values(stilltext::Case{EncoderBackend::h264X264ZeroLatency, false,
                                                           "H.264 (libx264 superfast)"},
                                           stilltext::Case{EncoderBackend::h264X264, false,
                                                           "H.264 (libx264 ultrafast)"},
                                           stilltext::Case{EncoderBackend::hevcX265, false, "HEVC 4:2:0"},
                                           stilltext::Case{EncoderBackend::hevcX265, true, "HEVC 4:4:4"}));

// A still page, small text on white with a black field beside it, sharpened as the host sharpens a still
// screen: once the encoder says it is sharp, every pixel of flat white or black (all within the flat reach
// of it the same) shows on the viewer exactly as on the screen, not a level off; and the sharpening's
// pictures together take no more than their shares. libx264 sends the blocks a level off raw, however many
// more that takes than a picture's share of the rate carries (what the sharpening left of them, or the
// pictures after, carry them); libx265 refreshes the picture intra at the still quantiser, a column of 32
// pixels a picture, each within the rate's buffer.
TEST(VideoEncoder, AStillPageEndsWithItsFlatWhiteAndBlackExact) {
    constexpr int w = 640, h = 368, fps = 60;
    struct Case {
        EncoderBackend backend;
        bool chroma444;
        std::int64_t bitrate;
        std::vector<std::pair<int, int>> texts; // where blocks of small text sit
        const char* what;
    };
    const std::vector<Case> cases{
        {EncoderBackend::h264X264ZeroLatency,
         false,
         4'000'000,
         {{24, 24}},
         "H.264: what the sharpening left of its shares carries the exact blocks"},
        {EncoderBackend::h264X264ZeroLatency,
         false,
         6'000'000,
         {{24, 24}, {24, 200}},
         "H.264: the exact blocks wait for the shares of the pictures after"},
        {EncoderBackend::hevcX265, false, 10'000'000, {{24, 24}}, "HEVC 4:2:0"},
        {EncoderBackend::hevcX265, true, 10'000'000, {{24, 24}}, "HEVC 4:4:4"},
    };
    const Bytes text = stilltext::smallText();
    for (const auto& c : cases) {
        VideoEncoderSettings s;
        s.backend = c.backend;
        s.width = w;
        s.height = h;
        s.fps = fps;
        s.bitrate = c.bitrate;
        s.lowLatency = true;
        s.chroma444 = c.chroma444;
        s.threads = 1;
        std::string error;
        auto encoder = systemEncoders()->make(s, error);
        ASSERT_TRUE(encoder) << error;
        Bytes page(std::size_t(w) * h * 4, 0xff);
        for (const auto& [left, top] : c.texts)
            for (int y = 0; y < stilltext::h; ++y)
                std::copy_n(text.begin() + std::ptrdiff_t(y) * stilltext::w * 4, stilltext::w * 4,
                            page.begin() + (std::ptrdiff_t(y + top) * w + left) * 4);
        for (int y = 220; y < 300; ++y)
            for (int x = 420; x < 600; ++x)
                std::fill_n(page.begin() + (std::ptrdiff_t(y) * w + x) * 4, 3, std::uint8_t(0));
        EncodeOptions key;
        key.forceKeyframe = true;
        const auto first = encoder->encode(numbered(page, 1, std::nullopt, w, h), key, 0);
        ASSERT_TRUE(first && first->keyframe) << c.what;
        auto decoder = VideoDecoder::make(isHEVC(c.backend) ? VideoStream::hevc : VideoStream::h264,
                                          first->parameterSets, {.allowHardware = false, .threads = 1});
        ASSERT_TRUE(decoder && decoder->decode(lengthPrefixed(first->units))) << c.what;
        // Sharpened at twice the rate, as the host sharpens.
        ASSERT_TRUE(encoder->setBitrate(2 * c.bitrate));
        EncodeOptions sharpen;
        sharpen.sharpen = true;
        std::shared_ptr<VideoFrame> frame;
        std::size_t bytes = 0;
        int pictures = 0;
        const int refresh = isHEVC(c.backend) ? (w + 31) / 32 : 0;
        for (bool sharp = false; !sharp; ++pictures) {
            ASSERT_LT(pictures, 16 + refresh) << c.what << ": sharp within a few pictures";
            const auto out = encoder->encode(numbered(page, 1, std::vector<PixelRect>{}, w, h), sharpen,
                                             (pictures + 1) * 16'667);
            ASSERT_TRUE(out) << c.what;
            std::size_t size = 0;
            for (const auto unit : out->units)
                size += unit.size();
            bytes += size;
            // libx265's pictures, the refresh's included, each within the rate control's buffer.
            if (isHEVC(c.backend)) {
                EXPECT_LE(size, std::size_t(encoderrate::bufferKilobits({2 * c.bitrate, fps})) * 1000 / 8)
                    << c.what << ": picture " << pictures;
            }
            frame = decoder->decode(lengthPrefixed(out->units));
            ASSERT_TRUE(frame) << c.what << ": picture " << pictures;
            sharp = out->sharp;
        }
        EXPECT_LE(bytes, std::size_t(pictures) * std::size_t(2 * c.bitrate / 8 / fps))
            << c.what << ": " << pictures << " pictures";
        Bytes shown(page.size());
        FrameConverter converter;
        ASSERT_TRUE(converter.toBGRA(*frame, shown.data(), w * 4, w, h));
        const auto at = [&](const Bytes& b, int x, int y) {
            const std::uint8_t* p = &b[(std::size_t(y) * w + std::size_t(x)) * 4];
            return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
        };
        constexpr int reach = RawBlocks::reach;
        int flat = 0, off = 0;
        for (int y = reach; y + reach < h; ++y)
            for (int x = reach; x + reach < w; ++x) {
                const std::uint32_t p = at(page, x, y);
                if (p != 0xFFFFFF && p != 0) continue;
                bool same = true;
                for (int dy = -reach; dy <= reach && same; ++dy)
                    for (int dx = -reach; dx <= reach && same; ++dx)
                        same = at(page, x + dx, y + dy) == p;
                if (!same) continue;
                ++flat;
                off += at(shown, x, y) != p;
            }
        EXPECT_GT(flat, w * h / 4) << c.what;
        EXPECT_EQ(off, 0) << c.what << ": of " << flat << " flat pixels";
        // A key frame asked for afterwards (a viewer that lost the stream) is one, and decodes on its own.
        const auto again = encoder->encode(numbered(page, 2, std::nullopt, w, h), key, (pictures + 1) * 16'667);
        ASSERT_TRUE(again && again->keyframe) << c.what;
        auto fresh = VideoDecoder::make(isHEVC(c.backend) ? VideoStream::hevc : VideoStream::h264,
                                        again->parameterSets, {.allowHardware = false, .threads = 1});
        ASSERT_TRUE(fresh && fresh->decode(lengthPrefixed(again->units))) << c.what;
    }
}

namespace scrolling {

// A page of text as a terminal or a web page draws it: glyphs of 5x8 pixels in lines 14 pixels apart, dark
// on light, as BGRA rows of `width`.
Bytes textPage(int width, int height) {
    Bytes page(std::size_t(width) * std::size_t(height) * 4, 0xf0);
    std::uint32_t seed = 5;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::uint8_t glyphs[64][8];
    for (auto& glyph : glyphs)
        for (auto& row : glyph)
            row = std::uint8_t(next() & 0x1f);
    const std::uint32_t inks[] = {0x202020, 0x202020, 0x1030a0, 0xa02020};
    for (int line = 0; line * 14 + 12 < height; ++line) {
        const int length = int(next() % std::uint32_t(width / 7));
        const std::uint32_t ink = inks[next() % 4];
        for (int c = 0; c < length; ++c) {
            const auto& glyph = glyphs[next() % 64];
            if (&glyph == &glyphs[0]) continue;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 5; ++x)
                    if (glyph[y] >> x & 1) {
                        std::uint8_t* p = &page[(std::size_t(line * 14 + 3 + y) * std::size_t(width) +
                                                 std::size_t(c * 7 + 1 + x)) *
                                                4];
                        p[0] = std::uint8_t(ink);
                        p[1] = std::uint8_t(ink >> 8);
                        p[2] = std::uint8_t(ink >> 16);
                    }
        }
    }
    return page;
}

} // namespace scrolling

// The whole picture scrolls a page of small text, 4 rows a frame at 60 frames a second, as the host's picture
// for a 1280x720 viewport (1878x1056), over a link of the encoder's rate, driven as the host drives it: the
// newest capture is encoded whenever the link has taken what went before (within a frame's time), the others
// never; once the page stops, the still picture is sharpened at twice the rate while the link has room. What
// the encoder makes over any second after the first (the key frame) stays within the rate (a tenth over at
// most); the scroll keeps coming as pictures of a few frames' motion, also where the rate control's target
// went below 2 Mbit/s (pictures far apart, that cost nearly an intra picture each, never became small again);
// and from 2 Mbit/s up, within 2 s of going still the decoder shows the page sharp: luma 35 dB or more from
// what the encoder was given (the encoder's own rate control held all but a few rows of each sharpening
// picture at the coarsest quantiser: it stayed blurred).
TEST(VideoEncoder, AScrollingPageKeepsToTheRateAndIsSharpSoonAfterItStops) {
    constexpr int w = 1878, h = 1056, fps = 60;
    constexpr std::int64_t frameMicros = 1'000'000 / fps;
    constexpr int scrollFrames = 150;
    const Bytes page = scrolling::textPage(w, h + scrollFrames * 4);
    struct Case {
        std::int64_t bitrate;
        bool sharpWithin2s;
    };
    for (const auto [bitrate, sharpWithin2s] :
         {Case{1'200'000, false}, Case{2'000'000, true}, Case{5'000'000, true}}) {
        SCOPED_TRACE(bitrate);
        VideoEncoderSettings s;
        s.backend = EncoderBackend::h264X264ZeroLatency;
        s.width = w;
        s.height = h;
        s.fps = fps;
        s.bitrate = bitrate;
        s.lowLatency = true;
        std::string error;
        auto encoder = systemEncoders()->make(s, error);
        ASSERT_TRUE(encoder) << error;
        std::unique_ptr<VideoDecoder> decoder;
        // When the link has taken each picture, and its bytes.
        std::vector<std::pair<std::int64_t, std::size_t>> wire;
        std::int64_t clears = 0, stillAt = -1, sharpAt = -1;
        std::uint64_t serial = 0;
        int encodedScroll = 0, sharpening = 0;
        double lastPsnr = 0;
        bool sharpening2x = false;
        // First, as a session starts, a still desktop of nothing but its background, sharpened as the host
        // sharpens (its bands cost next to nothing: what they cost is no guess for the page's).
        const Bytes blank(std::size_t(w) * h * 4, 0xf0);
        for (int i = 0; i < 6; ++i) {
            EncodeOptions options;
            options.forceKeyframe = i == 0;
            options.sharpen = i > 0;
            if (i == 1) ASSERT_TRUE(encoder->setBitrate(2 * bitrate));
            auto out = encoder->encode(
                numbered(blank, 1, i ? std::optional(std::vector<PixelRect>{}) : std::nullopt, w, h), options,
                -(6 - i) * frameMicros);
            ASSERT_TRUE(out);
            if (!decoder)
                decoder = VideoDecoder::make(VideoStream::h264, out->parameterSets,
                                             {.allowHardware = false, .threads = 2});
            ASSERT_TRUE(decoder && decoder->decode(lengthPrefixed(out->units)));
        }
        ASSERT_TRUE(encoder->setBitrate(bitrate));
        serial = 1;
        for (int frame = 0; frame < scrollFrames + 4 * fps && sharpAt < 0; ++frame) {
            const std::int64_t now = frame * frameMicros;
            const int offset = std::min(frame, scrollFrames) * 4;
            const bool still = frame > scrollFrames;
            if (frame == scrollFrames) stillAt = now;
            // The link is more than a picture's time behind: the newest capture waits (and is replaced).
            if (clears > now + frameMicros) continue;
            EncodeOptions options;
            const bool changed = frame <= scrollFrames;
            if (!changed) {
                if (now - stillAt < 100'000) continue;
                options.sharpen = true;
                if (!sharpening2x) {
                    ASSERT_TRUE(encoder->setBitrate(2 * bitrate));
                    sharpening2x = true;
                }
            }
            PixelBuffer p;
            p.width = w;
            p.height = h;
            p.stride = w * 4;
            p.data = page.data() + std::size_t(offset) * std::size_t(w) * 4;
            if (changed) {
                p.serial = std::uint64_t(frame) + 2;
                p.changedSince = serial;
                p.changed = std::vector<PixelRect>{{0, 0, w, h}};
                serial = p.serial;
            } else {
                p.serial = serial;
                p.changedSince = serial - 1;
                p.changed = std::vector<PixelRect>{};
            }
            auto out = encoder->encode(p, options, now);
            ASSERT_TRUE(out) << "picture " << frame;
            const auto shown = decoder->decode(lengthPrefixed(out->units));
            ASSERT_TRUE(shown) << "picture " << frame;
            std::size_t bytes = 0;
            for (const auto unit : out->units)
                bytes += unit.size();
            clears = std::max(clears, now) + std::int64_t(bytes) * 8 * 1'000'000 / bitrate;
            wire.emplace_back(clears, bytes);
            encodedScroll += changed;
            sharpening += options.sharpen;
            // No sharpening picture a burst the link's queue would not hold: at most three of its shares (a
            // first band of the page at ten overflowed a link of 5 Mbit/s).
            if (options.sharpen)
                EXPECT_LE(bytes, std::size_t(3 * 2 * bitrate / 8 / fps)) << "sharpening picture " << sharpening;
            if (still) {
                // The luma shown against what the encoder was given.
                videotests::I420Planes planes(w, h);
                bgraToPlanes(p, {0, 0, w, h}, PlaneLayout::i420, planes.targets());
                const Bytes& given = planes.y;
                const auto& plane = shown->planes[0];
                double squares = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const int d = int(plane.data[std::size_t(y) * std::size_t(plane.stride) + std::size_t(x)]) -
                                      int(given[std::size_t(y) * w + std::size_t(x)]);
                        squares += d * d;
                    }
                lastPsnr = stilltext::psnr(squares, std::size_t(w) * h);
                if (lastPsnr >= 35) sharpAt = clears;
            }
        }
        // Over every second of the wire after the first, at most a tenth more than the rate.
        double worst = 0;
        for (std::size_t a = 0; a < wire.size(); ++a) {
            if (wire[a].first < 1'000'000) continue;
            std::size_t bytes = 0;
            for (std::size_t b = a; b < wire.size() && wire[b].first - wire[a].first < 1'000'000; ++b)
                bytes += wire[b].second;
            worst = std::max(worst, double(bytes) * 8 / double(bitrate));
        }
        EXPECT_LE(worst, 1.1) << "of the rate over a second";
        EXPECT_GT(encodedScroll, scrollFrames / 2) << "pictures of the scrolling page";
        if (!sharpWithin2s) continue;
        ASSERT_GE(sharpAt, 0) << "sharp at last: " << lastPsnr << " dB after " << sharpening << " pictures";
        EXPECT_LE(sharpAt - stillAt, 2'000'000) << "sharp within 2 s of going still, " << sharpening << " pictures";
        // The page scrolls again: the first picture after the sharpening keeps to the rate too (the rate
        // control's buffer, full of the sharpening's rate, let it through at a hundred shares).
        ASSERT_TRUE(encoder->setBitrate(bitrate));
        PixelBuffer again;
        again.width = w;
        again.height = h;
        again.stride = w * 4;
        again.data = page.data() + std::size_t(scrollFrames * 4 - 8) * std::size_t(w) * 4;
        again.serial = serial + 1;
        again.changedSince = serial;
        again.changed = std::vector<PixelRect>{{0, 0, w, h}};
        const auto moved = encoder->encode(again, {}, (scrollFrames + 5 * fps) * frameMicros);
        ASSERT_TRUE(moved);
        std::size_t movedBytes = 0;
        for (const auto unit : moved->units)
            movedBytes += unit.size();
        EXPECT_LE(movedBytes, std::size_t(4 * bitrate / 8 / fps)) << "the first picture after the sharpening";
    }
}
