/*
 * Finds which parts of a picture changed by comparing the raw bytes of two decoded frames.
 * Differences in any plane are marked in one map with a byte for each 16x16 block, so chroma and
 * luma changes land in the same place. A sparse pass over the first plane comes before the full
 * pass, and both share the map and the count of marked blocks. At the end, neighbouring marks in
 * each row of blocks are joined into rectangles.
 */
#include "Platform/Video/FrameChanges.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane::platform {

namespace {

// Has to be a multiple of every subsampling factor, so that a block covers whole chroma samples
// (16 / 2 = 8).
constexpr int block = 16;

// Bytes of one sample, and how many picture pixels one sample row and column cover, for a plane.
struct PlaneShape {
    int bytes = 1;
    int perX = 1;
    int perY = 1;
};

// The second plane of `nv12` holds interleaved pairs, so one sample there is two bytes and the
// plane's width counts pairs.
PlaneShape shapeOf(VideoFrame::Layout layout, std::size_t plane) {
    switch (layout) {
    case VideoFrame::Layout::yuv420:
        return plane == 0 ? PlaneShape{1, 1, 1} : PlaneShape{1, 2, 2};
    case VideoFrame::Layout::nv12:
        return plane == 0 ? PlaneShape{1, 1, 1} : PlaneShape{2, 2, 2};
    case VideoFrame::Layout::yuv444:
        return {1, 1, 1};
    case VideoFrame::Layout::bgra:
        return {4, 1, 1};
    }
    return {};
}

} // namespace

std::optional<std::vector<PixelRect>> changedBlocks(const VideoFrame& before, const VideoFrame& after,
                                                    int mostShare) {
    if (before.width != after.width || before.height != after.height || before.layout != after.layout ||
        before.planes.size() != after.planes.size() || after.width <= 0 || after.height <= 0)
        return std::nullopt;
    // Rounded up so a partial block at the edge counts: 1080 rows make 68 rows of blocks.
    const int wide = (after.width + block - 1) / block, high = (after.height + block - 1) / block;
    std::vector<std::uint8_t> changed(std::size_t(wide) * std::size_t(high), 0);
    // For 1920x1080 there are 8160 blocks; a `mostShare` of 4 allows 2040, and the next one marked
    // ends the comparison. With 1 the limit is never exceeded.
    const std::size_t most = changed.size() / std::size_t(std::max(mostShare, 1));
    std::size_t marked = 0;
    for (const auto& a : before.planes)
        if (!a.data) return std::nullopt;
    // A first look along one row of each row of blocks (luma), then every row of every plane.
    for (int pass = 0; pass < 2; ++pass)
    for (std::size_t p = 0; p < (pass == 0 ? 1 : after.planes.size()); ++p) {
        const auto& a = before.planes[p];
        const auto& b = after.planes[p];
        if (a.width != b.width || a.height != b.height || !a.data || !b.data) return std::nullopt;
        const PlaneShape shape = shapeOf(after.layout, p);
        const std::size_t rowBytes = std::size_t(b.width) * std::size_t(shape.bytes);
        // Samples of one block along a row of this plane.
        const int blockSamples = block / shape.perX;
        // The first pass reads rows 8, 24, 40 and so on. A short last row of blocks can be missed
        // (at 1080 rows it would need row 1080), which the second pass makes good.
        const int firstRow = pass == 0 ? std::min(block / 2, b.height - 1) : 0;
        const int rowStep = pass == 0 ? block : 1;
        for (int y = firstRow; y < b.height; y += rowStep) {
            const std::uint8_t* ra = a.data + std::size_t(y) * std::size_t(a.stride);
            const std::uint8_t* rb = b.data + std::size_t(y) * std::size_t(b.stride);
            // Most rows are the same: a whole row is compared first.
            if (std::memcmp(ra, rb, rowBytes) == 0) continue;
            // Plane rows are scaled back to picture rows: chroma row 10 covers picture row 20, in
            // the second row of blocks.
            std::uint8_t* row = changed.data() + std::size_t(y * shape.perY / block) * std::size_t(wide);
            for (int bx = 0; bx < wide; ++bx) {
                // Skipping marked blocks also keeps `marked` from counting one twice across passes
                // and planes.
                if (row[bx]) continue;
                const std::size_t from = std::size_t(bx) * std::size_t(blockSamples) * std::size_t(shape.bytes);
                if (from >= rowBytes) break;
                const std::size_t n =
                    std::min(rowBytes - from, std::size_t(blockSamples) * std::size_t(shape.bytes));
                if (std::memcmp(ra + from, rb + from, n) != 0) {
                    row[bx] = 1;
                    if (++marked > most) return std::nullopt;
                }
            }
        }
    }
    std::vector<PixelRect> out;
    for (int by = 0; by < high; ++by) {
        const std::uint8_t* row = changed.data() + std::size_t(by) * std::size_t(wide);
        for (int bx = 0; bx < wide;) {
            if (!row[bx]) {
                ++bx;
                continue;
            }
            int end = bx;
            while (end < wide && row[end])
                ++end;
            // Blocks 2 and 3 become x 32, width 32; at the right and bottom edges the size is cut
            // to the picture.
            out.push_back({bx * block, by * block, std::min(end * block, after.width) - bx * block,
                           std::min((by + 1) * block, after.height) - by * block});
            bx = end;
        }
    }
    return out;
}

} // namespace quorvane::platform
