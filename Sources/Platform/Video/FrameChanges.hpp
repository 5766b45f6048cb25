#pragma once

// Where a decoded picture differs from the one before it: what a view converts, uploads and paints again,
// instead of the whole picture.

#include "Platform/PixelBuffer.hpp"
#include "Platform/Video/VideoDecoder.hpp"

#include <optional>
#include <vector>

namespace quorvane::platform {

// The 16x16 blocks (of the picture's own pixels) where `after` differs from `before`, as runs along each row
// of blocks, clipped to the picture; empty when nothing differs. Nothing when the two cannot be compared
// (another size or layout), or when more than one block in `mostShare` differs (a row in the middle of each
// row of blocks is looked at first, so a picture that changed all over is known as such cheaply): then all
// of `after` counts as changed.
std::optional<std::vector<PixelRect>> changedBlocks(const VideoFrame& before, const VideoFrame& after,
                                                    int mostShare = 1);

} // namespace quorvane::platform
