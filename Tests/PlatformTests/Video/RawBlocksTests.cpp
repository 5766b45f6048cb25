#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/VideoDecoder.hpp"
#include "Platform/Video/VideoEncoder.hpp"
#include "PlatformTests/Video/EncodedUnits.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::platform;

namespace rawblocks {

constexpr int width = 128, height = 72; // 8x5 blocks, the last row of blocks cropped

using videotests::lengthPrefixed;

// A picture of stripes, with black and white squares of 16 pixels where `marks` says, one character a block
// ('b', 'w', or anything else for stripes).
Bytes picture(const std::string& marks) {
    Bytes out(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &out[(std::size_t(y) * width + x) * 4];
            const std::size_t block = std::size_t(y / 16 * 8 + x / 16);
            const char mark = block < marks.size() ? marks[block] : '.';
            const std::uint8_t v = mark == 'b' ? 0 : mark == 'w' ? 255 : std::uint8_t((x * 9 + y * 5) & 0xff);
            p[0] = v;
            p[1] = mark == 'b' || mark == 'w' ? v : std::uint8_t(255 - v);
            p[2] = v;
        }
    return out;
}

PixelBuffer numbered(const Bytes& pixels, std::uint64_t serial, std::vector<PixelRect> changed, int w = width,
                     int h = height) {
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

bool raw(const VideoEncoderOutput& out) {
    for (const auto unit : out.units)
        if (!unit.empty() && (unit[0] & 0x1F) == 8) return true;
    return false;
}

// Small changes cost libx264 no encoding: the changed blocks go as their raw samples and everything else is
// skipped. The viewer's decoder shows them exactly as the host converted them (white 255, black 0), keeps
// the rest to the sample, and goes on through the encoder's own next picture, which takes the raw changes
// in; a change larger than a quarter of a picture's share of the rate goes to the encoder.
TEST(RawBlocks, SmallChangesGoAsRawBlocksTheDecoderShowsExactly) {
    VideoEncoderSettings s;
    s.backend = EncoderBackend::h264X264ZeroLatency;
    s.width = width;
    s.height = height;
    s.bitrate = 10'000'000; // a quarter of a picture at 60 fps: 13 raw blocks
    std::string error;
    auto encoder = systemEncoders()->make(s, error);
    ASSERT_TRUE(encoder) << error;
    std::unique_ptr<VideoDecoder> decoder;
    std::shared_ptr<VideoFrame> before;
    Bytes shown(std::size_t(width) * height * 4), earlier = shown;
    FrameConverter converter;

    struct Step {
        std::string marks;
        std::vector<PixelRect> changed;
        bool raw;
        // The blocks a raw picture shows exactly (all the encoder has not taken in); the others show as
        // before.
        std::vector<std::size_t> exact;
        const char* what;
    };
    const std::string many = "wb" + std::string(14, 'w') + std::string(12, '.') + "b";
    const std::vector<Step> steps{
        {"", {}, false, {}, "the key frame"},
        {"w", {{0, 0, 16, 16}}, true, {0}, "one block"},
        {"wb", {{16, 0, 16, 16}}, true, {0, 1}, "another: the first still there, as the encoder has not it"},
        {"wb..........................b",
         {{64, 48, 16, 16}},
         true,
         {0, 1, 28},
         "a cropped block of the last row"},
        {many, {{32, 0, 96, 16}, {0, 16, 128, 16}}, false, {}, "too many blocks"},
        {many.substr(0, 22) + "b" + many.substr(23),
         {{96, 32, 16, 16}},
         true,
         {22},
         "after the encoder took them"},
    };
    std::int64_t pts = 0;
    std::uint64_t serial = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const Bytes pixels = picture(step.marks);
        EncodeOptions options;
        options.forceKeyframe = pts == 0;
        auto out = encoder->encode(numbered(pixels, serial++, step.changed), options, pts);
        pts += 16'667;
        ASSERT_TRUE(out);
        EXPECT_EQ(raw(*out), step.raw);
        if (!decoder)
            decoder = VideoDecoder::make(VideoStream::h264, out->parameterSets,
                                         {.allowHardware = false, .threads = 1});
        ASSERT_TRUE(decoder);
        const auto frame = decoder->decode(lengthPrefixed(out->units));
        ASSERT_TRUE(frame);
        earlier = shown;
        ASSERT_TRUE(converter.toBGRA(*frame, shown.data(), width * 4, width, height));
        if (!step.raw) continue;
        // The raw blocks exactly; every other block as the picture before showed it.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const std::size_t block = std::size_t(y / 16 * 8 + x / 16);
                const bool exact = std::find(step.exact.begin(), step.exact.end(), block) != step.exact.end();
                const std::size_t i = (std::size_t(y) * width + x) * 4;
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(shown[i + c], exact ? (step.marks[block] == 'w' ? 255 : 0) : earlier[i + c])
                        << x << "," << y;
            }
    }
}

// A raw picture is made only for a stream whose parameter sets allow it: H.264 4:2:0 from libx264, not HEVC.
TEST(RawBlocks, OnlyLibx264sStreamsTakeThem) {
    for (const auto backend : {EncoderBackend::h264X264ZeroLatency, EncoderBackend::hevcX265}) {
        VideoEncoderSettings s;
        s.backend = backend;
        s.width = width;
        s.height = height;
        std::string error;
        auto encoder = systemEncoders()->make(s, error);
        ASSERT_TRUE(encoder) << error;
        const Bytes still = picture(""), changed = picture("w");
        EncodeOptions key;
        key.forceKeyframe = true;
        ASSERT_TRUE(encoder->encode(numbered(still, 1, {}), key, 0));
        const auto out = encoder->encode(numbered(changed, 2, {{0, 0, 16, 16}}), {}, 16'667);
        ASSERT_TRUE(out);
        EXPECT_EQ(raw(*out), backend == EncoderBackend::h264X264ZeroLatency) << toString(backend);
    }
}

} // namespace rawblocks

namespace rawblocks {

// A change of a rectangle too large for raw blocks is coded by a small encoder of the rectangle alone, its
// rows taken into the picture as slices, the rest skipped and the earlier raw blocks kept raw: the decoder
// shows the rectangle near what was given (lossy, at the sharp quantiser), every block outside it exactly as
// before, and the raw ones exactly; libx264's next picture takes it all in.
TEST(RawBlocks, ARectangleOfChangeIsCodedByItselfAndTheRestStaysToTheSample) {
    constexpr int w = 640, h = 480;
    std::string error;
    auto encoder = videotests::x264At10Megabits(w, h, error);
    ASSERT_TRUE(encoder) << error;
    auto pixels = [&](int square, bool mark) {
        Bytes out(std::size_t(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &out[(std::size_t(y) * w + x) * 4];
                const bool inSquare = x >= 200 && x < 300 && y >= 100 && y < 140;
                const bool inMark = mark && x >= 16 && x < 32 && y >= 16 && y < 32;
                const std::uint8_t v = inMark     ? 255
                                       : inSquare ? std::uint8_t(square)
                                                  : std::uint8_t((x * 9 + y * 5) & 0xff);
                p[0] = p[1] = p[2] = v;
            }
        return out;
    };
    auto picture = [&](const Bytes& b, std::uint64_t serial, std::vector<PixelRect> changed) {
        return numbered(b, serial, std::move(changed), w, h);
    };
    std::unique_ptr<VideoDecoder> decoder;
    FrameConverter converter;
    Bytes shown(std::size_t(w) * h * 4), earlier = shown;
    auto decode = [&](const VideoEncoderOutput& out) {
        if (!decoder)
            decoder = VideoDecoder::make(VideoStream::h264, out.parameterSets,
                                         {.allowHardware = false, .threads = 1});
        ASSERT_TRUE(decoder);
        const auto frame = decoder->decode(lengthPrefixed(out.units));
        ASSERT_TRUE(frame);
        earlier = shown;
        ASSERT_TRUE(converter.toBGRA(*frame, shown.data(), w * 4, w, h));
    };
    const Bytes first = pixels(40, false), marked = pixels(40, true), square = pixels(220, true);
    EncodeOptions key;
    key.forceKeyframe = true;
    auto out = encoder->encode(picture(first, 1, {}), key, 0);
    ASSERT_TRUE(out);
    ASSERT_NO_FATAL_FAILURE(decode(*out));
    out = encoder->encode(picture(marked, 2, {{16, 16, 16, 16}}), {}, 16'667);
    ASSERT_TRUE(out && raw(*out)) << "a block of its own is raw";
    ASSERT_NO_FATAL_FAILURE(decode(*out));
    out = encoder->encode(picture(square, 3, {{200, 100, 100, 40}}), {}, 2 * 16'667);
    ASSERT_TRUE(out && raw(*out)) << "the rectangle goes by itself, under a parameter set of its own";
    int slices = 0;
    for (const auto unit : out->units)
        slices += !unit.empty() && (unit[0] & 0x1F) == 1;
    EXPECT_GT(slices, 3) << "the rectangle's rows and the rest between them";
    ASSERT_NO_FATAL_FAILURE(decode(*out));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = (std::size_t(y) * w + x) * 4;
            // Lossy (at the quantiser of the blocks around, here the key frame's), most at the square's
            // edges: its inside is looked at.
            const bool inSquare = x >= 204 && x < 296 && y >= 104 && y < 136;
            // The rectangle's encoder works in steps of four blocks: a little around the square is coded too.
            const bool inBox = x >= 192 && x < 320 && y >= 96 && y < 160;
            if (inSquare)
                ASSERT_NEAR(shown[i + 1], 220, 24) << x << "," << y;
            else if (x >= 16 && x < 32 && y >= 16 && y < 32)
                ASSERT_EQ(shown[i + 1], 255) << "the raw block, " << x << "," << y;
            else if (!inBox)
                ASSERT_EQ(shown[i + 1], earlier[i + 1]) << x << "," << y;
        }
    // A block beside the rectangle changes: the rectangle's rows go again as they were coded, the block raw.
    Bytes beside = square;
    for (int y = 400; y < 416; ++y)
        for (int x = 400; x < 416; ++x)
            std::fill_n(beside.begin() + (std::ptrdiff_t(y) * w + x) * 4, 3, std::uint8_t(0));
    const Bytes before = shown;
    out = encoder->encode(picture(beside, 4, {{400, 400, 16, 16}}), {}, 3 * 16'667);
    ASSERT_TRUE(out && raw(*out));
    slices = 0;
    for (const auto unit : out->units)
        slices += !unit.empty() && (unit[0] & 0x1F) == 1;
    EXPECT_GT(slices, 3) << "the rectangle's rows again";
    ASSERT_NO_FATAL_FAILURE(decode(*out));
    EXPECT_EQ(shown[(std::size_t(408) * w + 408) * 4 + 1], 0);
    EXPECT_EQ(shown[(std::size_t(120) * w + 250) * 4 + 1], before[(std::size_t(120) * w + 250) * 4 + 1]);
    EXPECT_EQ(shown[(std::size_t(24) * w + 24) * 4 + 1], 255);
    // libx264 takes in the square and the raw blocks.
    out = encoder->encode(picture(beside, 4, {}), {}, 4 * 16'667);
    ASSERT_TRUE(out);
    EXPECT_FALSE(raw(*out));
    ASSERT_NO_FATAL_FAILURE(decode(*out));
    EXPECT_NEAR(shown[(std::size_t(120) * w + 250) * 4 + 1], 220, 12);
    EXPECT_NEAR(shown[(std::size_t(24) * w + 24) * 4 + 1], 255, 12);
}

} // namespace rawblocks

namespace rawblocks {

// A square of a window that changes colour at 720p (200x200: 14 x 13 blocks, 16 x 16 in the rectangle's steps
// of four, a fourteenth of the picture) is coded by the rectangle's encoder and shows sharp at once, with no
// sharpening after; a change of a sixth of the picture goes to libx264.
TEST(RawBlocks, ASquareAt720pIsCodedByItselfAndALargerChangeByTheEncoder) {
    constexpr int w = 1280, h = 720;
    struct Case {
        PixelRect change;
        bool byItself;
    };
    for (const Case c : {Case{{540, 260, 200, 200}, true}, Case{{400, 200, 480, 300}, false}}) {
        SCOPED_TRACE(testing::Message() << c.change.width << "x" << c.change.height);
        std::string error;
        auto encoder = videotests::x264At10Megabits(w, h, error);
        ASSERT_TRUE(encoder) << error;
        auto pixels = [&](std::uint8_t inside) {
            Bytes out(std::size_t(w) * h * 4, 200);
            for (int y = c.change.y; y < c.change.y + c.change.height; ++y)
                for (int x = c.change.x; x < c.change.x + c.change.width; ++x)
                    std::fill_n(out.begin() + (std::ptrdiff_t(y) * w + x) * 4, 3, inside);
            return out;
        };
        const Bytes before = pixels(40), after = pixels(220);
        EncodeOptions key;
        key.forceKeyframe = true;
        ASSERT_TRUE(encoder->encode(numbered(before, 1, {}, w, h), key, 0));
        // Sharpened until sharp, as a still screen is.
        EncodeOptions sharpen;
        sharpen.sharpen = true;
        for (int i = 0; i < 8; ++i) {
            auto out = encoder->encode(numbered(before, 1, {}, w, h), sharpen, (i + 1) * 16'667);
            ASSERT_TRUE(out);
            if (out->sharp) break;
        }
        const auto out = encoder->encode(numbered(after, 2, {c.change}, w, h), {}, 10 * 16'667);
        ASSERT_TRUE(out);
        EXPECT_EQ(raw(*out), c.byItself);
        if (c.byItself) {
            EXPECT_TRUE(out->sharp) << "nothing left to sharpen";
        }
    }
}

} // namespace rawblocks
