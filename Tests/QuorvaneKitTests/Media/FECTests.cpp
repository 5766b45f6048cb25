/*
 * Checks the erasure code that rebuilds lost fragments of a frame. Random members go through
 * FEC::parity to make shards, some members are blanked out, and FEC::recover gets the survivors,
 * every member's length and a map of shards by index. It must return exactly the missing members,
 * or nothing at all. A slow computation built straight on GF256 serves as the reference for the
 * encoder. The helpers draw from the generator passed to them, so adding or reordering calls
 * changes all the data that follows.
 */
#include "QuorvaneKit/Media/FEC.hpp"
#include "QuorvaneKit/Media/GF256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

using namespace quorvane;

namespace {

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// Shards computed exactly as defined: addMul of every member into zeroed shards.
std::vector<Bytes> referenceParity(const std::vector<Bytes>& members, int count) {
    // A shard is as wide as the longest member. addMul stops at the shorter of its two buffers, so
    // a short member counts as if it were padded with zeros.
    std::size_t width = 0;
    for (auto& m : members)
        width = std::max(width, m.size());
    std::vector<Bytes> shards(count, Bytes(width, 0));
    // With shard and member indexes both below 48, j stays under 64 while 64 + i always has bit 6
    // set. The XOR is therefore never zero and always has an inverse. Shard 0 and member 0 give
    // inverse(64).
    for (int j = 0; j < count; ++j)
        for (int i = 0; i < static_cast<int>(members.size()); ++i)
            GF256::addMul(shards[j], members[i], GF256::inverse(static_cast<std::uint8_t>(j ^ (64 + i))));
    return shards;
}

std::vector<ByteView> views(const std::vector<Bytes>& bs) {
    return {bs.begin(), bs.end()};
}

struct Block {
    std::vector<Bytes> members;
    std::vector<std::int64_t> lengths;
    std::vector<Bytes> shards;
};

// Only the last member may differ from 1136 bytes, like the tail of a cut frame. With k == 1 the
// last member is the only one, so the shards are just lastLength bytes wide.
Block makeBlock(std::mt19937& rng, int k, int m, std::size_t lastLength = 1136) {
    Block b;
    for (int i = 0; i < k; ++i)
        b.members.push_back(randomBytes(rng, i == k - 1 ? lastLength : 1136));
    for (auto& x : b.members)
        b.lengths.push_back(static_cast<std::int64_t>(x.size()));
    b.shards = FEC::parity(views(b.members), m);
    return b;
}

// A lost member becomes an empty optional in its old slot. Erasing it would shift the later
// members, and a member's index selects both its coefficient and its length.
std::vector<std::optional<ByteView>> without(const Block& b, const std::vector<int>& lost) {
    std::vector<std::optional<ByteView>> data(b.members.begin(), b.members.end());
    for (int i : lost)
        data[i].reset();
    return data;
}

} // namespace

TEST(FEC, BlockLayout) {
    EXPECT_EQ(FEC::blockCount(0), 1);
    EXPECT_EQ(FEC::blockCount(48), 1);
    EXPECT_EQ(FEC::blockCount(49), 2);
    EXPECT_EQ(FEC::blockCount(100), 3);
    // Members are dealt out in turn, not cut into runs: with three blocks, block 0 takes 0, 3, 6
    // and so on up to 99, which makes 34. A burst of neighbouring losses is thus spread over the
    // blocks.
    auto b0 = FEC::members(0, 100);
    EXPECT_EQ(b0.size(), 34u);
    EXPECT_EQ(b0.front(), 0);
    EXPECT_EQ(b0.back(), 99);
    EXPECT_EQ(FEC::members(1, 100).size(), 33u);
    EXPECT_EQ(FEC::members(2, 100).size(), 33u);
    EXPECT_TRUE(FEC::members(3, 100).empty());
    // Two fragments carry 1137 bytes, so the first is full and the second holds the one byte left
    // over.
    EXPECT_EQ(FEC::fragmentLength(0, 2, 1137), 1136);
    EXPECT_EQ(FEC::fragmentLength(1, 2, 1137), 1);
}

TEST(FEC, ShardsPerBlock) {
    // The share is taken of the largest block and rounded up: 49 fragments make two blocks, the
    // larger has 25, and 100 percent gives 25. For 48 at 80 percent, 38.4 becomes 39. The result
    // is capped at 48, and one fragment at 20 percent still gets two shards.
    const struct {
        int n, percent, expected;
    } cases[] = {{0, 50, 0},    {10, 0, 0},  {1, 5, 1},   {1, 20, 2},  {48, 80, 39}, {49, 100, 25},
                 {48, 100, 48}, {10, 10, 1}, {10, 20, 2}, {10, 50, 5}, {96, 80, 39}, {65535, 1000, 48}};
    for (auto c : cases)
        EXPECT_EQ(FEC::parityPerBlock(c.n, c.percent), c.expected) << c.n << " " << c.percent;
}

TEST(FEC, EncoderMatchesTheDefinition) {
    std::mt19937 rng(99);
    for (int k : {1, 2, 3, 17, 48})
        for (int m : {1, 2, 5, 48})
            for (std::size_t last : {std::size_t{0}, std::size_t{5}, std::size_t{1136}}) {
                auto block = makeBlock(rng, k, m, last);
                EXPECT_EQ(block.shards, referenceParity(block.members, m)) << k << " " << m << " " << last;
                for (auto& s : block.shards)
                    EXPECT_EQ(s.size(), k == 1 ? last : 1136u);
            }
    // The smallest case, worked without the reference helper: one member and one shard, so each
    // byte is simply multiplied by the single coefficient.
    Bytes one{0x10, 0x20};
    auto shard = FEC::parity({one}, 1);
    const auto c = GF256::inverse(64);
    ASSERT_EQ(shard.size(), 1u);
    EXPECT_EQ(shard[0], (Bytes{GF256::mul(c, 0x10), GF256::mul(c, 0x20)}));
    // Counts outside 1 to 48, for shards as well as for members, give an empty result.
    EXPECT_TRUE(FEC::parity({one}, 0).empty());
    EXPECT_TRUE(FEC::parity({one}, 49).empty());
    EXPECT_TRUE(FEC::parity({}, 1).empty());
    EXPECT_TRUE(FEC::parity(std::vector<ByteView>(49, ByteView(one)), 1).empty());
}

TEST(FEC, RecoversAShortLastMember) {
    std::mt19937 rng(5);
    // The shard is 1136 bytes wide but member 2 has only 5, so recover has to cut the rebuilt
    // bytes down to the stated length.
    auto block = makeBlock(rng, 3, 1, 5);
    auto got = FEC::recover(without(block, {2}), block.lengths, {{0, block.shards[0]}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at(2), block.members[2]);
}

// Every loss within reach comes back from any choice of that many shards; one shard fewer never does.
TEST(FEC, SeededLossPatternsWithinAndBeyondReach) {
    std::mt19937 rng(20261214);
    for (int round = 0; round < 300; ++round) {
        const int k = 1 + static_cast<int>(rng() % 48);
        const int m = 1 + static_cast<int>(rng() % 48);
        auto block = makeBlock(rng, k, m, 1 + rng() % 1136);
        std::vector<int> order(k);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        // At least one member is lost, and never more than there are members or shards, so each
        // round can be solved.
        const int lost = 1 + static_cast<int>(rng() % std::min(k, m));
        std::vector<int> lostSet(order.begin(), order.begin() + lost);

        std::vector<int> shardOrder(m);
        std::iota(shardOrder.begin(), shardOrder.end(), 0);
        std::shuffle(shardOrder.begin(), shardOrder.end(), rng);
        std::map<int, Bytes> held;
        for (int i = 0; i < lost; ++i)
            held[shardOrder[i]] = block.shards[shardOrder[i]];

        auto got = FEC::recover(without(block, lostSet), block.lengths, held);
        ASSERT_TRUE(got) << "round " << round;
        ASSERT_EQ(got->size(), static_cast<std::size_t>(lost));
        for (int i : lostSet)
            ASSERT_EQ(got->at(i), block.members[i]) << "round " << round;

        // Now there is one shard fewer than lost members. If only one was lost, the map is empty.
        held.erase(held.begin());
        EXPECT_FALSE(FEC::recover(without(block, lostSet), block.lengths, held));
    }
}

TEST(FEC, UsesOnlyTheLowestShards) {
    std::mt19937 rng(8);
    auto block = makeBlock(rng, 10, 6);
    // Two members are missing and three shards are held, so 1 and 3 suffice and 5 is the spare.
    std::map<int, Bytes> held{{1, block.shards[1]}, {3, block.shards[3]}, {5, block.shards[5]}};
    held[5][0] ^= 0xFF; // a spare shard that is damaged is never read
    auto got = FEC::recover(without(block, {4, 7}), block.lengths, held);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at(4), block.members[4]);
    EXPECT_EQ(got->at(7), block.members[7]);
}

TEST(FEC, RefusesWhatCannotBeTrusted) {
    std::mt19937 rng(3);
    auto block = makeBlock(rng, 4, 3, 100);
    const auto lost = without(block, {1});
    Bytes shortShard(block.shards[0].begin(), block.shards[0].end() - 1);
    struct Case {
        const char* what;
        std::vector<std::optional<ByteView>> data;
        std::vector<std::int64_t> lengths;
        std::map<int, Bytes> parity;
    };
    // Each case departs from a recoverable call in the way its label says. Shard indexes end at
    // 47, and there must be one length for each member, present or not.
    const Case cases[] = {
        {"nothing missing", without(block, {}), block.lengths, {{0, block.shards[0]}}},
        {"no shard", lost, block.lengths, {}},
        {"shard of the wrong length", lost, block.lengths, {{0, shortShard}}},
        {"shard index 48", lost, block.lengths, {{48, block.shards[0]}}},
        {"lengths of the wrong size", lost, {1136, 1136, 1136}, {{0, block.shards[0]}}},
        {"negative length", lost, {1136, -1, 1136, 100}, {{0, block.shards[0]}}},
        // Claiming the member is shorter than it is leaves nonzero bytes past its end.
        {"padding not zero", lost, {1136, 1000, 1136, 100}, {{0, block.shards[0]}}},
        {"too many members",
         std::vector<std::optional<ByteView>>(49),
         std::vector<std::int64_t>(49, 0),
         {{0, Bytes{}}}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(FEC::recover(c.data, c.lengths, c.parity)) << c.what;
}
