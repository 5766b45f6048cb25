#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/SharedBytes.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorvane {

// Rebuilds whole encoded frames on the client from video and parity datagrams, repairing lost fragments
// from parity, and delivers each frame once. Recovery-point frames are never pushed out by newer ordinary
// ones and can report which of their fragments are still missing. Frame IDs wrap, so every comparison of
// them is in serial-number order. A plain value used on its owner's queue.
//
// Each fragment's bytes are copied once, straight to their place in the frame's own block, and the frame is
// handed on as that block: the picture chain and the decoder read it where it is. Parity shards are kept
// apart until the frame is whole, and repair reads the fragments in the block.
class Reassembler {
public:
    struct Frame {
        std::uint32_t frameID = 0;
        VideoFlags flags;
        SharedBytes payload;
        std::uint64_t hostMicros = 0;
        std::uint32_t hostProcessingMicros = 0;
        int fragmentCount = 0;
        bool operator==(const Frame&) const = default;
    };

    struct PendingRecoveryPoint {
        std::uint32_t frameID = 0;
        std::vector<std::uint16_t> missing;
        bool operator==(const PendingRecoveryPoint&) const = default;
    };

    // Incomplete ordinary frames kept.
    int maxPartials = 8;
    // Incomplete recovery points kept. Older ones arriving after newer ones are kept beside them, so
    // without a limit a sender could make us hold any number of them.
    int maxRecoveryPartials = 4;

    // Takes one parsed video or parity datagram; returns the frame it completes, if any. Anything malformed,
    // repeated, late or inconsistent is dropped without a trace.
    std::optional<Frame> ingest(const MediaHeader& header, ByteView payload);

    // The newest incomplete recovery point and its absent fragments in ascending order.
    std::optional<PendingRecoveryPoint> pendingRecoveryPoint() const;
    // Forgets that frame, whatever it is, without counting it.
    void abandonRecoveryPoint(std::uint32_t frameID);

    std::optional<std::uint32_t> lastDelivered() const { return lastDelivered_; }
    int abandonedFrames() const { return abandonedFrames_; }
    int repairedFragments() const { return repairedFragments_; }
    int repairedFrames() const { return repairedFrames_; }

private:
    struct Partial {
        // The frame's bytes as they arrive, each fragment at its place (index × the fragment size).
        std::shared_ptr<std::uint8_t[]> bytes;
        std::vector<bool> present;
        int received = 0;
        MediaHeader header;
        // Block index -> shard index -> shard.
        std::map<int, std::map<int, Bytes>> parity;
        bool isRecoveryPoint() const { return header.flags.contains(VideoFlags::recoveryPoint); }
    };

    static int repair(Partial& partial);
    static std::span<std::uint8_t> slot(const Partial& partial, int index);
    std::optional<Frame> complete(std::uint32_t frameID, Partial partial, bool recovery);
    void store(std::uint32_t frameID, Partial partial, bool recovery);
    // The serially lowest partial among those of one class, or nothing.
    std::optional<std::uint32_t> lowest(bool recovery) const;
    int count(bool recovery) const;

    std::map<std::uint32_t, Partial> partials_;
    std::optional<std::uint32_t> lastDelivered_;
    std::optional<std::uint32_t> lastRecoveryDelivered_;
    int abandonedFrames_ = 0;
    int repairedFragments_ = 0;
    int repairedFrames_ = 0;
};

} // namespace quorvane
