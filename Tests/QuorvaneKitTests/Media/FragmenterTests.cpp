/*
 * Checks how a frame is cut into media datagrams and how parity datagrams are added to it. Both
 * steps copy a template header, fill in the fields that differ between datagrams, and advance a
 * sequence number that the caller passes by reference. Calling fragment first and parity second
 * with the same variable therefore gives one unbroken run of numbers. The datagrams are parsed
 * again with MediaHeader and compared with the frame and with FEC's own results.
 */
#include "QuorvaneKit/Media/FEC.hpp"
#include "QuorvaneKit/Media/Fragmenter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <stdexcept>

using namespace quorvane;

namespace {

MediaHeader templateHeader() {
    MediaHeader h(0xABCDEF, MediaKind::video);
    h.flags = VideoFlags{VideoFlags::keyframe, VideoFlags::recoveryPoint};
    h.frameID = 4242;
    h.hostMicros = 123456789;
    h.hostProcessingMicros = 900;
    return h;
}

// The i / 251 term breaks the 256-byte period of i * 7, and fragments start with different bytes:
// 0, 20 and 41 at offsets 0, 1136 and 2272. Swapped or repeated fragments would therefore change
// the joined frame.
Bytes frameOf(std::size_t n) {
    Bytes f(n);
    for (std::size_t i = 0; i < n; ++i)
        f[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return f;
}

} // namespace

TEST(Fragmenter, CutsFramesIntoFullFragmentsAndARemainder) {
    // An empty frame still gives one datagram with an empty payload. An exact multiple of 1136
    // gets no empty fragment at the end.
    const struct {
        std::size_t frame;
        std::vector<std::size_t> payloads;
    } cases[] = {{0, {0}}, {1, {1}}, {1136, {1136}}, {1137, {1136, 1}}, {3 * 1136, {1136, 1136, 1136}}};
    for (const auto& c : cases) {
        const Bytes frame = frameOf(c.frame);
        std::uint32_t seq = 10;
        auto datagrams = Fragmenter::fragment(frame, templateHeader(), seq);
        ASSERT_EQ(datagrams.size(), c.payloads.size()) << c.frame;
        EXPECT_EQ(seq, 10 + datagrams.size());
        Bytes joined;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            auto [h, payload] = MediaHeader::parse(datagrams[i]);
            EXPECT_EQ(payload.size(), c.payloads[i]);
            EXPECT_EQ(h.fragmentIndex, i);
            EXPECT_EQ(h.fragmentCount, datagrams.size());
            EXPECT_EQ(h.frameBytes, c.frame);
            EXPECT_EQ(h.datagramSeq, 10 + i);
            // The four fields that fragment sets were checked above, so they are copied over. What
            // remains must match the template unchanged.
            MediaHeader expected = templateHeader();
            expected.fragmentIndex = h.fragmentIndex;
            expected.fragmentCount = h.fragmentCount;
            expected.frameBytes = h.frameBytes;
            expected.datagramSeq = h.datagramSeq;
            EXPECT_EQ(h, expected);
            joined.insert(joined.end(), payload.begin(), payload.end());
        }
        EXPECT_EQ(joined, frame);
    }
}

TEST(Fragmenter, SequenceNumbersWrap) {
    std::uint32_t seq = 0xFFFFFFFF;
    auto datagrams = Fragmenter::fragment(frameOf(3000), templateHeader(), seq);
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(MediaHeader::parse(datagrams[0]).header.datagramSeq, 0xFFFFFFFFu);
    EXPECT_EQ(MediaHeader::parse(datagrams[1]).header.datagramSeq, 0u);
    EXPECT_EQ(MediaHeader::parse(datagrams[2]).header.datagramSeq, 1u);
    EXPECT_EQ(seq, 2u);
}

TEST(Fragmenter, ParityCoversInterleavedBlocksShardByShard) {
    const Bytes frame = frameOf(99 * 1136 + 500); // 100 fragments: blocks of 34, 33 and 33
    std::uint32_t seq = 0;
    auto data = Fragmenter::fragment(frame, templateHeader(), seq);
    ASSERT_EQ(data.size(), 100u);
    auto parity = Fragmenter::parity(frame, templateHeader(), 2, seq);
    // Three blocks with two shards each. The numbers go on from the 100 data datagrams.
    ASSERT_EQ(parity.size(), 6u);
    EXPECT_EQ(seq, 106u);
    for (std::size_t d = 0; d < parity.size(); ++d) {
        auto [h, payload] = MediaHeader::parse(parity[d]);
        // All blocks send shard 0 before any sends shard 1, so d == 4 is shard 1 of block 1. A
        // short burst of losses then takes less from any one block.
        const int block = static_cast<int>(d % 3), shard = static_cast<int>(d / 3);
        EXPECT_EQ(h.kind, MediaKind::parity);
        // In a parity datagram this field holds the block number, while the fragment count is
        // still that of the data.
        EXPECT_EQ(h.fragmentIndex, block);
        EXPECT_EQ(h.fragmentCount, 100);
        EXPECT_EQ(h.parity, 512 + shard);
        EXPECT_EQ(h.datagramSeq, 100 + d);
        EXPECT_EQ(h.frameBytes, frame.size());
        EXPECT_EQ(h.flags, templateHeader().flags);
        EXPECT_EQ(h.frameID, 4242u);
        // Fragment 99 has only 500 bytes and lies in block 0, but the full members of that block
        // keep its shards at 1136.
        EXPECT_EQ(payload.size(), 1136u);

        std::vector<Bytes> members;
        for (int i : FEC::members(block, 100))
            members.push_back(MediaHeader::parse(data[i]).payload);
        EXPECT_EQ(payload, FEC::parity({members.begin(), members.end()}, 2)[shard]);
    }
}

TEST(Fragmenter, NoParityForAnEmptyFrameOrAnOutOfRangeCount) {
    // Shards per block must be from 1 to 48. When nothing is produced, no sequence number may be
    // used up, or the receiver would count a loss.
    for (int perBlock : {0, 49, -1}) {
        std::uint32_t seq = 77;
        EXPECT_TRUE(Fragmenter::parity(frameOf(5000), templateHeader(), perBlock, seq).empty());
        EXPECT_EQ(seq, 77u);
    }
    std::uint32_t seq = 77;
    // Unlike fragment, which sends one datagram for an empty frame, parity sends none.
    EXPECT_TRUE(Fragmenter::parity({}, templateHeader(), 3, seq).empty());
    EXPECT_EQ(seq, 77u);
    auto single = Fragmenter::parity(frameOf(5), templateHeader(), 48, seq);
    EXPECT_EQ(single.size(), 48u);
    EXPECT_EQ(MediaHeader::parse(single[0]).payload.size(), 5u);
}

TEST(Fragmenter, RefusesAFrameWhoseCountWouldWrap) {
    // Left unfilled: only the size is looked at.
    const std::size_t size = 65535u * 1136u + 1u;
    // Plain new leaves the bytes uninitialised. std::make_unique would zero all 74 million of them
    // first.
    const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[size]);
    const ByteView frame(storage.get(), size);
    std::uint32_t seq = 0;
    EXPECT_THROW(Fragmenter::fragment(frame, templateHeader(), seq), std::length_error);
    EXPECT_THROW(Fragmenter::parity(frame, templateHeader(), 1, seq), std::length_error);
    // One byte more than 65535 full fragments would need 65536, which a 16-bit count holds as 0.
    // The check must come before seq is advanced.
    EXPECT_EQ(seq, 0u);
}
