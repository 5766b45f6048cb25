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

PixelBuffer numbered(const Bytes& pixels, std::uint64_t serial, std::optional<std::pair<int, int>> rows) {
    PixelBuffer p;
    p.width = width;
    p.height = height;
    p.stride = width * 4;
    p.data = pixels.data();
    p.serial = serial;
    p.changedRows = rows;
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

// The encoder keeps its converted input: a picture numbered one after the last converts only the rows the
// capture says changed (in bands of 16), the same picture again converts nothing, and a gap in the numbers or
// no rows converts everything. What the decoder shows proves the kept rows are right.
TEST(VideoEncoder, ConvertsOnlyTheRowsThatChangedSinceThePictureBefore) {
    VideoEncoderSettings s;
    s.backend = EncoderBackend::h264X264ZeroLatency;
    s.width = width;
    s.height = height;
    std::string error;
    auto encoder = libavEncoders()->make(s, error);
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

    const Bytes grey = picture(0, 0), band = picture(20, 30), all = picture(0, height);
    EncodeOptions key;
    key.forceKeyframe = true;
    auto out = encoder->encode(numbered(grey, 10, std::nullopt), key, 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->convertedRows, height);
    EXPECT_TRUE(near(shown(*out, probes), {0x40, 0x40, 0x40}));

    out = encoder->encode(numbered(band, 11, std::pair{20, 30}), {}, 16'667);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->convertedRows, 16) << "the band of rows 16-31";
    EXPECT_TRUE(near(shown(*out, probes), {0x40, 0xff, 0x40}));

    // Sharpening the same picture again.
    out = encoder->encode(numbered(band, 11, std::pair{20, 30}), {}, 33'333);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->convertedRows, 0);
    EXPECT_TRUE(near(shown(*out, probes), {0x40, 0xff, 0x40}));

    // A picture was missed (13 after 11): its rows say nothing about what changed since.
    out = encoder->encode(numbered(all, 13, std::pair{0, 2}), {}, 50'000);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->convertedRows, height);
    EXPECT_TRUE(near(shown(*out, probes), {0xff, 0xff, 0xff}));

    // Rows at the bottom edge: the last band starts higher so it stays within the picture.
    out = encoder->encode(numbered(picture(0, 40), 14, std::pair{40, 48}), {}, 66'667);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->convertedRows, 16);
    EXPECT_TRUE(near(shown(*out, probes), {0xff, 0xff, 0x40}));

    // An unnumbered picture is converted whole.
    out = encoder->encode(numbered(grey, 0, std::pair{0, 0}), {}, 83'333);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->convertedRows, height);
    EXPECT_TRUE(near(shown(*out, probes), {0x40, 0x40, 0x40}));
}
