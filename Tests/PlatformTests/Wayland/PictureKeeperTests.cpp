// The pictures of a screen-cast stream whose compositor says nothing of what changed: a frame as it was makes
// no picture, a change is found block by block, and a picture still held downstream is never written while
// the frames go on.

#include "Platform/Wayland/PictureKeeper.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace quorvane::platform {
namespace {

// A frame of the stream: rows of `stride` bytes, wider than the picture as a compositor's may be.
struct Frame {
    int width, height, stride;
    std::vector<std::uint8_t> bytes;
    Frame(int w, int h, std::uint32_t grey = 0x808080)
        : width(w), height(h), stride(w * 4 + 64), bytes(std::size_t(stride) * h, 0xEE) {
        fill({0, 0, w, h}, grey);
    }
    void fill(const PixelRect& r, std::uint32_t rgb) {
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) {
                auto* p = bytes.data() + std::size_t(y) * stride + std::size_t(x) * 4;
                p[0] = std::uint8_t(rgb), p[1] = std::uint8_t(rgb >> 8), p[2] = std::uint8_t(rgb >> 16),
                p[3] = 0;
            }
    }
    bool sameAs(const PixelBuffer& p) const {
        for (int y = 0; y < height; ++y)
            if (std::memcmp(bytes.data() + std::size_t(y) * stride, p.data + std::size_t(y) * p.stride,
                            std::size_t(width) * 4) != 0)
                return false;
        return true;
    }
};

std::shared_ptr<PixelBuffer> take(PictureKeeper& keeper, const Frame& f,
                                  const std::optional<std::vector<PixelRect>>& told = std::nullopt) {
    return keeper.take(f.bytes.data(), f.stride, f.width, f.height, told);
}

TEST(PictureKeeper, AFrameAsItWasMakesNoPictureAndAChangeIsFoundInBlocks) {
    const PixelRect square{540, 260, 200, 200};
    const PixelRect bar{160, 72, 24, 12};
    struct Case {
        const char* what;
        std::vector<PixelRect> painted;
        std::vector<PixelRect> found;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        // The square's blocks of 16 pixels, joined along and across their rows.
        {"the square", {square}, {{528, 256, 224, 208}}},
        {"the square and the bar", {square, bar}, {{160, 64, 32, 32}, {528, 256, 224, 208}}},
        {"one pixel in the corner", {{1279, 719, 1, 1}}, {{1264, 704, 16, 16}}},
    };
    for (const auto& c : cases) {
        PictureKeeper keeper;
        Frame frame(1280, 720);
        const auto first = take(keeper, frame);
        ASSERT_TRUE(first) << c.what;
        EXPECT_FALSE(first->changed) << "the first picture is whole";
        for (const auto& r : c.painted)
            frame.fill(r, 0xE03030);
        const auto next = take(keeper, frame);
        if (c.found.empty()) {
            EXPECT_FALSE(next) << c.what;
            continue;
        }
        ASSERT_TRUE(next) << c.what;
        ASSERT_TRUE(next->changed) << c.what;
        auto found = *next->changed;
        std::sort(found.begin(), found.end(),
                  [](auto& a, auto& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
        EXPECT_EQ(found, c.found) << c.what;
        EXPECT_EQ(next->changedSince, first->serial) << c.what;
        EXPECT_TRUE(frame.sameAs(*next)) << c.what;
    }
}

TEST(PictureKeeper, ManyScatteredChangesAreToldAsTheAreaAroundThem) {
    PictureKeeper keeper;
    Frame frame(1920, 1080);
    take(keeper, frame);
    for (int i = 0; i < 40; ++i)
        frame.fill({i * 128 % 1920, 100 + i * 20, 1, 1}, 0x3030E0);
    const auto next = take(keeper, frame);
    ASSERT_TRUE(next && next->changed);
    ASSERT_EQ(next->changed->size(), 1u);
    EXPECT_EQ(next->changed->front(), (PixelRect{0, 96, 1808, 800}));
}

TEST(PictureKeeper, WhatTheStreamSaysChangedIsTakenAsItSays) {
    PictureKeeper keeper;
    Frame frame(640, 480);
    take(keeper, frame);
    frame.fill({10, 10, 20, 20}, 0xE03030);
    const auto next =
        take(keeper, frame, std::vector<PixelRect>{{10, 10, 20, 20}, {600, 460, 100, 100}, {-5, -5, 10, 10}});
    ASSERT_TRUE(next && next->changed);
    EXPECT_EQ(*next->changed, (std::vector<PixelRect>{{10, 10, 20, 20}, {600, 460, 40, 20}, {0, 0, 5, 5}}));
    EXPECT_TRUE(frame.sameAs(*next));
}

// Frames the stream passed over for a newer one: the newest's damage tells only what changed since the frame
// before it, so what the passed ones changed is taken with it; one passed over without saying has the next
// frame compared whole.
TEST(PictureKeeper, WhatFramesPassedOverChangedIsTakenWithTheNext) {
    PictureKeeper keeper;
    Frame frame(640, 480);
    take(keeper, frame);
    frame.fill({0, 0, 32, 32}, 0xE03030);
    keeper.passOver(std::vector<PixelRect>{{0, 0, 32, 32}});
    frame.fill({320, 240, 16, 16}, 0x30E030);
    auto next = take(keeper, frame, std::vector<PixelRect>{{320, 240, 16, 16}});
    ASSERT_TRUE(next && next->changed);
    EXPECT_EQ(*next->changed, (std::vector<PixelRect>{{320, 240, 16, 16}, {0, 0, 32, 32}}));
    EXPECT_TRUE(frame.sameAs(*next));

    // One passed over without saying: the next frame is compared, and the frame after it says only its own
    // change.
    next.reset();
    frame.fill({600, 0, 16, 16}, 0x3030E0);
    keeper.passOver(std::nullopt);
    frame.fill({100, 400, 16, 16}, 0xE0E030);
    next = take(keeper, frame, std::vector<PixelRect>{{100, 400, 16, 16}});
    ASSERT_TRUE(next && next->changed);
    EXPECT_EQ(*next->changed, (std::vector<PixelRect>{{592, 0, 32, 16}, {96, 400, 32, 16}}));
    EXPECT_TRUE(frame.sameAs(*next));
    frame.fill({200, 200, 16, 16}, 0x101010);
    next = take(keeper, frame, std::vector<PixelRect>{{200, 200, 16, 16}});
    ASSERT_TRUE(next && next->changed);
    EXPECT_EQ(*next->changed, (std::vector<PixelRect>{{200, 200, 16, 16}}));
    EXPECT_TRUE(frame.sameAs(*next));
}

// A still screen whose square flips while a bar moves, pictures held downstream for a while (the encoder
// keeps the last one, a stage waits with another): every picture shows its own frame exactly, however few
// blocks were copied into it, and what it says changed covers every pixel that differs from the picture
// before.
TEST(PictureKeeper, PicturesHeldDownstreamAreNeverWrittenAndEachShowsItsFrame) {
    PictureKeeper keeper;
    Frame frame(320, 200);
    std::mt19937 random(7);
    std::vector<std::pair<std::shared_ptr<PixelBuffer>, Frame>> held;
    std::shared_ptr<PixelBuffer> previous;
    Frame previousFrame = frame;
    for (int step = 0; step < 400; ++step) {
        const int kind = int(random() % 4);
        if (kind == 0) frame.fill({120, 60, 80, 80}, step % 2 ? 0xE03030 : 0x3030E0);
        if (kind == 1) frame.fill({int(random() % 300), 10, 20, 8}, 0x909090 + step);
        if (kind == 2) frame.fill({int(random() % 310), int(random() % 190), 10, 10}, random());
        const auto picture = take(keeper, frame);
        if (!picture) {
            ASSERT_TRUE(previous &&
                        std::memcmp(frame.bytes.data(), previousFrame.bytes.data(), frame.bytes.size()) == 0)
                << "no picture only for a frame as it was, at step " << step;
            continue;
        }
        ASSERT_TRUE(frame.sameAs(*picture)) << "step " << step;
        if (previous) {
            ASSERT_TRUE(picture->changed);
            for (int y = 0; y < frame.height; ++y)
                for (int x = 0; x < frame.width; ++x) {
                    if (std::memcmp(previous->data + y * previous->stride + x * 4,
                                    picture->data + y * picture->stride + x * 4, 3) == 0)
                        continue;
                    const bool covered = std::any_of(
                        picture->changed->begin(), picture->changed->end(), [&](const PixelRect& r) {
                            return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                        });
                    ASSERT_TRUE(covered) << x << "," << y << " at step " << step;
                }
        }
        previous = picture;
        previousFrame = frame;
        held.emplace_back(picture, frame);
        // Let go of some, in any order.
        while (held.size() > 1 + random() % 4)
            held.erase(held.begin() + std::ptrdiff_t(random() % held.size()));
        for (const auto& [p, f] : held)
            ASSERT_TRUE(f.sameAs(*p)) << "a held picture was written, at step " << step;
    }
}

TEST(PictureKeeper, AfterForgettingOrANewSizeTheFrameIsTakenWhole) {
    PictureKeeper keeper;
    Frame frame(320, 200);
    take(keeper, frame);
    keeper.forget();
    const auto again = take(keeper, frame);
    ASSERT_TRUE(again) << "a frame as it was is a picture after forgetting";
    EXPECT_FALSE(again->changed);
    const Frame larger(640, 400);
    const auto resized = take(keeper, larger);
    ASSERT_TRUE(resized);
    EXPECT_FALSE(resized->changed);
    EXPECT_EQ(resized->width, 640);
    EXPECT_TRUE(larger.sameAs(*resized));
}

} // namespace
} // namespace quorvane::platform
