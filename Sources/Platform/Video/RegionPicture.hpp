#pragma once

// A picture of an H.264 stream whose changed part, a rectangle of blocks, is coded by a small encoder of its
// own (`RegionEncoder`) instead of the stream's encoder, which works over the whole picture however little
// changed. The rectangle comes as I slices, one a row of blocks, taken over from the small encoder's picture
// with new slice headers: in both pictures each row is a slice of its own, so what a block is predicted from
// (the blocks before it in its row) is the same. Between the rows, P slices of the rest of the picture: raw
// blocks (RawBlocks) for what changed outside the rectangle since the stream's encoder last took a picture,
// the rest skipped. All under one CAVLC parameter set of its own, the small encoder's with new ids; never a
// reference, as raw pictures are not. Private to this folder.

#include "Platform/Bytes.hpp"
#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/RawBlocks.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane::platform {

// A rectangle of 16x16 blocks.
struct BlockBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The units of the picture: the parameter set, then the slices in picture order. `regionSets` and
// `regionUnits` are the small encoder's parameter sets and its picture of the box (an IDR picture, CAVLC, a
// slice a row); `outside` marks the blocks to send raw (the box's own are ignored); `planes` hold the whole
// picture. Nothing when the small encoder's units are not of that kind.
std::optional<std::vector<Bytes>> regionPicture(const RawBlocks& raw, const BlockBox& box,
                                                const std::vector<Bytes>& regionSets,
                                                const std::vector<ByteView>& regionUnits,
                                                const std::vector<std::uint8_t>& outside,
                                                const PlaneTargets& planes, int width, int height);

} // namespace quorvane::platform
