#include "Platform/Video/FrameChanges.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::platform;

namespace {

// A 4:2:0 picture of its own planes, every sample `value`.
struct Planes final : VideoFrame {
    std::vector<Bytes> data;
    Planes(int w, int h, std::uint8_t value, Layout kind = Layout::yuv420) {
        width = w;
        height = h;
        layout = kind;
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        const std::vector<std::pair<int, int>> sizes =
            kind == Layout::nv12 ? std::vector<std::pair<int, int>>{{w, h}, {cw * 2, ch}}
                                 : std::vector<std::pair<int, int>>{{w, h}, {cw, ch}, {cw, ch}};
        for (const auto& [pw, ph] : sizes) {
            // Rows padded, as a decoder's are.
            data.emplace_back(std::size_t(pw + 32) * std::size_t(ph), value);
            planes.push_back({data.back().data(), pw + 32, kind == Layout::nv12 && data.size() == 2 ? cw : pw, ph});
        }
    }
    void set(std::size_t plane, int x, int y, std::uint8_t value) {
        data[plane][std::size_t(y) * std::size_t(planes[plane].stride) + std::size_t(x)] = value;
    }
};

} // namespace

// Only the blocks that differ come out, as runs along each row of blocks; the padding past a row's end never
// counts; a change in a chroma plane alone marks the block it covers; pictures of another shape, or that
// changed in more blocks than asked, are not told in blocks.
TEST(FrameChanges, TheBlocksWhereAPictureDiffersFromTheOneBefore) {
    const Planes before(100, 40, 0x50);
    struct Case {
        const char* what;
        std::function<void(Planes&)> change;
        std::vector<PixelRect> blocks;
    };
    const std::vector<Case> cases{
        {"nothing", [](Planes&) {}, {}},
        {"one luma sample", [](Planes& p) { p.set(0, 20, 5, 0x51); }, {{16, 0, 16, 16}}},
        {"the last column, a block cut by the edge", [](Planes& p) { p.set(0, 99, 39, 0); }, {{96, 32, 4, 8}}},
        {"two neighbours in a row, and one below", [](Planes& p) {
             p.set(0, 0, 17, 1);
             p.set(0, 31, 17, 1);
             p.set(0, 40, 33, 1);
         },
         {{0, 16, 32, 16}, {32, 32, 16, 8}}},
        {"a chroma sample alone", [](Planes& p) { p.set(2, 40, 10, 0x90); }, {{80, 16, 16, 16}}},
        {"the padding past a row", [](Planes& p) { p.set(0, 110, 3, 0); }, {}},
    };
    for (const auto& c : cases) {
        Planes after(100, 40, 0x50);
        c.change(after);
        const auto changed = changedBlocks(before, after);
        ASSERT_TRUE(changed) << c.what;
        EXPECT_EQ(*changed, c.blocks) << c.what;
    }
    EXPECT_FALSE(changedBlocks(before, Planes(100, 42, 0x50))) << "another size";
    // Past the share asked for, the whole picture counts as changed.
    Planes many(100, 40, 0x50);
    for (int x = 0; x < 100; x += 16)
        many.set(0, x, 24, 0);
    many.set(0, 0, 5, 0);
    EXPECT_FALSE(changedBlocks(before, many, 3)) << "8 of 21 blocks";
    EXPECT_TRUE(changedBlocks(before, many, 2)) << "within a half";
    EXPECT_FALSE(changedBlocks(before, Planes(100, 40, 0x50, VideoFrame::Layout::nv12))) << "another layout";
}
