#pragma once

// Pictures of an H.264 stream that cost no encoding: the macroblocks that changed as their raw samples
// (I_PCM), every other one skipped (it shows what the picture before showed). Such a picture is never a
// reference: the encoder's next picture refers to its own last one, as if the raw pictures were not there,
// so each raw picture carries every block changed since the encoder's last picture. It goes in a slice of
// its own under a picture parameter set of its own (CAVLC, no deblocking across the raw blocks), sent with
// each such picture. Private to this folder: libx264's encoder hands small changes here.

#include "Platform/Bytes.hpp"
#include "Platform/Video/PictureInput.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane::platform {

class RawBlocks {
public:
    // Nothing when the stream's parameter sets do not allow such pictures (not 8-bit 4:2:0 frames, or a
    // picture order the pictures would break).
    static std::optional<RawBlocks> of(const std::vector<Bytes>& parameterSets);

    // Bytes a raw block takes in the stream, for a budget.
    static constexpr int bytesPerBlock = 16 * 16 + 2 * 8 * 8 + 1;

    // The encoder's own picture went out (its NAL units): the raw pictures after it number from it.
    void encoded(const std::vector<ByteView>& units);
    // The picture: the 16x16 blocks marked in `changed` (row by row, one byte a block) as the planes hold
    // them (4:2:0, the picture's size `width` x `height`), the rest skipped. Its NAL units: the parameter set
    // and the slice.
    std::vector<Bytes> picture(const std::vector<std::uint8_t>& changed, const PlaneTargets& planes,
                               int width, int height) const;

    // The blocks where the decoder shows a flat part of the picture (a sample equal to all within `reach`
    // pixels of it in `wanted`: white page or black field, clear of the edges a lossy coder rings at)
    // otherwise than `wanted` holds it: what a lossy picture left off by a level or two, that raw blocks can
    // make exact. `wanted` is in three planes, `shown` as `shownLayout` says: 4:2:0 with its chroma
    // interleaved (as libx264 keeps its pictures) or in two planes of its own, or 4:4:4 in three planes
    // (libx265's, which checks its own pictures so).
    static constexpr int reach = 8;
    static std::vector<std::uint8_t> offWhereFlat(const PlaneTargets& wanted, const PlaneTargets& shown,
                                                  int width, int height,
                                                  PlaneLayout shownLayout = PlaneLayout::nv12);

    // One slice of such a picture, of the blocks [first, end) in picture order, under the picture parameter
    // set `ppsId` (one of CAVLC, unweighted, without redundant pictures).
    Bytes slice(int first, int end, const std::vector<std::uint8_t>& changed, const PlaneTargets& planes,
                int width, int height, int ppsId) const;
    // The frame number of the next such picture, and what the sequence parameter set says of numbers.
    int frameNumber() const { return (frameNum_ + 1) % (1 << log2MaxFrameNum_); }
    int log2MaxFrameNum() const { return log2MaxFrameNum_; }
    int sequenceId() const { return spsId_; }
    int parameterSetId() const { return ppsId_; }

    int blocksWide() const { return blocksWide_; }
    int blocksHigh() const { return blocksHigh_; }

private:
    RawBlocks() = default;

    int spsId_ = 0;
    int ppsId_ = 1;
    int log2MaxFrameNum_ = 4;
    int blocksWide_ = 0;
    int blocksHigh_ = 0;
    int frameNum_ = 0;
};

} // namespace quorvane::platform
