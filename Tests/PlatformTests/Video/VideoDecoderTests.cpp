#include "Platform/Video/VideoDecoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace quorvane;
using namespace quorvane::platform;

namespace {

// Four coloured quarters: red, green, blue, white.
Bytes quarters(int w, int h, int shift = 0) {
    Bytes out(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int q = ((x + shift) % w < w / 2 ? 0 : 1) + (y < h / 2 ? 0 : 2);
            static const std::uint8_t colours[4][3] = {
                {0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
            std::uint8_t* p = &out[(std::size_t(y) * w + x) * 4];
            p[0] = colours[q][0];
            p[1] = colours[q][1];
            p[2] = colours[q][2];
            p[3] = 255;
        }
    return out;
}

struct Case {
    VideoStream stream;
    bool chroma444;
    bool rgbFor444;
    VideoFrame::Layout layout;
};

} // namespace

class VideoDecoderTest : public ::testing::TestWithParam<Case> {};

TEST_P(VideoDecoderTest, DecodesEveryPictureAtOnceWithItsColours) {
    const Case c = GetParam();
    const int w = 64, h = 48;
    auto encoded = encodeTestPictures(c.stream, w, h, {quarters(w, h), quarters(w, h, 8), quarters(w, h, 16)},
                                      c.chroma444);
    if (!encoded) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    ASSERT_EQ(encoded->size(), 3u);
    auto decoder = VideoDecoder::make(c.stream, encoded->front().parameterSets,
                                      {.allowHardware = false, .rgbFor444 = c.rgbFor444, .threads = 1});
    ASSERT_TRUE(decoder);
    FrameConverter converter;
    for (std::size_t i = 0; i < encoded->size(); ++i) {
        auto frame = decoder->decode((*encoded)[i].units);
        ASSERT_TRUE(frame) << "picture " << i;
        EXPECT_EQ(frame->layout, c.layout);
        EXPECT_EQ(frame->width, w);
        EXPECT_EQ(frame->height, h);
        if (i != 0) continue;
        Bytes bgra(std::size_t(w) * h * 4);
        ASSERT_TRUE(converter.toBGRA(*frame, bgra.data(), w * 4, w, h));
        // The centre of the bottom-left quarter is blue, of the top-right green.
        const std::uint8_t* blue = &bgra[(std::size_t(h * 3 / 4) * w + w / 4) * 4];
        EXPECT_NEAR(blue[0], 255, 24);
        EXPECT_NEAR(blue[2], 0, 24);
        const std::uint8_t* green = &bgra[(std::size_t(h / 4) * w + w * 3 / 4) * 4];
        EXPECT_NEAR(green[1], 255, 24);
        EXPECT_NEAR(green[0], 0, 24);
    }
}

// Widths that are not a multiple of 16 (a 1800-pixel viewport is one) stay inside the caller's buffer.
TEST_P(VideoDecoderTest, ConvertsOddWidthsWithinTheGivenBuffer) {
    const Case c = GetParam();
    for (const int w : {40, 104}) {
        const int h = 32;
        auto encoded = encodeTestPictures(c.stream, w, h, {quarters(w, h)}, c.chroma444);
        if (!encoded) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
        auto decoder = VideoDecoder::make(c.stream, encoded->front().parameterSets,
                                          {.allowHardware = false, .rgbFor444 = c.rgbFor444, .threads = 1});
        ASSERT_TRUE(decoder);
        auto frame = decoder->decode(encoded->front().units);
        ASSERT_TRUE(frame);
        const std::size_t size = std::size_t(w) * h * 4;
        Bytes bgra(size + 64, 0xA5);
        FrameConverter converter;
        ASSERT_TRUE(converter.toBGRA(*frame, bgra.data(), w * 4, w, h));
        EXPECT_TRUE(
            std::all_of(bgra.begin() + std::ptrdiff_t(size), bgra.end(), [](auto b) { return b == 0xA5; }))
            << "width " << w;
        // The last pixel of the last row is white, the bottom-right quarter's colour.
        EXPECT_NEAR(bgra[size - 4], 255, 24) << "width " << w;
        EXPECT_NEAR(bgra[size - 2], 255, 24) << "width " << w;
    }
}

// Large pictures are converted by several threads, each taking a band of rows: every row comes out whole,
// at the picture's own size and scaled down to a width that is not a multiple of 16.
TEST(FrameConverter, EveryRowOfALargePictureComesOutWithItsColours) {
    const int w = 1280, h = 720;
    auto encoded = encodeTestPictures(VideoStream::h264, w, h, {quarters(w, h)});
    if (!encoded) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    auto decoder =
        VideoDecoder::make(VideoStream::h264, encoded->front().parameterSets, {.allowHardware = false});
    ASSERT_TRUE(decoder);
    auto frame = decoder->decode(encoded->front().units);
    ASSERT_TRUE(frame);
    FrameConverter converter;
    for (const auto& [ow, oh] : {std::pair{1280, 720}, std::pair{1000, 562}, std::pair{1280, 720}}) {
        const std::size_t size = std::size_t(ow) * oh * 4;
        Bytes bgra(size + 64, 0xA5);
        ASSERT_TRUE(converter.toBGRA(*frame, bgra.data(), ow * 4, ow, oh));
        EXPECT_TRUE(
            std::all_of(bgra.begin() + std::ptrdiff_t(size), bgra.end(), [](auto b) { return b == 0xA5; }));
        int wrong = 0;
        for (int y = 0; y < oh; ++y) {
            if (std::abs(y - oh / 2) < 6) continue;
            const bool top = y < oh / 2;
            const std::uint8_t* left = &bgra[(std::size_t(y) * ow + ow / 4) * 4];
            const std::uint8_t* right = &bgra[(std::size_t(y) * ow + ow * 3 / 4) * 4];
            // Top: red, then green; bottom: blue, then white (bytes in B, G, R order).
            const int wantLeft[3] = {top ? 0 : 255, 0, top ? 255 : 0};
            const int wantRight[3] = {top ? 0 : 255, 255, top ? 0 : 255};
            for (int i = 0; i < 3; ++i)
                if (std::abs(left[i] - wantLeft[i]) > 24 || std::abs(right[i] - wantRight[i]) > 24) {
                    ++wrong;
                    break;
                }
        }
        EXPECT_EQ(wrong, 0) << ow << "x" << oh;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, VideoDecoderTest,
                         ::testing::Values(Case{VideoStream::h264, false, false, VideoFrame::Layout::yuv420},
                                           Case{VideoStream::hevc, false, false, VideoFrame::Layout::yuv420},
                                           Case{VideoStream::hevc, true, false, VideoFrame::Layout::yuv444},
                                           Case{VideoStream::hevc, true, true, VideoFrame::Layout::bgra}));

// A 4:4:4 stream decoded to RGB (the viewer's way round a display layer that refuses 4:4:4) has the colours
// its planes have through the viewer's own rows, to the level: the same matrix and range.
TEST(VideoDecoder, FourFourFourToRGBHasTheColoursOfItsPlanes) {
    const int w = 64, h = 48;
    Bytes colours(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < colours.size(); ++i)
        colours[i] = i % 4 == 3 ? 255 : std::uint8_t((i / 4 % w) * 4 + (i % 4) * 60 + (i / 4 / w) * 3);
    auto encoded = encodeTestPictures(VideoStream::hevc, w, h, {colours}, true);
    if (!encoded) FAIL() << "the HEVC encoder (libx265) did not open";
    Bytes seen[2];
    for (const bool rgb : {false, true}) {
        auto decoder = VideoDecoder::make(VideoStream::hevc, encoded->front().parameterSets,
                                          {.allowHardware = false, .rgbFor444 = rgb, .threads = 1});
        ASSERT_TRUE(decoder);
        auto frame = decoder->decode(encoded->front().units);
        ASSERT_TRUE(frame);
        seen[rgb].resize(colours.size());
        FrameConverter converter;
        ASSERT_TRUE(converter.toBGRA(*frame, seen[rgb].data(), w * 4, w, h));
    }
    EXPECT_EQ(seen[0], seen[1]);
}

TEST(VideoDecoder, MalformedLengthsAndEmptyInputGiveNoPicture) {
    const int w = 32, h = 32;
    auto encoded = encodeTestPictures(VideoStream::h264, w, h, {quarters(w, h)});
    if (!encoded) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    auto decoder =
        VideoDecoder::make(VideoStream::h264, encoded->front().parameterSets, {.allowHardware = false});
    ASSERT_TRUE(decoder);
    EXPECT_FALSE(decoder->decode({}));
    // A length that runs past the end.
    Bytes bogus{0, 0, 0xFF, 0xFF, 1, 2, 3};
    EXPECT_FALSE(decoder->decode(bogus));
    EXPECT_TRUE(decoder->decode(encoded->front().units));
}

// New parameter sets of the same stream go on through the open session, as a host's new picture size does:
// the key picture after them comes out at its new size. Sets that cannot be read are refused, and the session
// goes on with the ones it had.
TEST(VideoDecoder, NewParameterSetsGoOnThroughTheSameSession) {
    for (const auto stream : {VideoStream::h264, VideoStream::hevc}) {
        auto small = encodeTestPictures(stream, 64, 48, {quarters(64, 48), quarters(64, 48, 8)});
        auto large = encodeTestPictures(stream, 96, 64, {quarters(96, 64)});
        if (!small || !large) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
        auto decoder =
            VideoDecoder::make(stream, small->front().parameterSets, {.allowHardware = false, .threads = 1});
        ASSERT_TRUE(decoder);
        auto first = decoder->decode((*small)[0].units);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->width, 64);
        EXPECT_FALSE(decoder->carry({Bytes{0x40, 1}}));
        auto second = decoder->decode((*small)[1].units);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->width, 64);
        ASSERT_TRUE(decoder->carry(large->front().parameterSets));
        auto resized = decoder->decode(large->front().units);
        ASSERT_TRUE(resized);
        EXPECT_EQ(resized->width, 96);
        EXPECT_EQ(resized->height, 64);
    }
}

// A key frame's picture follows its parameter-set section in the frame's block: the decoder reads it there,
// and keeps no hold on the block once the picture is out.
TEST(VideoDecoder, ReadsAPictureInsideItsFramesBlockAndLetsGoOfIt) {
    auto encoded = encodeTestPictures(VideoStream::h264, 64, 48, {quarters(64, 48)});
    if (!encoded) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    const Bytes& units = encoded->front().units;
    Bytes whole(10 + units.size(), 0xEE);
    std::copy(units.begin(), units.end(), whole.begin() + 10);
    const SharedBytes frame(std::move(whole));
    const SharedBytes picture = frame.from(10);
    auto decoder =
        VideoDecoder::make(VideoStream::h264, encoded->front().parameterSets, {.allowHardware = false});
    ASSERT_TRUE(decoder);
    auto decoded = decoder->decode(picture);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 64);
    EXPECT_EQ(frame.owner().use_count(), 2); // the frame and its picture
}
