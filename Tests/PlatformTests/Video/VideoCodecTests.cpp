/*
 * Splits start-code streams into units, and sends small 4:4:4 HEVC pictures through encoding and
 * back through decoding. Parameter sets and picture payloads reach the decoder as separate
 * arguments, so the failure cases can withhold or damage one while the other stays good.
 */
#include "Platform/Video/VideoCodec.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::platform;

TEST(PlatformVideoCodec, AnnexBSplitting) {
    // Both start-code lengths appear; the extra zeros before 0x44's start code belong to no unit,
    // and the start code at the end opens none.
    const Bytes stream{0, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 2, 3, 0, 0, 0, 0, 1, 0x44, 0, 0, 0, 1};
    EXPECT_EQ(annexBUnits(stream), (std::vector<Bytes>{{0x40, 1}, {0x42, 2, 3}, {0x44}}));
    EXPECT_TRUE(annexBUnits(Bytes{1, 2, 3}).empty());
    EXPECT_TRUE(annexBUnits(Bytes{}).empty());
}

TEST(PlatformVideoCodec, FourFourFourRoundTrip) {
    auto pictures = encodeHEVC444(64, 48, 3, 100);
    ASSERT_TRUE(pictures);
    ASSERT_EQ(pictures->size(), 3u);
    EXPECT_TRUE(pictures->front().keyframe);
    ASSERT_EQ(pictures->front().parameterSets.size(), 3u); // VPS, SPS, PPS
    // The HEVC unit type is the six bits below the top one: 0x40 gives 32, the VPS.
    EXPECT_EQ((pictures->front().parameterSets[0][0] >> 1) & 0x3F, 32);

    std::vector<Bytes> payloads;
    for (const auto& p : *pictures)
        payloads.push_back(p.payload);
    auto images = decodeHEVC(pictures->front().parameterSets, payloads, false);
    ASSERT_TRUE(images);
    ASSERT_EQ(images->size(), 3u);
    const auto& first = images->front();
    EXPECT_EQ(first.width, 64);
    EXPECT_EQ(first.height, 48);
    EXPECT_TRUE(first.chroma444);
    ASSERT_EQ(first.planes.size(), 3u);
    // Lossy, but a flat picture comes back close to its value.
    int luma = first.planes[0][std::size_t(first.strides[0]) * 20 + 20];
    EXPECT_NEAR(luma, 101, 6);
    EXPECT_NEAR(first.planes[1][0], 128, 6);
}

TEST(PlatformVideoCodec, DecodingFailures) {
    auto pictures = encodeHEVC444(64, 48, 1);
    ASSERT_TRUE(pictures);
    const auto& p = pictures->front();
    EXPECT_FALSE(decodeHEVC(p.parameterSets, {}, false));
    EXPECT_FALSE(decodeHEVC({}, {p.payload}, false)); // no parameter sets: nothing can come out
    // The four-byte length promises 9 bytes and only one follows.
    EXPECT_FALSE(decodeHEVC(p.parameterSets, {Bytes{0, 0, 0, 9, 1}}, false));
    EXPECT_FALSE(decodeHEVC(p.parameterSets, {Bytes(40, 0xFF)}, false));
    EXPECT_FALSE(encodeHEVC444(4, 4, 1));
}
