// Parity recovery. The first input byte picks the mode:
//   even  a real block: members and parity made from the input, then a loss set chosen by the input;
//         whenever no more members are lost than parity shards survive, every lost member comes back exact
//   odd   arbitrary members, lengths and shards: recovery may refuse but never misbehaves

#include "FuzzSupport.hpp"
#include "QuorvaneKit/Media/FEC.hpp"

#include <fuzzer/FuzzedDataProvider.h>

using namespace quorvane;

namespace {

// The length is drawn first, then the bytes; once the input runs short, ConsumeBytes returns what
// is left, so callers go by the size of the result, not the length drawn.
Bytes takeBytes(FuzzedDataProvider& in, std::size_t most) {
    return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, most));
}

void realBlock(FuzzedDataProvider& in) {
    int count = in.ConsumeIntegralInRange<int>(1, FEC::maxBlockData);
    int shards = in.ConsumeIntegralInRange<int>(1, FEC::maxParity);
    std::vector<Bytes> members;
    for (int i = 0; i < count; ++i)
        members.push_back(takeBytes(in, 64));
    // These views, and those in data below, point into members, which must stay unchanged until
    // the last check.
    std::vector<ByteView> views(members.begin(), members.end());
    auto parity = FEC::parity(views, shards);
    FUZZ_CHECK(static_cast<int>(parity.size()) == shards);

    std::vector<std::optional<ByteView>> data;
    std::vector<std::int64_t> lengths;
    int lost = 0;
    for (int i = 0; i < count; ++i) {
        bool gone = in.ConsumeBool();
        lost += gone;
        data.push_back(gone ? std::nullopt : std::optional<ByteView>(members[i]));
        // A lost member still lists its true length, which is what lets the result be compared
        // byte for byte.
        lengths.push_back(static_cast<std::int64_t>(members[i].size()));
    }
    // Keyed by shard index, so a dropped shard leaves a gap: of three shards without the middle
    // one, keys 0 and 2 remain.
    std::map<int, Bytes> kept;
    for (int j = 0; j < shards; ++j)
        if (!in.ConsumeBool()) kept[j] = parity[j];

    auto rebuilt = FEC::recover(data, lengths, kept);
    // Nothing lost also means no result. With 2 lost, 1 kept shard must give nothing and 2 must
    // give exactly 2 members.
    if (lost == 0 || lost > static_cast<int>(kept.size())) {
        FUZZ_CHECK(!rebuilt.has_value());
        return;
    }
    FUZZ_CHECK(rebuilt.has_value());
    FUZZ_CHECK(static_cast<int>(rebuilt->size()) == lost);
    for (const auto& [i, bytes] : *rebuilt) {
        // The range test comes first because data[i] and members[i] are indexed with it.
        FUZZ_CHECK(i >= 0 && i < count && !data[i]);
        FUZZ_CHECK(bytes == members[i]);
    }
}

void arbitrary(FuzzedDataProvider& in) {
    int count = in.ConsumeIntegralInRange<int>(0, 60);
    std::vector<Bytes> members;
    std::vector<std::optional<ByteView>> data;
    std::vector<std::int64_t> lengths;
    // data holds views into earlier members, so the vector is given its full room before any are
    // added.
    members.reserve(count);
    for (int i = 0; i < count; ++i) {
        members.push_back(takeBytes(in, 80));
        data.push_back(in.ConsumeBool() ? std::nullopt : std::optional<ByteView>(members.back()));
        // Otherwise a length that may be negative or beyond the 80 bytes a member can have.
        lengths.push_back(in.ConsumeBool() ? static_cast<std::int64_t>(members.back().size())
                                           : in.ConsumeIntegralInRange<std::int64_t>(-4, 200));
    }
    if (in.ConsumeBool() && !lengths.empty()) lengths.pop_back();
    std::map<int, Bytes> shards;
    int shardCount = in.ConsumeIntegralInRange<int>(0, 60);
    // A repeated index overwrites the earlier shard, so the map may end up smaller than
    // shardCount.
    for (int j = 0; j < shardCount; ++j)
        shards[in.ConsumeIntegralInRange<int>(-2, 260)] = takeBytes(in, 80);
    // Called without refusesCleanly: a refusal has to be an empty result, as an exception would
    // end the run.
    auto rebuilt = FEC::recover(data, lengths, shards);
    if (rebuilt)
        for (const auto& [i, bytes] : *rebuilt) {
            FUZZ_CHECK(i >= 0 && i < count && !data[i]);
            // Arbitrary shards have no right contents to compare with, so only the size is
            // checked.
            FUZZ_CHECK(static_cast<std::int64_t>(bytes.size()) == lengths[i]);
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // An exhausted provider returns the lowest value of a range and false: the single byte 0 gives
    // realBlock one empty member, one shard and no loss.
    FuzzedDataProvider in(data + 1, size - 1);
    if (data[0] % 2 == 0)
        realBlock(in);
    else
        arbitrary(in);
    return 0;
}
