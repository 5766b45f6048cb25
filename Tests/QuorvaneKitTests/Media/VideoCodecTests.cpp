/*
 * Checks the rules by which two ends agree on a video codec and keep its stream usable, with no
 * real encoder or decoder involved. Capability bits and a host's ordered codec list lead to a
 * choice or a worded refusal, and the first bytes of parameter sets tell the codec and the 4:4:4
 * profile. Picture sizes are fitted to H.264 limits, and acknowledged reference tokens are tracked
 * differently for each codec.
 */
#include "QuorvaneKit/Media/VideoCodec.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::videocodec;

TEST(VideoCodec, NamesBitsAndParsing) {
    VideoCodec c{};
    EXPECT_TRUE(parse("h264", c));
    EXPECT_EQ(c, VideoCodec::h264);
    EXPECT_FALSE(parse("HEVC", c));
    EXPECT_EQ(toString(VideoCodec::hevc), "hevc");
    EXPECT_EQ(displayName(VideoCodec::h264), "H.264");
    // 0x205 is bits 0, 2 and 9, while H.264 with the same two flags gives 0x6, bits 1 and 2. Bit 9
    // therefore goes with HEVC alone, and bits 0 and 1 name the codec.
    EXPECT_EQ(pictureCapabilities(VideoCodec::hevc, true, true).rawValue, 0x205u);
    EXPECT_EQ(pictureCapabilities(VideoCodec::h264, true, true).rawValue, 0x6u);
    EXPECT_EQ(pictureCapabilities(VideoCodec::hevc, false, false).rawValue, 0x1u);
}

TEST(VideoCodec, CodecOfParameterSets) {
    struct Case {
        std::vector<Bytes> units;
        std::optional<VideoCodec> codec;
    };
    // HEVC keeps its unit type in bits 1 to 6, so 0x40 >> 1 = 32, a VPS; H.264 keeps it in the low
    // five, so 0x67 & 0x1F = 7, an SPS. 0xC0 would also read as 32 if its forbidden top bit were
    // masked away.
    const Case cases[] = {
        {{{0x40, 0x01}}, VideoCodec::hevc},
        {{{0x41, 0x01}}, VideoCodec::hevc}, // layer-id bit in the low bit
        {{{0x67, 0x42}}, VideoCodec::h264},
        {{{0x27}}, VideoCodec::h264},
        {{{0x42, 0x01}}, std::nullopt}, // an HEVC SPS first is not a codec's start
        {{{0xC0}}, std::nullopt},
        {{{0xE7}}, std::nullopt}, // forbidden bit set even though the low bits say SPS
        {{Bytes{}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(of(c.units), c.codec);
}

TEST(VideoCodec, ChooseAndRefusalWording) {
    const std::vector<VideoCodec> both{VideoCodec::hevc, VideoCodec::h264};
    // The client's bits filter the list and the host's order decides among what is left.
    EXPECT_EQ(choose(Capabilities(0x2), both), VideoCodec::h264);
    EXPECT_EQ(choose(Capabilities(0x3), both), VideoCodec::hevc);
    EXPECT_EQ(choose(Capabilities(0x3), {VideoCodec::h264, VideoCodec::hevc}), VideoCodec::h264);
    EXPECT_EQ(choose(Capabilities(0x0), both), std::nullopt);
    EXPECT_EQ(choose(Capabilities(0x3), {}), std::nullopt);

    struct Case {
        std::uint32_t client;
        std::vector<VideoCodec> host;
        std::string detail;
    };
    // An empty host list is reported before the client's bits matter, as 0x3 shows. The update
    // advice is for a client that has HEVC but lacks bit 1.
    const Case cases[] = {
        {0x3, {}, "Mac cannot encode video at all just now, so there is no picture to send."},
        {0x201,
         {VideoCodec::h264},
         "Mac cannot send HEVC video, the only kind this version of Quorvane can show. Update Quorvane on "
         "this "
         "device."},
        {0x2, {VideoCodec::hevc}, "Mac can send only HEVC video, which this device cannot decode."},
        {0x0, {VideoCodec::h264}, "Mac can send only H.264 video, which this device cannot decode."},
        {0x0, both, "Mac can send only HEVC or H.264 video, which this device cannot decode."},
    };
    for (const auto& c : cases) {
        auto reject = refusal(Capabilities(c.client), c.host, "Mac");
        EXPECT_EQ(reject.reason, "codec");
        EXPECT_EQ(reject.detail, c.detail);
    }
}

TEST(VideoCodec, FittingH264Pictures) {
    struct Case {
        VideoCodec codec;
        std::int64_t w, h;
        bool unchanged;
    };
    // The limits are 4096 on a side and 34560 macroblocks, which 4096 × 2160 meets exactly with
    // 256 × 135. A zero side comes back untouched, even beside 5000, and HEVC is not limited here.
    const Case cases[] = {
        {VideoCodec::h264, 3840, 2160, true}, // 240 × 135 = 32400 macroblocks
        {VideoCodec::h264, 4096, 2160, true},  {VideoCodec::h264, 5120, 2880, false},
        {VideoCodec::h264, 4100, 100, false}, // only the side is too long
        {VideoCodec::h264, 6016, 3384, false}, {VideoCodec::h264, 0, 5000, true},
        {VideoCodec::hevc, 7680, 4320, true},
    };
    for (const auto& c : cases) {
        auto size = fitted(c.codec, c.w, c.h);
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        if (c.unchanged) {
            EXPECT_EQ(size, (PictureSize{c.w, c.h}));
            continue;
        }
        EXPECT_LE(size.width, 4096);
        EXPECT_LE(size.height, 4096);
        EXPECT_EQ(size.width % 2, 0);
        EXPECT_EQ(size.height % 2, 0);
        EXPECT_LE(((size.width + 15) / 16) * ((size.height + 15) / 16), 34560);
        EXPECT_LT(size.width, c.w);
        // The aspect is kept to within the rounding to even sides.
        double aspect = double(c.w) / double(c.h);
        // Even sides move in steps of 2, which on a height near 100 shifts the ratio by about 2
        // percent.
        EXPECT_NEAR(double(size.width) / double(size.height), aspect, aspect * 0.03);
    }
    // The first scale overshoots by rounding up to whole macroblocks; one step down fits.
    EXPECT_EQ(fitted(VideoCodec::h264, 5120, 2880), (PictureSize{3946, 2218}));
}

TEST(AcknowledgedReferences, HEVCKeepsTheLastEightWithoutRepeats) {
    AcknowledgedReferences refs(VideoCodec::hevc);
    refs.encoded(true, 5); // HEVC keeps no record of what was given
    refs.acknowledge(1);
    refs.acknowledge(1);
    EXPECT_EQ(refs.tokens, (std::vector<std::int64_t>{1}));
    for (std::int64_t t = 2; t <= 9; ++t)
        refs.acknowledge(t);
    // Nine tokens went in, so the oldest, 1, has dropped out.
    EXPECT_EQ(refs.tokens, (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    refs.acknowledge(2); // not the last one, so it is taken again
    EXPECT_EQ(refs.tokens.back(), 2);
    EXPECT_TRUE(refs.given.empty());
    refs.reset();
    EXPECT_TRUE(refs.tokens.empty());
}

TEST(AcknowledgedReferences, H264AcceptsOnlyTokensGivenSinceTheKeyframe) {
    AcknowledgedReferences refs(VideoCodec::h264);
    refs.encoded(false, 1);
    refs.acknowledge(1);
    refs.encoded(true, 2); // the keyframe forgets token 1 and the acknowledgement of it
    EXPECT_TRUE(refs.tokens.empty());
    refs.encoded(false, 3);
    refs.acknowledge(1);
    refs.acknowledge(4);
    EXPECT_TRUE(refs.tokens.empty());
    refs.acknowledge(3);
    refs.acknowledge(2);
    // Tokens stand in the order they were acknowledged, not the order they were encoded, and the
    // keyframe's own token 2 counts as given.
    EXPECT_EQ(refs.tokens, (std::vector<std::int64_t>{3, 2}));
    for (std::int64_t t = 10; t < 10 + 1030; ++t)
        refs.encoded(false, t);
    EXPECT_EQ(refs.given.size(), 1024u);
    // Tokens 2 and 3 plus 10 to 1039 make 1032, so the oldest eight go: 2, 3 and 10 to 15.
    EXPECT_EQ(refs.given.front(), 16);
}

TEST(Chroma444, RangeExtensionsTest) {
    // The profile is the low five bits of the SPS's fourth byte, where 4 means range extensions:
    // 0x64 & 0x1F = 4. A three-byte SPS ends before that byte and must be turned down, not read
    // past.
    EXPECT_TRUE(Chroma444::isRangeExtensions({{0x40, 1}, {0x42, 0x01, 0x01, 0x04}}));
    EXPECT_TRUE(Chroma444::isRangeExtensions({{0x42, 0x01, 0x01, 0x64}}));  // tier and space bits ignored
    EXPECT_FALSE(Chroma444::isRangeExtensions({{0x42, 0x01, 0x01, 0x01}})); // Main
    EXPECT_FALSE(Chroma444::isRangeExtensions({{0x40, 0x01, 0x01, 0x04}})); // a VPS, not an SPS
    EXPECT_FALSE(Chroma444::isRangeExtensions({{0x42, 0x01, 0x01}}));
    Chroma444::Support s{};
    EXPECT_TRUE(Chroma444::parse("software", s));
    EXPECT_EQ(s, Chroma444::Support::software);
    EXPECT_FALSE(Chroma444::parse("maybe", s));
}
