/*
 * Builds decoder configuration records from parameter sets and checks them byte by byte. The sets
 * come from really encoding one small picture, so the expected values follow the encoders' own
 * streams. The second test damages or mixes those same sets and expects no record at all.
 */
#include "Platform/Video/DecoderConfig.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::platform;

namespace {

// Encodes a single 64x48 picture with every byte 0x80 and takes the sets that came with it; an
// empty result means the encoding failed, which callers must check before indexing.
std::vector<Bytes> setsOf(VideoStream stream, bool chroma444) {
    const int w = 64, h = 48;
    auto encoded = encodeTestPictures(stream, w, h, {Bytes(std::size_t(w) * h * 4, 0x80)}, chroma444);
    return encoded ? encoded->front().parameterSets : std::vector<Bytes>{};
}

} // namespace

// The records the decoder is opened with, from our encoders' own parameter sets: the fields libavcodec reads
// (the 4-byte length size, the units) and the sampling the stream really has.
TEST(DecoderConfig, RecordsOfRealStreamsSayWhatTheStreamIs) {
    const auto h264 = setsOf(VideoStream::h264, false);
    const auto hevc = setsOf(VideoStream::hevc, false);
    const auto hevc444 = setsOf(VideoStream::hevc, true);
    if (h264.empty() || hevc.empty() || hevc444.empty())
        FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";

    const auto avc = decoderConfig(VideoStream::h264, h264);
    ASSERT_TRUE(avc);
    const Bytes& sps = h264[0];
    // The low five bits of an H.264 unit's first byte are its type, 7 for an SPS.
    ASSERT_EQ(sps[0] & 0x1F, 7);
    EXPECT_EQ((*avc)[0], 1);
    // Profile, compatibility flags and level are the three bytes after the SPS's unit header,
    // repeated in the record.
    EXPECT_EQ(Bytes(avc->begin() + 1, avc->begin() + 4), Bytes(sps.begin() + 1, sps.begin() + 4));
    EXPECT_EQ((*avc)[4] & 3, 3);    // lengths of 4 bytes
    EXPECT_EQ((*avc)[5] & 0x1F, 1); // one SPS
    // The SPS length is 16 bits, big-endian, in bytes 6 and 7; the SPS starts at 8, so the PPS
    // count follows at 8 + spsLength.
    const std::size_t spsLength = (std::size_t((*avc)[6]) << 8) | (*avc)[7];
    EXPECT_EQ(Bytes(avc->begin() + 8, avc->begin() + 8 + std::ptrdiff_t(spsLength)), sps);
    EXPECT_EQ((*avc)[8 + spsLength], 1); // one PPS

    // Chroma format 1 is 4:2:0 and 3 is 4:4:4.
    for (const auto& [sets, chroma] : {std::pair{hevc, 1}, std::pair{hevc444, 3}}) {
        const auto hvc = decoderConfig(VideoStream::hevc, sets);
        ASSERT_TRUE(hvc);
        // Byte 23, the first array's header, is read below.
        ASSERT_GT(hvc->size(), 23u);
        EXPECT_EQ((*hvc)[0], 1);
        EXPECT_EQ((*hvc)[16] & 3, chroma) << "chroma format";
        EXPECT_EQ((*hvc)[17] & 7, 0) << "8-bit luma";
        EXPECT_EQ((*hvc)[21] & 3, 3) << "lengths of 4 bytes";
        EXPECT_EQ((*hvc)[22], 3) << "arrays of VPS, SPS and PPS";
        // Unit type 32 is the VPS, so that array comes first.
        EXPECT_EQ((*hvc)[23] & 0x3F, 32);
    }
    // Range Extensions says so in the general profile the record carries.
    EXPECT_EQ((*decoderConfig(VideoStream::hevc, hevc444))[1] & 0x1F, 4);
    EXPECT_EQ((*decoderConfig(VideoStream::hevc, hevc))[1] & 0x1F, 1);
}

TEST(DecoderConfig, SetsThatCannotBeReadGiveNoRecord) {
    const auto h264 = setsOf(VideoStream::h264, false);
    const auto hevc = setsOf(VideoStream::hevc, false);
    if (h264.empty() || hevc.empty()) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    struct Case {
        const char* name;
        VideoStream stream;
        std::vector<Bytes> sets;
    };
    // Each entry breaks one thing. 0x67 still has type 7, but that SPS ends before its level byte;
    // 70000 bytes exceed the 65535 a 16-bit unit length can hold.
    const Case cases[] = {
        {"nothing", VideoStream::h264, {}},
        {"H.264 without an SPS", VideoStream::h264, {h264[1]}},
        {"H.264 SPS cut short", VideoStream::h264, {Bytes{0x67, 100, 0}, h264[1]}},
        {"H.264 sets read as HEVC", VideoStream::hevc, h264},
        {"HEVC without an SPS", VideoStream::hevc, {hevc[0], hevc[2]}},
        {"HEVC SPS cut inside its sampling",
         VideoStream::hevc,
         {hevc[0], Bytes(hevc[1].begin(), hevc[1].begin() + 16), hevc[2]}},
        {"a unit too long for a record", VideoStream::hevc, {hevc[0], hevc[1], Bytes(70000, 0x44)}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decoderConfig(c.stream, c.sets)) << c.name;
}
