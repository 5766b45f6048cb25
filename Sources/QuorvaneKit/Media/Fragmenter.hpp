#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"

#include <cstdint>
#include <vector>

namespace quorvane {

// Cuts one encoded frame into plaintext media datagrams: the data fragments in order, and parity shards over
// interleaved blocks of them. The caller owns the running datagram sequence number and passes it to be
// advanced (modulo 2^32).
namespace Fragmenter {

// Fragments of at most 1136 bytes; an empty frame gives one empty fragment. Throws std::length_error for a
// frame of more than 65,535 fragments, whose count the header cannot hold.
std::vector<Bytes> fragment(ByteView frame, const MediaHeader& header, std::uint32_t& nextSeq);

// `perBlock` shards for each block, first shard 0 of every block, then shard 1, and so on. Nothing for an
// empty frame or a `perBlock` outside 1 ... 48. Throws like fragment() for an oversized frame.
std::vector<Bytes> parity(ByteView frame, const MediaHeader& header, int perBlock, std::uint32_t& nextSeq);

} // namespace Fragmenter

} // namespace quorvane
