/*
 * Checks the reports a client sends back to the host and the helpers around them. Nack and
 * Feedback are encoded, cut short or altered, and decoded again, both bare and inside a media
 * datagram. DatagramTally feeds two successive Feedback reports, whose differences give the
 * expected and lost counts. ClockOffsetEstimator and LossSimulator are exercised on their own,
 * with fixed inputs and seeds so that each run gives the same result.
 */
#include "QuorvaneKit/Media/Feedback.hpp"

#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"
#include "Support/Payloads.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// The count and the number of index bytes are independent, so a message can claim more or fewer
// indexes than it carries. A consistent one needs two bytes for each index.
Bytes nackBytes(std::uint32_t frame, std::uint16_t count, std::size_t indexBytes) {
    ByteWriter w;
    w.u32(frame);
    w.u16(count);
    for (std::size_t i = 0; i < indexBytes; ++i)
        w.u8(static_cast<std::uint8_t>(i));
    return w.take();
}

} // namespace

TEST(Nack, RoundTripsAndKeepsAtMostFiveHundredIndexes) {
    Nack empty(7, {});
    EXPECT_EQ(empty.encoded(), (Bytes{0, 0, 0, 7, 0, 0}));
    EXPECT_EQ(Nack::decode(empty.encoded()), empty);

    // Fields are big-endian: four bytes of frame, two of count, then two for each index. The
    // indexes keep the order given and are not sorted.
    Nack some(0xDEADBEEF, {3, 0xFFFF, 0});
    EXPECT_EQ(some.encoded(), (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0, 3, 0, 3, 0xFF, 0xFF, 0, 0}));
    EXPECT_EQ(Nack::decode(some.encoded()), some);

    // The values 0 to 500 are one too many. The constructor keeps the first 500, so the last one
    // left is 499 and the encoding is 6 + 2 × 500 bytes.
    std::vector<std::uint16_t> many(501);
    std::iota(many.begin(), many.end(), std::uint16_t{0});
    Nack capped(1, many);
    ASSERT_EQ(capped.missing.size(), 500u);
    EXPECT_EQ(capped.missing.back(), 499);
    EXPECT_EQ(capped.encoded().size(), 6u + 1000u);
    EXPECT_EQ(Nack::decode(capped.encoded()), capped);
}

struct NackDecodeCase {
    const char* name;
    Bytes bytes;
    std::string error; // empty when it decodes
    std::size_t indexes = 0;
};

class NackDecode : public ::testing::TestWithParam<NackDecodeCase> {};

// The limit of 500 is tested before any index is read. A count of 0xFFFF with no indexes behind it
// therefore reports a nack that is too long, not a truncated one.
TEST_P(NackDecode, ChecksTheCountBeforeUsingIt) {
    const auto& c = GetParam();
    if (c.error.empty()) {
        EXPECT_EQ(Nack::decode(c.bytes).missing.size(), c.indexes);
    } else {
        EXPECT_EQ(errorOf([&] { Nack::decode(c.bytes); }), c.error);
    }
}

// The truncation texts tell which read failed. With a count of 2 and three index bytes, the first
// index takes two and the second finds one. Five bytes in all leave one for the count. Bytes after
// the last counted index are ignored.
INSTANTIATE_TEST_SUITE_P(
    Limits, NackDecode,
    ::testing::Values(
        NackDecodeCase{"FiveHundredIndexes", nackBytes(1, 500, 1000), "", 500},
        NackDecodeCase{"FiveHundredAndOne", nackBytes(1, 501, 1002), "nack too long"},
        NackDecodeCase{"HugeCountWithoutIndexes", nackBytes(1, 0xFFFF, 0), "nack too long"},
        NackDecodeCase{"StopsInsideAnIndex", nackBytes(1, 2, 3), "truncated: wanted 2 bytes, have 1"},
        NackDecodeCase{"MissingIndexes", nackBytes(1, 3, 0), "truncated: wanted 2 bytes, have 0"},
        NackDecodeCase{"NoCount", Bytes{0, 0, 0, 1, 0}, "truncated: wanted 2 bytes, have 1"},
        NackDecodeCase{"Empty", Bytes{}, "truncated: wanted 4 bytes, have 0"},
        NackDecodeCase{"TrailingBytesIgnored", nackBytes(1, 1, 5), "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Feedback, DefaultEncodesAsNoFrameAndZeros) {
    // An absent delay is written as a zero mark followed by four zero bytes, so the encoded size
    // stays 26 whether or not there is one.
    EXPECT_EQ(Feedback().encoded(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Feedback, EveryFieldRoundTripsAtItsOffset) {
    // Each byte of the numeric fields is distinct, so a swapped field or a wrong byte order shows
    // up. Both flags share byte 4, giving 3. Byte 17 marks the delay as present, and -5 follows in
    // two's complement as FF FF FF FB.
    Feedback f{0x01020304, true, true, 0x05060708, 0x090A0B0C, 0x0D0E0F10, -5, 0x11121314};
    const auto bytes = f.encoded();
    ASSERT_EQ(bytes.size(), Feedback::size);
    EXPECT_EQ(bytes[4], 3);
    EXPECT_EQ(bytes[17], 1);
    EXPECT_EQ(Bytes(bytes.begin() + 18, bytes.begin() + 22), (Bytes{0xFF, 0xFF, 0xFF, 0xFB}));
    EXPECT_EQ(bytes[25], 0x14);
    EXPECT_EQ(Feedback::decode(bytes), f);
}

struct FeedbackDecodeCase {
    const char* name;
    std::size_t length;
    std::string error;
    // Empty when the report carries no delay, which is different from a delay of zero.
    std::optional<std::int32_t> delay;
    std::uint32_t repaired = 0;
};

class FeedbackDecode : public ::testing::TestWithParam<FeedbackDecodeCase> {};

TEST_P(FeedbackDecode, AcceptsTheOlderShortForm) {
    const auto& c = GetParam();
    Feedback full{9, false, false, 1, 2, 3, 1234, 77};
    auto bytes = full.encoded();
    // Either cuts the report or extends it. The filler 0xAA would show up in a field if decode
    // read beyond the 26 bytes it knows.
    bytes.resize(c.length, 0xAA);
    if (!c.error.empty()) {
        EXPECT_EQ(errorOf([&] { Feedback::decode(bytes); }), c.error);
        return;
    }
    const auto f = Feedback::decode(bytes);
    EXPECT_EQ(f.highestDatagramSeq, 3u);
    EXPECT_EQ(f.delayMicros, c.delay);
    EXPECT_EQ(f.repairedFragments, c.repaired);
}

// The first 17 bytes are required; at 16 the last of their four-byte fields has only three left.
// The nine bytes after them count only as a whole: at 25 the delay is complete, yet it is dropped
// together with the cut repair count.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FeedbackDecode,
    ::testing::Values(FeedbackDecodeCase{"Sixteen", 16, "truncated: wanted 4 bytes, have 3", std::nullopt, 0},
                      FeedbackDecodeCase{"Empty", 0, "truncated: wanted 4 bytes, have 0", std::nullopt, 0},
                      FeedbackDecodeCase{"Seventeen", 17, "", std::nullopt, 0},
                      FeedbackDecodeCase{"TwentyFive", 25, "", std::nullopt, 0},
                      FeedbackDecodeCase{"TwentySix", 26, "", 1234, 77},
                      FeedbackDecodeCase{"TrailingBytesIgnored", 40, "", 1234, 77}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Feedback, ReaderIgnoresUnknownFlagBitsAndTakesAnyNonzeroDelayMark) {
    auto bytes = Feedback{}.encoded();
    bytes[4] = 0xFD; // needsRecovery, not needsKeyframe, junk above
    // The four delay bytes are still zero, so this must decode as a present delay of 0 and not as
    // an empty optional.
    bytes[17] = 0x80;
    const auto f = Feedback::decode(bytes);
    EXPECT_TRUE(f.needsRecovery);
    EXPECT_FALSE(f.needsKeyframe);
    EXPECT_EQ(f.delayMicros, 0);
}

TEST(Feedback, TravelsInANeutralMediaDatagram) {
    Feedback sent{41, true, false, 3, 1000, 1010, 250, 4};
    const auto parsed = MediaHeader::parse(sent.datagram(0xABCDEF));
    // Only the sequence number and the kind are set. Comparing whole headers proves that every
    // other field keeps its default.
    MediaHeader neutral(0xABCDEF, MediaKind::feedback);
    EXPECT_EQ(parsed.header, neutral);
    EXPECT_EQ(Feedback::decode(parsed.payload), sent);

    Nack nack(41, {2, 5});
    const auto nackParsed = MediaHeader::parse(nack.datagram(7));
    EXPECT_EQ(nackParsed.header, MediaHeader(7, MediaKind::nack));
    EXPECT_EQ(Nack::decode(nackParsed.payload), nack);
}

// The client counts what arrives, the host turns two successive reports into a second's expected and lost
// datagrams. Sequence numbers run across the 32-bit wrap.
TEST(Feedback, LossAccountingKeepsWorkingAcrossTheWrap) {
    DatagramTally client;
    Feedback earlier;
    // 256 below the wrap, so sequence number 0 is reached at i == 256, inside the second report.
    const std::uint32_t first = 0xFFFFFF00;
    // First report: 0x100 - 16 datagrams sent up to just before the wrap, every sixteenth lost.
    for (std::uint32_t i = 0; i < 0xF0; ++i)
        if (i % 16 != 5) client.count(first + i);
    // The 15 datagrams lost so far are already missing from this count. Only differences between
    // reports are used, so they do not reappear in the second one.
    earlier.datagramsReceived = client.received();
    earlier.highestDatagramSeq = client.highest();

    // Second report: 200 more, crossing zero, ten lost.
    for (std::uint32_t i = 0xF0; i < 0xF0 + 200; ++i)
        if (i % 20 != 0) client.count(first + i);
    Feedback later;
    later.datagramsReceived = client.received();
    later.highestDatagramSeq = client.highest();
    // The last datagram has i == 439, and 439 - 256 is 183. Since 439 % 20 is 19, it is not one of
    // those dropped, so the highest number really is the last one sent.
    EXPECT_EQ(later.highestDatagramSeq, first + 0xF0 + 199);
    EXPECT_LT(later.highestDatagramSeq, 0x100u) << "the highest number follows the wrap";

    const auto counts = later.countsSince(earlier);
    EXPECT_EQ(counts.expected, 200);
    EXPECT_EQ(counts.lost, 10);
}

TEST(Feedback, CountsBetweenReports) {
    // Expected is the growth of the highest number and lost is that growth minus the growth in
    // received, both modulo 2^32. From 0xFFFFFFF0 to 0x10 is 0x20. When the highest goes back from
    // 200 to 150, expected stops at 0, but lost still uses the -50.
    struct Case {
        std::uint32_t highestBefore, receivedBefore, highestAfter, receivedAfter;
        std::int64_t expected, lost;
    };
    for (const auto& c : std::vector<Case>{
             {100, 101, 200, 201, 100, 0},                  // all arrived
             {100, 101, 200, 191, 100, 10},                 // ten lost
             {100, 91, 200, 191, 100, 0},                   // old loss is not counted again
             {200, 191, 200, 195, 0, -4},                   // late arrivals: negative loss
             {200, 201, 150, 201, 0, -50},                  // an out-of-order report never expects less
             {0xFFFFFFF0, 0xFFFFFFF1, 0x10, 0x11, 0x20, 0}, // both counters wrap together
             {0xFFFFFFF0, 0xFFFFFFF1, 0x10, 0x0D, 0x20, 4},
         }) {
        Feedback before, after;
        before.highestDatagramSeq = c.highestBefore;
        before.datagramsReceived = c.receivedBefore;
        after.highestDatagramSeq = c.highestAfter;
        after.datagramsReceived = c.receivedAfter;
        const auto counts = after.countsSince(before);
        EXPECT_EQ(counts.expected, c.expected) << c.highestBefore << " -> " << c.highestAfter;
        EXPECT_EQ(counts.lost, c.lost) << c.highestBefore << " -> " << c.highestAfter;
    }
}

TEST(ClockOffsetEstimator, TrustsTheShortestRoundTrip) {
    ClockOffsetEstimator estimator;
    EXPECT_FALSE(estimator.offsetMicros());
    EXPECT_FALSE(estimator.latestRTTMicros());
    EXPECT_FALSE(estimator.bestRTTMicros());

    // The arguments are the client's send time, the host's time and the client's receive time. The
    // offset is the host's time minus the midpoint of the other two, which assumes that both
    // directions take equally long.
    estimator.add(1000, 50'000, 1900); // rtt 900, offset 50000 - 1450
    estimator.add(2000, 60'000, 2500); // rtt 500, offset 60000 - 2250
    estimator.add(3000, 70'000, 3500); // rtt 500, a tie: the first stays
    EXPECT_EQ(estimator.offsetMicros(), 60'000 - 2250);
    EXPECT_EQ(estimator.latestRTTMicros(), 500);
    EXPECT_EQ(estimator.bestRTTMicros(), 500);

    // A host clock behind the client's gives a negative offset.
    ClockOffsetEstimator behind;
    // The midpoint is 10'050, above the host's 1'000, so the subtraction must be signed.
    behind.add(10'000, 1'000, 10'100);
    EXPECT_EQ(behind.offsetMicros(), 1'000 - 10'050);
}

TEST(ClockOffsetEstimator, SkipsImpossibleSamplesAndHoldsTwenty) {
    ClockOffsetEstimator estimator;
    // The first sample arrives before it was sent; the second has a host time far out of range.
    // Neither may be stored, or it could win as the shortest round trip.
    estimator.add(5000, 1, 4999);
    estimator.add(5000, std::uint64_t{1} << 62, 5100);
    EXPECT_TRUE(estimator.samples().empty());

    // This makes 21 samples with the loop below. The oldest goes, although its round trip of 10 is
    // the best. The rest run from 101 to 120, so the best is now 101.
    estimator.add(0, 100, 10); // the best round trip, about to be pushed out
    for (std::uint64_t i = 1; i <= 20; ++i)
        estimator.add(i * 1000, i * 1000 + 7, i * 1000 + 100 + i);
    ASSERT_EQ(estimator.samples().size(), 20u);
    EXPECT_EQ(estimator.bestRTTMicros(), 101);
    EXPECT_EQ(estimator.latestRTTMicros(), 120);
}

TEST(LossSimulator, DropsTheChosenShare) {
    LossSimulator never(0, 12345);
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(never.shouldDrop());
    // At 0 percent the generator is not advanced, so its state still equals the seed.
    EXPECT_EQ(never.state(), 12345u) << "no drops, no draws";

    LossSimulator always(100, 99);
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(always.shouldDrop());

    // A seed of 0 must give the same decisions as a seed of 1.
    LossSimulator zero(50, 0), one(50, 1);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(zero.shouldDrop(), one.shouldDrop());

    LossSimulator tenth(10, 0x9E3779B97F4A7C15ull);
    int drops = 0;
    for (int i = 0; i < 100'000; ++i)
        drops += tenth.shouldDrop();
    // With independent draws the standard deviation is about 95, so 600 is a wide margin. The seed
    // is fixed, so the count does not vary between runs.
    EXPECT_NEAR(drops, 10'000, 600);
}
