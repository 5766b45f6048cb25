#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace quorvane {

// Systematic Cauchy erasure code over GF(256) for the interleaved blocks of a frame's fragments: any k lost
// members of a block come back from any k of its parity shards. Shard j of a block weights member i by
// the inverse of (j XOR (64 + i)), so a receiver needs only j and the member positions.
namespace FEC {

inline constexpr int maxBlockData = 48;
inline constexpr int maxParity = 48;

// ceil(n / 48) blocks; 1 when n is 0 or less.
int blockCount(int fragments);
// Fragment indexes b, b + B, b + 2B, ... below n; empty for a block that does not exist.
std::vector<int> members(int block, int of);
// 1136 for every fragment but the last, which holds the rest of the frame (negative if sizes disagree).
std::int64_t fragmentLength(int index, int of, std::uint32_t frameBytes);
// Shards per block for n fragments at `percent` parity: 0, or between the floor (1, or 2 from 20 %) and 48.
int parityPerBlock(int fragments, int percent);
// The coefficient of member i in shard j.
std::uint8_t coefficient(int shard, int member);

// `count` shards, each as long as the longest member (shorter members count as zero-padded); empty when
// the count or the member count is outside 1 ... 48.
std::vector<Bytes> parity(const std::vector<ByteView>& members, int count);

// The lost members rebuilt, by position, each cut to its true length; nothing when there is nothing to
// repair, too few shards, or the shards do not fit the stated lengths. Uses the lowest-indexed shards.
std::optional<std::map<int, Bytes>> recover(const std::vector<std::optional<ByteView>>& data,
                                            const std::vector<std::int64_t>& lengths,
                                            const std::map<int, Bytes>& parity);

} // namespace FEC

} // namespace quorvane
