/*
 * Runs real encoded pictures through the decoder and screen of a SessionMedia and checks what each
 * reports. A submitted frame comes back through the callbacks either as a picture or as the ID of
 * a frame that gave none, and the tests pass the pictures on to the screen by hand. Failures told
 * to the screen can reach back to the decoder: enough of them close together end its session and
 * change the layout it decodes to. Time is a manual clock, so the spacing of failures is exact.
 */
#include "Client/Session/SessionMedia.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client;
using platform::VideoFrame;
using platform::VideoStream;

namespace {

// Collects what the decoder's callbacks and the log deliver. The media is declared last because
// its constructor uses the clock and its callbacks write to the lists: these are built before it
// and destroyed after it.
struct Fixture {
    std::vector<std::string> lines;
    std::vector<std::shared_ptr<DecodedPicture>> pictures;
    std::vector<std::uint32_t> noPictures;
    int gone = 0;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    SessionMedia media;

    explicit Fixture(MediaSwitches switches = {})
        : media(
              switches, [this](std::string_view l) { lines.emplace_back(l); }, SessionClock::over(clock),
              false) {
        // Results are in the lists by the time submit() returns, which is why the tests read them
        // without draining a queue.
        media.decoder->start(
            nullptr, [this](std::shared_ptr<DecodedPicture> p) { pictures.push_back(std::move(p)); },
            [this](std::uint32_t id) { noPictures.push_back(id); }, [this] { ++gone; });
    }
    // Check the number of pictures first: at() throws for a missing one. The picture must be a
    // FramePicture, or the cast gives null.
    std::shared_ptr<const VideoFrame> frameOf(std::size_t i) {
        return std::dynamic_pointer_cast<FramePicture>(pictures.at(i))->frame;
    }
    bool logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

} // namespace

TEST(FrameDecoder, NeedsParameterSetsFirstThenDecodesEveryFrameAtOnce) {
    auto h264 = clienttest::frames(VideoStream::h264, 64, 48, 3);
    if (h264.empty()) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    Fixture f;
    // The second frame has ID 2 and no parameter sets, so before any key frame it can only be
    // reported as giving no picture.
    PictureFrame headless = h264[1];
    f.media.decoder->submit(headless);
    EXPECT_EQ(f.noPictures, std::vector<std::uint32_t>{2});
    for (const auto& frame : h264)
        f.media.decoder->submit(frame);
    ASSERT_EQ(f.pictures.size(), 3u);
    EXPECT_EQ(f.pictures[0]->frameID, 1u);
    EXPECT_EQ(f.pictures[0]->width, 64);
    EXPECT_EQ(f.frameOf(0)->layout, VideoFrame::Layout::yuv420);
    EXPECT_TRUE(f.logged("the picture is H.264"));
    // After a reset the next frame without parameter sets gives nothing.
    f.media.decoder->reset();
    f.media.decoder->submit(h264[2]);
    EXPECT_EQ(f.noPictures.back(), 3u);
}

TEST(FrameDecoder, ASwitchToHevcMakesANewSessionAndSaysSo) {
    auto h264 = clienttest::frames(VideoStream::h264, 64, 48, 1);
    auto hevc = clienttest::frames(VideoStream::hevc, 64, 48, 1, false, 2);
    if (h264.empty() || hevc.empty()) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    Fixture f;
    f.media.decoder->submit(h264[0]);
    // No reset comes between the two: the HEVC frame alone makes the decoder change over.
    f.media.decoder->submit(hevc[0]);
    ASSERT_EQ(f.pictures.size(), 2u);
    EXPECT_TRUE(f.logged("the picture is HEVC"));
}

TEST(FrameDecoder, ThreeScreenFailuresInThreeSecondsTurnA444StreamToRGB) {
    auto hevc444 = clienttest::frames(VideoStream::hevc, 64, 48, 2, true);
    if (hevc444.empty()) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    Fixture f;
    f.media.decoder->submit(hevc444[0]);
    ASSERT_EQ(f.pictures.size(), 1u);
    EXPECT_EQ(f.frameOf(0)->layout, VideoFrame::Layout::yuv444);
    EXPECT_TRUE(f.logged("the stream is 4:4:4; decoding to 4:4:4"));
    // The failures fall at 0, 500 and 1000 ms, well inside three seconds. Each is followed by a
    // show(), which still takes the picture, even on the round that turns the stream to RGB.
    for (int i = 0; i < 3; ++i) {
        f.media.screen->failed("refused");
        EXPECT_TRUE(f.media.screen->show(f.pictures[0]));
        f.clock->advance(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(f.logged("the display layer failed (refused); flushed, carrying on in 4:4:4"));
    EXPECT_TRUE(
        f.logged("the display layer refused a 4:4:4 picture three times running (refused); decoding to RGB "
                 "instead"));
    EXPECT_EQ(f.gone, 1);
    EXPECT_TRUE(f.media.decoder->rgbFor444());
    f.media.decoder->submit(hevc444[1]); // no parameter sets: the session is gone
    EXPECT_EQ(f.noPictures.back(), 2u);
    // The first frame brings its parameter sets again, so a new session opens, now decoding the
    // same 4:4:4 stream to BGRA.
    f.media.decoder->submit(hevc444[0]);
    ASSERT_EQ(f.pictures.size(), 2u);
    EXPECT_EQ(f.frameOf(1)->layout, VideoFrame::Layout::bgra);
    const auto before = f.lines.size();
    // Once in RGB there is nothing further to fall back to, so another failure adds no line to the
    // log.
    f.media.screen->failed("refused");
    f.media.screen->show(f.pictures[1]);
    EXPECT_EQ(f.lines.size(), before);
}

TEST(FrameDecoder, SpreadOutFailuresNeverSwitch) {
    auto hevc444 = clienttest::frames(VideoStream::hevc, 64, 48, 1, true);
    if (hevc444.empty()) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    Fixture f;
    f.media.decoder->submit(hevc444[0]);
    // The failures fall at 0, 1600, 3200 and 4800 ms. Any three in a row span 3200 ms, just over
    // the three seconds, so even four of them never count as a run.
    for (int i = 0; i < 4; ++i) {
        f.media.screen->failed("");
        f.media.screen->show(f.pictures[0]);
        f.clock->advance(std::chrono::milliseconds(1600));
    }
    EXPECT_EQ(f.gone, 0);
    EXPECT_TRUE(f.logged("the display layer failed (no reason given); flushed, carrying on in 4:4:4"));
}

TEST(FrameDecoder, SwitchesTakeHevcAwayAndKeepPicturesOffTheScreen) {
    auto h264 = clienttest::frames(VideoStream::h264, 32, 32, 1);
    if (h264.empty()) FAIL() << "the H.264 and HEVC encoders (libx264, libx265) did not open";
    Fixture f(MediaSwitches{.noHevc = true, .noPicture = true});
    EXPECT_EQ(f.media.decoder->abilities(), (PictureAbilities{false, true, false}));
    f.media.decoder->submit(h264[0]);
    ASSERT_EQ(f.pictures.size(), 1u);
    // Only the showing is held back: the frame was decoded as usual, show() answers false, and the
    // screen still keeps the picture as its last image.
    EXPECT_FALSE(f.media.screen->show(f.pictures[0]));
    EXPECT_TRUE(f.media.screen->lastImage());
}
