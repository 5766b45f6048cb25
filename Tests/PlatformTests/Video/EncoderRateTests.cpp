#include "Platform/Video/EncoderRate.hpp"
#include "Platform/Video/VideoEncoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using namespace quorvane;
using namespace quorvane::platform;

namespace encoderratetests {

constexpr int width = 640, height = 360, fps = 30;

// A page of text as a terminal draws it (a few dozen glyphs in lines 14 pixels apart, dark on light), four
// screens long, to scroll through.
Bytes page() {
    Bytes out(std::size_t(width) * height * 4 * 4, 0xe8);
    std::uint32_t seed = 11;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::uint8_t glyphs[48][8];
    for (auto& glyph : glyphs)
        for (auto& row : glyph)
            row = std::uint8_t(next() & 0x1f);
    for (int line = 0; line * 14 + 12 < height * 4; ++line) {
        const int length = int(next() % 90);
        for (int c = 0; c < length && c * 7 + 7 < width; ++c) {
            const auto& glyph = glyphs[next() % 48];
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 5; ++x)
                    if (glyph[y] >> x & 1)
                        std::fill_n(out.begin() +
                                        ((std::ptrdiff_t(line) * 14 + 3 + y) * width + c * 7 + 1 + x) * 4,
                                    3, std::uint8_t(0x20));
        }
    }
    return out;
}

struct Case {
    EncoderBackend backend;
    std::int64_t bitrate;
    // Whether the encoder keeps to a new rate at once (libx265 does not: the host's send stage paces its
    // pictures to the rate).
    bool keepsToANewRate;
    const char* name;
};

} // namespace encoderratetests

class EncoderRateTest : public ::testing::TestWithParam<encoderratetests::Case> {};

// A terminal scrolling four rows a picture, encoded at the frame rate for three seconds at one rate and then
// three at half of it, taken on the fly (where the encoder keeps to a new rate): after the key frame's
// second, the pictures of every second (every run of a frame rate's pictures, counted by the pictures, not by
// a clock) come to at most 1.1 times the rate in force, and use a third of it or more; no second key frame
// comes. The key frame of a page of text does not fit a picture's share of a slow rate, and the rate control
// makes up for it within the next second.
TEST_P(EncoderRateTest, KeepsEverySecondOfAScrollWithinTheRate) {
    using namespace encoderratetests;
    const Case c = GetParam();
    VideoEncoderSettings s;
    s.backend = c.backend;
    s.width = width;
    s.height = height;
    s.fps = fps;
    s.bitrate = c.bitrate;
    s.lowLatency = true;
    std::string error;
    auto encoder = systemEncoders()->make(s, error);
    ASSERT_TRUE(encoder) << c.name << " is part of the build: " << error;
    const Bytes scroll = page();
    constexpr int perRate = 3 * fps;
    std::vector<std::int64_t> bits;
    for (int i = 0; i < 2 * perRate; ++i) {
        if (i == perRate) {
            ASSERT_TRUE(encoder->setBitrate(c.bitrate / 2)) << c.name << ": taken on the fly";
        }
        PixelBuffer p;
        p.width = width;
        p.height = height;
        p.stride = width * 4;
        p.data = scroll.data() + std::ptrdiff_t(i % (3 * height / 4)) * 4 * width * 4;
        p.serial = std::uint64_t(i + 1);
        p.changedSince = p.serial - 1;
        EncodeOptions options;
        options.forceKeyframe = i == 0;
        const auto out = encoder->encode(p, options, std::int64_t(i) * 1'000'000 / fps);
        ASSERT_TRUE(out) << c.name << " picture " << i;
        EXPECT_EQ(out->keyframe, i == 0) << c.name << " picture " << i;
        std::int64_t bytes = 0;
        for (const auto unit : out->units)
            bytes += std::int64_t(unit.size()) + 4;
        bits.push_back(bytes * 8);
    }
    // Every second from the end of the first at each rate on.
    for (int rate = 0; rate < (c.keepsToANewRate ? 2 : 1); ++rate) {
        const std::int64_t allowed = rate == 0 ? c.bitrate : c.bitrate / 2;
        for (int start = rate * perRate + fps; start + fps <= (rate + 1) * perRate; ++start) {
            const auto second =
                std::accumulate(bits.begin() + start, bits.begin() + start + fps, std::int64_t(0));
            EXPECT_LE(second * 10, allowed * 11) << c.name << ": the second from picture " << start;
            EXPECT_GE(second * 3, allowed) << c.name << ": the second from picture " << start;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, EncoderRateTest,
    ::testing::Values(
        encoderratetests::Case{EncoderBackend::h264X264ZeroLatency, 2'000'000, true, "H.264 at 2 Mbit/s"},
        encoderratetests::Case{EncoderBackend::h264X264ZeroLatency, 600'000, true, "H.264 at 0.6 Mbit/s"},
        encoderratetests::Case{EncoderBackend::h264X264, 1'000'000, true, "H.264 software at 1 Mbit/s"},
        encoderratetests::Case{EncoderBackend::hevcX265, 2'000'000, false, "HEVC at 2 Mbit/s"},
        encoderratetests::Case{EncoderBackend::hevcX265, 600'000, false, "HEVC at 0.6 Mbit/s"}));
