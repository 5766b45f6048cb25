#include "Platform/Video/VideoDecoder.hpp"
#include "Platform/Video/VideoEncoder.hpp"

#include <gtest/gtest.h>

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

SharedBytes lengthPrefixed(const std::vector<ByteView>& units) {
    Bytes out;
    for (const auto unit : units) {
        const auto n = std::uint32_t(unit.size());
        out.insert(out.end(),
                   {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return SharedBytes(std::move(out));
}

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
    // Sharpened in a few steps, until the encoder says it is sharp.
    EncodeOptions sharpen;
    sharpen.sharpen = true;
    std::int64_t pts = 16'667;
    for (int step = 0; step < 6; ++step, pts += 16'667) {
        const auto sharpened = encoder->encode(make(busy, 1, std::vector<PixelRect>{}), sharpen, pts);
        ASSERT_TRUE(sharpened && decoder->decode(lengthPrefixed(sharpened->units)));
        if (sharpened->sharp) break;
        ASSERT_LT(step, 5) << "sharp within a few steps";
    }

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

    const auto again = encoder->encode(make(changed, 2, std::vector<PixelRect>{}), {}, pts + 16'667);
    ASSERT_TRUE(again);
    bytes = 0;
    for (const auto unit : again->units)
        bytes += unit.size();
    EXPECT_LT(bytes, 200u) << "the same picture again is all skipped";
    EXPECT_TRUE(again->sharp);
}
