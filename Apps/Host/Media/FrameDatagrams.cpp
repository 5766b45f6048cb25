/*
 * Lays one encoded picture out as datagram buffers, each with room in front, a header, a payload
 * piece and room behind. fragments copies the picture's bytes into the data datagrams; parity then
 * reads those same buffers to compute repair shards, so it has to run before they are sealed in
 * place. Both take their datagram numbers from a counter the caller owns.
 */
#include "Host/Media/FrameDatagrams.hpp"

#include "QuorvaneKit/Media/FEC.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvane::host::framedatagrams {

namespace {

constexpr std::size_t fragmentSize = MediaHeader::maxPayload;

// A buffer with the header written after the room in front, sized for `payload` bytes more and the tag.
Bytes withHeader(const MediaHeader& header, std::size_t payload) {
    ByteWriter writer(front + MediaHeader::size + payload + back);
    for (std::size_t i = 0; i < front; ++i)
        writer.u8(0);
    header.write(writer);
    Bytes out = writer.take();
    out.resize(front + MediaHeader::size + payload + back);
    return out;
}

// Full size for all but the last piece: with pieces of 1000 bytes, 2500 bytes give 1000, 1000 and
// 500. `index` must be below the fragment count, or the subtraction wraps and a full length comes
// back.
std::size_t lengthOf(std::size_t size, int index) {
    const std::size_t begin = std::size_t(index) * fragmentSize;
    return std::min(fragmentSize, size - begin);
}

} // namespace

std::span<std::uint8_t> plaintext(Bytes& datagram) {
    // Header and payload together. The buffer must hold at least `front + back` bytes, and the
    // span is good only until the buffer is resized or freed.
    return std::span(datagram).subspan(front, datagram.size() - front - back);
}

int fragmentCount(const FramePayload& payload) {
    // Rounds up, and an empty payload still takes one datagram, which carries just the header.
    // With pieces of 1000 bytes, 2000 bytes take 2 and 2001 take 3.
    const std::size_t n = std::max<std::size_t>(1, (payload.size() + fragmentSize - 1) / fragmentSize);
    // Past these the 16-bit count or the 32-bit size would wrap and the receiver would rebuild garbage.
    if (n > 0xFFFF || payload.size() > 0xFFFFFFFFu) throw std::length_error("frame too large to fragment");
    return static_cast<int>(n);
}

Bytes fragment(const FramePayload& payload, const MediaHeader& header, int index, std::uint32_t seq) {
    MediaHeader h = header;
    h.fragmentCount = static_cast<std::uint16_t>(fragmentCount(payload));
    h.frameBytes = static_cast<std::uint32_t>(payload.size());
    h.fragmentIndex = static_cast<std::uint16_t>(index);
    h.datagramSeq = seq;
    const std::size_t length = payload.empty() ? 0 : lengthOf(payload.size(), index);
    Bytes out = withHeader(h, length);
    payload.copy(std::size_t(index) * fragmentSize,
                 std::span(out).subspan(front + MediaHeader::size, length));
    return out;
}

std::vector<Bytes> fragments(const FramePayload& payload, const MediaHeader& header, std::uint32_t& nextSeq) {
    const int n = fragmentCount(payload);
    std::vector<Bytes> out;
    out.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i)
        out.push_back(fragment(payload, header, i, nextSeq + std::uint32_t(i)));
    // Moved only after every fragment is made, so a throw leaves the counter as it was. From 70,
    // three fragments get 70 to 72 and the counter ends at 73.
    nextSeq += std::uint32_t(n);
    return out;
}

// `fragments` must be the complete, unsealed result for this same payload, in index order, because
// block members are looked up by fragment index.
std::vector<Bytes> parity(const std::vector<Bytes>& fragments, const FramePayload& payload,
                          const MediaHeader& header, int perBlock, std::uint32_t& nextSeq) {
    if (perBlock < 1 || perBlock > FEC::maxParity || payload.empty()) return {};
    const int n = fragmentCount(payload);
    const int blocks = FEC::blockCount(n);
    // The data fragments' payloads, read where they lie.
    auto carried = [&](int index) {
        const Bytes& d = fragments[std::size_t(index)];
        // The length comes from the buffer itself, so the last fragment's view can be shorter than
        // the others.
        return ByteView(d).subspan(front + MediaHeader::size, d.size() - front - MediaHeader::size - back);
    };
    std::vector<std::vector<Bytes>> shards(static_cast<std::size_t>(blocks));
    for (int b = 0; b < blocks; ++b) {
        std::vector<ByteView> members;
        for (int i : FEC::members(b, n))
            members.push_back(carried(i));
        shards[std::size_t(b)] = FEC::parity(members, perBlock);
    }
    MediaHeader h = header;
    h.kind = MediaKind::parity;
    h.fragmentCount = static_cast<std::uint16_t>(n);
    h.frameBytes = static_cast<std::uint32_t>(payload.size());
    std::vector<Bytes> out;
    out.reserve(std::size_t(perBlock) * std::size_t(blocks));
    // Going through the blocks inside the shard number keeps neighbours in different blocks. With
    // 3 blocks, a run of three lost parity datagrams costs each block one shard instead of one
    // block three.
    for (int j = 0; j < perBlock; ++j)
        for (int b = 0; b < blocks; ++b) {
            // In a parity datagram this field holds the block number, while the fragment count and
            // frame size still describe the data.
            h.fragmentIndex = static_cast<std::uint16_t>(b);
            // Shards per block in the high byte, this shard's number in the low one: shard 1 of 2
            // gives 513.
            h.parity = static_cast<std::uint16_t>(perBlock * 256 + j);
            h.datagramSeq = nextSeq++;
            const Bytes& shard = shards[std::size_t(b)][std::size_t(j)];
            Bytes d = withHeader(h, shard.size());
            std::memcpy(d.data() + front + MediaHeader::size, shard.data(), shard.size());
            out.push_back(std::move(d));
        }
    return out;
}

} // namespace quorvane::host::framedatagrams
