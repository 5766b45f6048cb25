/*
 * Turns fragment and parity datagrams into whole frames. Each datagram enters through ingest,
 * which makes its checks before changing any state, then takes the frame's partial out of
 * partials_, adds the bytes and lets repair fill gaps from parity. A partial that is now full goes
 * to complete, which advances the delivery marks and clears older partials; an unfinished one goes
 * back through store, which enforces the limits. Ordinary frames and recovery points share one map
 * but have separate limits and eviction rules.
 */
#include "QuorvaneKit/Media/Reassembler.hpp"

#include "QuorvaneKit/Media/FEC.hpp"

#include <algorithm>

namespace quorvane {

namespace {

// Signed and 64 bits wide, so that multiplying by a fragment count neither wraps nor turns the
// comparisons below unsigned.
constexpr std::int64_t fragmentSize = static_cast<std::int64_t>(MediaHeader::maxPayload);

// A frame of n fragments holds more than n - 1 full ones and at most n of them; the fragmenter never
// says otherwise, and a header that does would have us hold slots that can never add up.
bool sizesAgree(std::int64_t fragments, std::uint32_t frameBytes) {
    // An empty frame is one empty fragment; the strict lower bound below (0 > 0) would refuse it.
    if (fragments == 1 && frameBytes == 0) return true;
    return frameBytes > (fragments - 1) * fragmentSize && frameBytes <= fragments * fragmentSize;
}

} // namespace

std::optional<Reassembler::Frame> Reassembler::ingest(const MediaHeader& header, ByteView payload) {
    if (header.kind != MediaKind::video && header.kind != MediaKind::parity) return std::nullopt;
    if (payload.size() > MediaHeader::maxPayload) return std::nullopt;

    const bool recovery = header.flags.contains(VideoFlags::recoveryPoint);
    // A recovery point is measured only against the last recovery point delivered, so it may still
    // complete behind newer ordinary frames. With ordinary frame 12 and recovery point 5
    // delivered, recovery point 10 is taken but ordinary frame 10 is dropped.
    const auto& last = recovery ? lastRecoveryDelivered_ : lastDelivered_;
    if (last && !serialLess(*last, header.frameID)) return std::nullopt;

    auto existing = partials_.find(header.frameID);
    const int slots = existing != partials_.end() ? static_cast<int>(existing->second.present.size())
                                                  : static_cast<int>(header.fragmentCount);
    // Later datagrams must repeat the count set by the first, because present was sized by it. A
    // new frame claiming 0 fragments also ends here, as no index from 0 up is below its count.
    if (header.fragmentCount != slots || header.fragmentIndex >= slots) return std::nullopt;
    // The frame's block is sized by its first datagram; the others must agree with it.
    if (existing == partials_.end() ? !sizesAgree(slots, header.frameBytes)
                                    : header.frameBytes != existing->second.header.frameBytes)
        return std::nullopt;

    if (header.kind == MediaKind::parity) {
        // The parity field packs two numbers: 513 = 2 × 256 + 1 means shard 1 of 2 per block. In a
        // parity datagram fragmentIndex carries the block number, not a place in the frame.
        const int perBlock = header.parity / 256, shard = header.parity % 256, block = header.fragmentIndex;
        if (perBlock < 1 || perBlock > FEC::maxParity || shard >= perBlock || block >= FEC::blockCount(slots))
            return std::nullopt;
        if (existing != partials_.end()) {
            auto& blockShards = existing->second.parity[block];
            if (blockShards.count(shard)) return std::nullopt;
        }
    } else {
        // A fragment fills exactly its place; one of another length could never add up to the frame.
        if (static_cast<std::int64_t>(payload.size()) !=
            FEC::fragmentLength(header.fragmentIndex, slots, header.frameBytes))
            return std::nullopt;
        if (existing != partials_.end() && existing->second.present[header.fragmentIndex])
            return std::nullopt;
    }

    // Every drop is behind us; from here the datagram is taken.
    Partial partial;
    // From here the partial lives outside the map. An unfinished one must go back through store,
    // or the fragments gathered so far would be lost.
    if (existing != partials_.end()) {
        partial = std::move(existing->second);
        partials_.erase(existing);
    } else {
        partial.bytes = SharedBytes::block(header.frameBytes);
        partial.present.assign(static_cast<std::size_t>(slots), false);
        // The first datagram's header stands for the whole frame: complete takes the flags, size
        // and timings from it.
        partial.header = header;
    }
    if (header.kind == MediaKind::parity) {
        partial.parity[header.fragmentIndex].emplace(header.parity % 256,
                                                     Bytes(payload.begin(), payload.end()));
    } else {
        std::copy(payload.begin(), payload.end(), slot(partial, header.fragmentIndex).begin());
        partial.present[header.fragmentIndex] = true;
        ++partial.received;
    }

    // Either kind of datagram can make a block repairable: a shard adds to the supply, a fragment
    // lowers the need. A frame counts as repaired only when rebuilt fragments finish it.
    if (partial.received < slots && !partial.parity.empty()) {
        const int rebuilt = repair(partial);
        if (rebuilt > 0) {
            repairedFragments_ += rebuilt;
            if (partial.received == slots) ++repairedFrames_;
        }
    }

    if (partial.received == slots) return complete(header.frameID, std::move(partial), recovery);
    store(header.frameID, std::move(partial), recovery);
    return std::nullopt;
}

// Finds a fragment's place in the frame's block. Places start at multiples of maxPayload, but each
// span has the fragment's own length, so a short last fragment stays within frameBytes. The index
// must be below the fragment count.
std::span<std::uint8_t> Reassembler::slot(const Partial& partial, int index) {
    const auto n = static_cast<int>(partial.present.size());
    return {partial.bytes.get() + static_cast<std::size_t>(index) * MediaHeader::maxPayload,
            static_cast<std::size_t>(FEC::fragmentLength(index, n, partial.header.frameBytes))};
}

// Builds the finished frame and moves the delivery marks, which is what makes ingest drop later
// datagrams of the same frame.
std::optional<Reassembler::Frame> Reassembler::complete(std::uint32_t frameID, Partial partial,
                                                        bool recovery) {
    Frame frame;
    frame.frameID = frameID;
    frame.flags = partial.header.flags;
    frame.payload = SharedBytes(std::move(partial.bytes), partial.header.frameBytes);
    frame.hostMicros = partial.header.hostMicros;
    frame.hostProcessingMicros = partial.header.hostProcessingMicros;
    frame.fragmentCount = static_cast<int>(partial.present.size());

    if (recovery) {
        lastRecoveryDelivered_ = frameID;
        // Older partials of both classes go here, and none of them is added to abandonedFrames_.
        std::erase_if(partials_, [&](const auto& entry) { return serialLess(entry.first, frameID); });
        // With ordinary frame 12 delivered and recovery point 10 completing now, the mark stays at
        // 12; setting it back to 10 would let frame 11 out after 12.
        lastDelivered_ = lastDelivered_ ? serialMax(*lastDelivered_, frameID) : frameID;
    } else {
        // Older ordinary frames would now fail the check in ingest, so they are dropped and
        // counted. Recovery points stay, since they answer to their own mark.
        abandonedFrames_ += static_cast<int>(std::erase_if(partials_, [&](const auto& entry) {
            return !entry.second.isRecoveryPoint() && serialLess(entry.first, frameID);
        }));
        lastDelivered_ = frameID;
    }
    return frame;
}

void Reassembler::store(std::uint32_t frameID, Partial partial, bool recovery) {
    partials_.emplace(frameID, std::move(partial));
    // Storing recovery point 9 drops a waiting 5, while storing 5 leaves 9 in place.
    if (recovery)
        std::erase_if(partials_, [&](const auto& entry) {
            return entry.second.isRecoveryPoint() && serialLess(entry.first, frameID);
        });
    // The serially lowest frame goes, which may be the one just stored. Evictions of ordinary
    // frames are counted; those of recovery points are not.
    if (count(false) > maxPartials) {
        partials_.erase(*lowest(false));
        ++abandonedFrames_;
    }
    if (count(true) > maxRecoveryPartials) partials_.erase(*lowest(true));
}

int Reassembler::count(bool recovery) const {
    return static_cast<int>(std::count_if(partials_.begin(), partials_.end(), [&](const auto& entry) {
        return entry.second.isRecoveryPoint() == recovery;
    }));
}

std::optional<std::uint32_t> Reassembler::lowest(bool recovery) const {
    std::optional<std::uint32_t> best;
    // The map sorts IDs as plain numbers, so its first key need not be the oldest once they wrap:
    // 0xFFFFFFFE comes serially before 1. Hence the full scan.
    for (const auto& [id, partial] : partials_)
        if (partial.isRecoveryPoint() == recovery && (!best || serialLess(id, *best))) best = id;
    return best;
}

std::optional<Reassembler::PendingRecoveryPoint> Reassembler::pendingRecoveryPoint() const {
    const Partial* newest = nullptr;
    std::uint32_t newestID = 0;
    for (const auto& [id, partial] : partials_)
        if (partial.isRecoveryPoint() && (!newest || serialLess(newestID, id))) {
            newest = &partial;
            newestID = id;
        }
    if (!newest) return std::nullopt;
    PendingRecoveryPoint pending{newestID, {}};
    for (std::size_t i = 0; i < newest->present.size(); ++i)
        if (!newest->present[i]) pending.missing.push_back(static_cast<std::uint16_t>(i));
    return pending;
}

// The delivery marks stay as they are, so a later datagram of the same frame can start a new
// partial.
void Reassembler::abandonRecoveryPoint(std::uint32_t frameID) {
    partials_.erase(frameID);
}

// Rebuilds what it can block by block and returns the number of fragments restored. A block with
// two gaps and one shard is left alone until another datagram changes the balance.
int Reassembler::repair(Partial& partial) {
    const int n = static_cast<int>(partial.present.size());
    if (partial.header.frameBytes == 0) return 0;

    int rebuilt = 0;
    for (const auto& [block, shards] : partial.parity) {
        const auto members = FEC::members(block, n);
        std::vector<std::optional<ByteView>> data;
        std::vector<std::int64_t> lengths;
        int absent = 0;
        // data and lengths follow the order of members, with an empty entry for each gap, so that
        // a position in them can be turned back into a fragment.
        for (int i : members) {
            const auto place = slot(partial, i);
            data.push_back(partial.present[i] ? std::optional<ByteView>(place) : std::nullopt);
            lengths.push_back(static_cast<std::int64_t>(place.size()));
            absent += partial.present[i] ? 0 : 1;
        }
        if (absent == 0 || static_cast<int>(shards.size()) < absent) continue;
        auto recovered = FEC::recover(data, lengths, shards);
        if (!recovered) continue;
        for (const auto& [position, bytes] : *recovered) {
            // The recovered position counts within the block; members maps it to the fragment's
            // index in the frame.
            const int index = members[position];
            std::copy(bytes.begin(), bytes.end(), slot(partial, index).begin());
            partial.present[index] = true;
            ++partial.received;
            ++rebuilt;
        }
    }
    return rebuilt;
}

} // namespace quorvane
