#pragma once

// One encoded picture cut into media datagrams, written straight from the picture's pieces into the buffers
// that go to the socket: the one copy of the picture's bytes on the host. Each buffer has room around its
// plaintext for sealing in place (PacketSealer::sealInPlace). The plaintexts are exactly those of
// Fragmenter::fragment and Fragmenter::parity.

#include "Host/Capture/EncodedFrame.hpp"
#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::host::framedatagrams {

// The sealing counter before the plaintext and the tag after it.
inline constexpr std::size_t front = 8;
inline constexpr std::size_t back = 16;

// The plaintext inside a buffer made here.
std::span<std::uint8_t> plaintext(Bytes& datagram);

// How many fragments the payload takes; throws std::length_error past what the header can count.
int fragmentCount(const FramePayload& payload);

// Data fragment `index` of the payload, numbered `seq`; `header` gives the picture's fields.
Bytes fragment(const FramePayload& payload, const MediaHeader& header, int index, std::uint32_t seq);

// Every data fragment, numbered from `nextSeq` on (which moves past them). Throws like fragmentCount().
std::vector<Bytes> fragments(const FramePayload& payload, const MediaHeader& header, std::uint32_t& nextSeq);

// `perBlock` parity shards for each block over the data fragments made above (shard 0 of every block, then
// shard 1, ...), numbered from `nextSeq` on. Nothing for an empty payload or `perBlock` outside 1 ... 48.
std::vector<Bytes> parity(const std::vector<Bytes>& fragments, const FramePayload& payload,
                          const MediaHeader& header, int perBlock, std::uint32_t& nextSeq);

} // namespace quorvane::host::framedatagrams
