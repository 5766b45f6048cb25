/*
 * Checks the small audio payload, a format byte and a flag byte followed by the encoded sound,
 * through encoding, decoding and a trip behind a media header. Decoding takes unknown formats as
 * they come and fails with the reader's error when one of the first two bytes is missing. The last
 * test covers the transit time worked out from two clocks and the limits outside which none is
 * given.
 */
#include "QuorvaneKit/Media/AudioPacket.hpp"

#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(AudioPacket, RoundTripsBehindAnAudioMediaHeader) {
    AudioPacket sent{AudioFormat::opus48kStereo20ms, true, Bytes{0xFC, 0xFF, 0xFE}};
    EXPECT_EQ(sent.encoded(), (Bytes{1, 1, 0xFC, 0xFF, 0xFE}));

    MediaHeader header(77, MediaKind::audio);
    // The highest 32-bit value shows that the field survives at full width.
    header.frameID = 0xFFFFFFFF;
    header.hostMicros = 123'456;
    const auto received = MediaHeader::parse(header.datagram(sent.encoded()));
    EXPECT_EQ(received.header, header);
    EXPECT_EQ(AudioPacket::decode(received.payload), sent);
}

TEST(AudioPacket, DecodesAnyFormatAndOnlyTheSilenceBit) {
    struct Case {
        Bytes payload;
        std::uint8_t format;
        bool afterSilence;
        Bytes data;
    };
    // 0xFE sets each bit except the lowest and reads as no silence, so the other bits are ignored.
    for (const auto& c : std::vector<Case>{
             {{0x01, 0x01}, 1, true, {}},
             {{0x01, 0x00, 0x42}, 1, false, {0x42}},
             {{0x07, 0xFE, 0x42}, 7, false, {0x42}},
             {{0x01, 0xFF}, 1, true, {}},
         }) {
        const auto p = AudioPacket::decode(c.payload);
        EXPECT_EQ(p.format, c.format);
        EXPECT_EQ(p.startsAfterSilence, c.afterSilence);
        EXPECT_EQ(p.data, c.data);
    }
}

TEST(AudioPacket, ShortPayloadsFailWithTheReadersError) {
    // With one byte the format is read first, and the flag then finds nothing left, hence the same
    // message for both.
    for (const auto& [payload, error] : std::vector<std::pair<Bytes, std::string>>{
             {{}, "truncated: wanted 1 bytes, have 0"}, {{1}, "truncated: wanted 1 bytes, have 0"}}) {
        try {
            AudioPacket::decode(payload);
            // Without this a decode that does not throw would pass unnoticed.
            ADD_FAILURE() << "decoded " << payload.size() << " bytes";
        } catch (const WireError& e) {
            EXPECT_EQ(e.description(), error);
        }
    }
}

TEST(AudioPacket, TransitIsGivenOnlyWhenTrustworthy) {
    struct Case {
        std::uint64_t local;
        std::optional<std::int64_t> offset;
        std::uint64_t host;
        std::optional<double> transit;
    };
    // Transit is local time plus offset minus host time: 1,000,000 + 5,000,000 - 5,980,000 =
    // 20,000 microseconds, or 20 ms. Both limits, -50 and 5000 ms, are themselves excluded.
    for (const auto& c : std::vector<Case>{
             {1'000'000, 0, 990'000, 10.0},
             {1'000'000, {}, 990'000, std::nullopt},
             {1'000'000, 5'000'000, 5'980'000, 20.0}, // the host's clock runs ahead
             {1'000'000, 0, 1'040'000, -40.0},
             {1'000'000, 0, 1'050'000, std::nullopt}, // -50 ms is out
             {6'000'000, 0, 1'000'000, std::nullopt}, // 5000 ms is out
             {6'000'000, 0, 1'000'001, 4999.999},
         }) {
        const auto transit = audioTransitMs(c.local, c.offset, c.host);
        // Stops the test on a mismatch, so the expected value is known to exist when it is read
        // below.
        ASSERT_EQ(transit.has_value(), c.transit.has_value()) << c.local << " " << c.host;
        if (transit) {
            EXPECT_NEAR(*transit, *c.transit, 1e-6);
        }
    }
}
