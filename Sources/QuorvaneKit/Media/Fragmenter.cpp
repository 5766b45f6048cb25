/*
 * Turns a frame into plaintext datagrams by copying the caller's header, filling in the
 * per-datagram fields and appending a slice of the frame or a parity shard. Both functions derive
 * the same fragment count from the frame, so parity blocks line up with the data fragments. The
 * caller's sequence counter stays untouched when an oversized frame throws.
 */
#include "QuorvaneKit/Media/Fragmenter.hpp"

#include "QuorvaneKit/Media/FEC.hpp"

#include <algorithm>
#include <stdexcept>

namespace quorvane::Fragmenter {

namespace {

constexpr std::size_t fragmentSize = MediaHeader::maxPayload;

int fragmentCount(ByteView frame) {
    // Rounds up, with at least one: 0 and 1136 bytes give 1 fragment, 1137 give 2.
    const std::size_t n = std::max<std::size_t>(1, (frame.size() + fragmentSize - 1) / fragmentSize);
    // Past these the 16-bit count or the 32-bit size would wrap and the receiver would rebuild garbage.
    if (n > 0xFFFF || frame.size() > 0xFFFFFFFFu) throw std::length_error("frame too large to fragment");
    return static_cast<int>(n);
}

ByteView slice(ByteView frame, int index) {
    // The index must lie below the fragment count, or the subtraction below would wrap.
    const std::size_t begin = static_cast<std::size_t>(index) * fragmentSize;
    return frame.subspan(begin, std::min(fragmentSize, frame.size() - begin));
}

Bytes build(const MediaHeader& header, ByteView payload) {
    ByteWriter writer(Wire::maxDatagram);
    header.write(writer);
    writer.bytes(payload);
    return writer.take();
}

} // namespace

std::vector<Bytes> fragment(ByteView frame, const MediaHeader& header, std::uint32_t& nextSeq) {
    const int n = fragmentCount(frame);
    MediaHeader h = header;
    h.fragmentCount = static_cast<std::uint16_t>(n);
    h.frameBytes = static_cast<std::uint32_t>(frame.size());
    std::vector<Bytes> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        h.fragmentIndex = static_cast<std::uint16_t>(i);
        h.datagramSeq = nextSeq + static_cast<std::uint32_t>(i);
        out.push_back(build(h, frame.empty() ? ByteView{} : slice(frame, i)));
    }
    nextSeq += static_cast<std::uint32_t>(n);
    return out;
}

std::vector<Bytes> parity(ByteView frame, const MediaHeader& header, int perBlock, std::uint32_t& nextSeq) {
    if (perBlock < 1 || perBlock > FEC::maxParity || frame.empty()) return {};
    const int n = fragmentCount(frame);
    const int blocks = FEC::blockCount(n);

    std::vector<std::vector<Bytes>> shards(blocks);
    for (int b = 0; b < blocks; ++b) {
        std::vector<ByteView> members;
        for (int i : FEC::members(b, n))
            members.push_back(slice(frame, i));
        // Blocks hold at most 48 members and perBlock was checked above, so each block yields
        // exactly perBlock shards, which the indexing below relies on.
        shards[b] = FEC::parity(members, perBlock);
    }

    MediaHeader h = header;
    h.kind = MediaKind::parity;
    h.fragmentCount = static_cast<std::uint16_t>(n);
    h.frameBytes = static_cast<std::uint32_t>(frame.size());
    std::vector<Bytes> out;
    out.reserve(static_cast<std::size_t>(perBlock) * blocks);
    // Blocks alternate so that a run of lost datagrams is spread over several of them.
    for (int j = 0; j < perBlock; ++j)
        for (int b = 0; b < blocks; ++b) {
            h.fragmentIndex = static_cast<std::uint16_t>(b);
            // Shards per block go in the high byte, the shard number in the low one: perBlock 3
            // and j 1 give 769.
            h.parity = static_cast<std::uint16_t>(perBlock * 256 + j);
            h.datagramSeq = nextSeq++;
            out.push_back(build(h, shards[b][j]));
        }
    return out;
}

} // namespace quorvane::Fragmenter
