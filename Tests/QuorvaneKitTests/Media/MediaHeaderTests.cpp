/*
 * Pins down the 40-byte media header: what a new one holds, how datagram() lays it out and what
 * parse() refuses. Headers are built as values, turned into bytes and read back, while
 * restampFirstFragment() and renumber() patch finished bytes in place. The patching tests
 * therefore compare the bytes around the patch as well, so that a write at a wrong offset shows.
 * Sender and receiver must agree on these offsets, so changing an expected byte here means
 * changing the wire format.
 */
#include "QuorvaneKit/Media/MediaHeader.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

namespace {

// Returns the error text so that refused and accepted datagrams fit the same comparison. An
// exception of another type passes through and fails the test.
std::string parseError(const Bytes& bytes) {
    try {
        MediaHeader::parse(bytes);
    } catch (const WireError& e) {
        return e.description();
    }
    return "no error";
}

// The bytes within each multi-byte field differ, so a wrong byte order or a misplaced field shows.
// Index 0x1112 is below count 0x2122, as parse() requires.
MediaHeader sample() {
    MediaHeader h(0x0102030405060708ull, MediaKind::parity);
    h.flags = VideoFlags(0xFF);
    h.fragmentIndex = 0x1112;
    h.fragmentCount = 0x2122;
    h.parity = 0x3132;
    h.datagramSeq = 0x41424344;
    h.frameID = 0x51525354;
    h.frameBytes = 0x61626364;
    h.hostMicros = 0x7172737475767778ull;
    h.hostProcessingMicros = 0x81828384;
    return h;
}

} // namespace

TEST(MediaHeader, NeutralFieldsAndSizes) {
    MediaHeader h(7, MediaKind::idle);
    EXPECT_EQ(h.token, 7u);
    EXPECT_EQ(h.kind, MediaKind::idle);
    EXPECT_TRUE(h.flags.isEmpty());
    EXPECT_EQ(h.fragmentIndex, 0);
    // One rather than zero, because parse() refuses a count of 0; a new header is valid as it
    // stands.
    EXPECT_EQ(h.fragmentCount, 1);
    EXPECT_EQ(h.parity, 0);
    // The OR is 0 just when all four fields are 0.
    EXPECT_EQ(h.datagramSeq | h.frameID | h.frameBytes | h.hostProcessingMicros, 0u);
    EXPECT_EQ(h.hostMicros, 0u);
    EXPECT_EQ(MediaHeader::maxPayload, 1136u);
    // 40 + 1136 leaves 24 of the 1200 bytes for the packet overhead.
    EXPECT_EQ(MediaHeader::size + MediaHeader::maxPayload + Secure::packetOverhead, 1200u);
}

TEST(MediaHeader, WritesEveryFieldBigEndianAtItsOffset) {
    Bytes d = sample().datagram(Bytes{0xEE});
    // Token at 0, kind at 8, flags at 9; index, count and parity at 10, 12 and 14; datagramSeq at
    // 16, frameID at 20, frameBytes at 24, hostMicros at 28, hostProcessingMicros at 36, payload
    // from 40. The 7 after the token is the raw value of MediaKind::parity.
    const Bytes expected{1,    2,    3,    4,    5,    6,    7,    8,    7,    0xFF, 0x11, 0x12, 0x21, 0x22,
                         0x31, 0x32, 0x41, 0x42, 0x43, 0x44, 0x51, 0x52, 0x53, 0x54, 0x61, 0x62, 0x63, 0x64,
                         0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x81, 0x82, 0x83, 0x84, 0xEE};
    EXPECT_EQ(d, expected);
}

TEST(MediaHeader, RoundTripsAndKeepsUnknownFlagBits) {
    MediaHeader h = sample();
    h.fragmentIndex = 3;
    h.fragmentCount = 4;
    // 1160 + 40 = 1200. This is more than maxPayload, so parse() limits the whole datagram and not
    // the payload.
    Bytes payload(1160, 0x5A); // the largest datagram a 1200-byte limit lets through
    auto parsed = MediaHeader::parse(h.datagram(payload));
    EXPECT_EQ(parsed.header, h);
    EXPECT_EQ(parsed.header.flags.rawValue, 0xFF);
    EXPECT_EQ(parsed.payload.size(), 1160u);

    auto bare = MediaHeader::parse(MediaHeader(1, MediaKind::punch).datagram({}));
    EXPECT_EQ(bare.header, MediaHeader(1, MediaKind::punch));
    EXPECT_TRUE(bare.payload.empty());
}

TEST(MediaHeader, RefusesMalformedDatagrams) {
    auto valid = [] { return MediaHeader(1, MediaKind::video).datagram({}); };
    auto withByte = [&](std::size_t at, std::uint8_t v) {
        Bytes d = valid();
        d[at] = v;
        return d;
    };
    // datagram() writes these counts unchecked; the refusal comes from parse().
    auto withCounts = [&](std::uint16_t index, std::uint16_t count) {
        MediaHeader h(1, MediaKind::audio);
        h.fragmentIndex = index;
        h.fragmentCount = count;
        return h.datagram({});
    };
    struct Case {
        Bytes bytes;
        std::string error;
    };
    // Size is checked before kind: the datagrams of 39 and 1201 zero bytes also have kind 0, yet
    // their size is what gets reported.
    const Case cases[] = {
        {Bytes{}, "datagram size 0"},
        {Bytes(39, 0), "datagram size 39"},
        {Bytes(1201, 0), "datagram size 1201"},
        {withByte(8, 0), "unknown media kind"},
        {withByte(8, 8), "unknown media kind"},
        {withByte(8, 0xFF), "unknown media kind"},
        {withCounts(0, 0), "bad fragment numbers"},
        {withCounts(5, 5), "bad fragment numbers"},
        {withCounts(6, 5), "bad fragment numbers"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseError(c.bytes), c.error) << c.bytes.size();
    // The last valid index is one below the count.
    EXPECT_EQ(parseError(withCounts(4, 5)), "no error");
}

TEST(MediaHeader, KindsByRawValue) {
    EXPECT_FALSE(mediaKind(0));
    EXPECT_FALSE(mediaKind(8));
    EXPECT_EQ(mediaKind(1), MediaKind::video);
    EXPECT_EQ(mediaKind(7), MediaKind::parity);
}

TEST(MediaHeader, RestampsOnlyFragmentZeroOfVideo) {
    auto make = [](MediaKind kind, std::uint16_t index, std::uint64_t hostMicros) {
        MediaHeader h(9, kind);
        h.fragmentIndex = index;
        // Makes index 256 a valid fragment. Its low byte is 0, so a check of that byte alone would
        // mistake it for the first.
        h.fragmentCount = 300;
        h.hostMicros = hostMicros;
        // Not zero, so that an unwanted restamp shows even when it would write an elapsed time of
        // 0.
        h.hostProcessingMicros = 77;
        return h.datagram(Bytes{1, 2, 3});
    };
    const std::uint64_t t0 = 1'000'000;
    // Left alone: other kinds, other fragments, too short, clock earlier than capture.
    const Bytes untouched[] = {make(MediaKind::parity, 0, t0), make(MediaKind::video, 1, t0),
                               make(MediaKind::video, 256, t0), make(MediaKind::video, 0, t0 + 1),
                               Bytes(39, 0)};
    for (Bytes d : untouched) {
        Bytes before = d;
        MediaHeader::restampFirstFragment(d, t0);
        EXPECT_EQ(d, before);
    }

    Bytes d = make(MediaKind::video, 0, t0);
    Bytes before = d;
    // The time since hostMicros replaces the 77 in bytes 36 to 39; it is not added to it.
    MediaHeader::restampFirstFragment(d, t0 + 0x01020304);
    EXPECT_EQ(MediaHeader::parse(d).header.hostProcessingMicros, 0x01020304u);
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 36, before.begin()));
    EXPECT_TRUE(std::equal(d.begin() + 40, d.end(), before.begin() + 40));

    // 2^32 microseconds do not fit the field, so the value stops at its maximum; plain truncation
    // would give 0.
    MediaHeader::restampFirstFragment(d, t0 + (1ull << 32));
    EXPECT_EQ(MediaHeader::parse(d).header.hostProcessingMicros, 0xFFFFFFFFu);
}

TEST(MediaHeader, RenumberChangesOnlyTheSequenceBytes) {
    Bytes d = MediaHeader(9, MediaKind::video).datagram(Bytes{1, 2, 3});
    Bytes before = d;
    MediaHeader::renumber(d, 0xA1B2C3D4);
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (i >= 16 && i < 20) continue;
        EXPECT_EQ(d[i], before[i]) << i;
    }
    EXPECT_EQ((Bytes{d[16], d[17], d[18], d[19]}), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));

    // One byte short of a header, so it stays untouched although it does have bytes 16 to 19.
    Bytes shortOne(39, 0);
    MediaHeader::renumber(shortOne, 5);
    EXPECT_EQ(shortOne, Bytes(39, 0));
}
