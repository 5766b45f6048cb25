#include "Platform/Video/VideoDecoder.hpp"
#include "Platform/Video/VideoEncoder.hpp"
#include "Platform/Wayland/PictureKeeper.hpp"
#include "PlatformTests/Video/EncodedUnits.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorvane;
using namespace quorvane::platform;

namespace {

bool madeHere(const VideoEncoderOutput& out) {
    for (const auto unit : out.units)
        if (!unit.empty() && (unit[0] & 0x1F) == 8) return true;
    return false;
}

} // namespace

// GNOME's screen cast says nothing of what changed: the Wayland capture finds it by comparing each frame with
// the picture before, and its pictures must take libx264's small-change paths as X's damage does, the
// encoder never running for a bar that moves or a square that changes colour (each a picture made here, raw
// blocks or the rectangle's own encoder), while the encode stage holds the picture it took last, and
// nothing at all for a frame drawn again as it was. The viewer's decoder shows each frame: the bar exactly,
// the square near its colour.
TEST(WaylandPictures, SmallChangesOfTheStreamGoByTheSmallChangeEncoders) {
    constexpr int w = 1280, h = 720;
    std::string error;
    auto encoder = videotests::x264At10Megabits(w, h, error);
    ASSERT_TRUE(encoder) << error;

    // Stripes 40 pixels wide, where `v` is negative.
    Bytes frame(std::size_t(w) * h * 4);
    const auto paint = [&](PixelRect r, int v) {
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x)
                std::fill_n(frame.begin() + (std::ptrdiff_t(y) * w + x) * 4, 3,
                            std::uint8_t(v >= 0 ? v : 120 + (x / 40) % 2 * 60));
    };
    paint({0, 0, w, h}, -1);
    PictureKeeper keeper;
    std::shared_ptr<PixelBuffer> held;
    std::int64_t pts = 0;
    const auto encode = [&](const EncodeOptions& options) {
        auto picture = keeper.take(frame.data(), w * 4, w, h);
        if (picture) held = picture;
        pts += 16'667;
        return picture ? encoder->encode(*picture, options, pts) : std::nullopt;
    };

    std::unique_ptr<VideoDecoder> decoder;
    FrameConverter converter;
    Bytes shown(frame.size());
    const auto decode = [&](const VideoEncoderOutput& out) {
        if (!decoder)
            decoder = VideoDecoder::make(VideoStream::h264, out.parameterSets,
                                         {.allowHardware = false, .threads = 1});
        ASSERT_TRUE(decoder);
        const auto decoded = decoder->decode(videotests::lengthPrefixed(out.units));
        ASSERT_TRUE(decoded);
        ASSERT_TRUE(converter.toBGRA(*decoded, shown.data(), w * 4, w, h));
    };
    const auto at = [&](const Bytes& b, int x, int y) {
        return b[(std::size_t(y) * w + std::size_t(x)) * 4 + 1];
    };

    EncodeOptions key;
    key.forceKeyframe = true;
    auto first = encode(key);
    ASSERT_TRUE(first);
    ASSERT_NO_FATAL_FAILURE(decode(*first));
    EncodeOptions sharpen;
    sharpen.sharpen = true;
    for (int i = 0; i < 8; ++i) {
        auto out = encoder->encode(*held, sharpen, pts += 16'667);
        ASSERT_TRUE(out);
        ASSERT_NO_FATAL_FAILURE(decode(*out));
        if (out->sharp) break;
    }
    EXPECT_FALSE(keeper.take(frame.data(), w * 4, w, h)) << "drawn again as it was";

    // A bar of 24x12 near the bottom stepping 8 pixels at a time across block edges (its place behind it
    // drawn as before), and a square in the middle that changes colour, alone or while the bar moves.
    struct Step {
        bool barMoves;
        int square; // its new colour; -1: none
        const char* what;
    };
    const Step steps[] = {{true, -1, "the bar"},
                          {true, -1, "the bar again"},
                          {true, -1, "the bar's third step"},
                          {false, 30, "the square"},
                          {true, 230, "the square while the bar moves"},
                          {true, -1, "the bar beside it"},
                          {false, 30, "the square again"}};
    PixelRect bar{92, 650, 24, 12};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.barMoves) {
            paint(bar, -1);
            bar.x += 8;
            paint(bar, 0);
        }
        if (step.square >= 0) paint({540, 260, 200, 200}, step.square);
        const auto out = encode({});
        ASSERT_TRUE(out);
        EXPECT_TRUE(madeHere(*out)) << "libx264 ran for it";
        EXPECT_TRUE(out->sharp);
        ASSERT_NO_FATAL_FAILURE(decode(*out));
        for (int y = bar.y; y < bar.y + bar.height; ++y)
            for (int x = bar.x - 8; x < bar.x + bar.width; ++x)
                ASSERT_EQ(at(shown, x, y), at(frame, x, y))
                    << "the bar and its place behind it, " << x << "," << y;
        EXPECT_NEAR(at(shown, 640, 360), at(frame, 640, 360), 12) << "the square";
    }
}
