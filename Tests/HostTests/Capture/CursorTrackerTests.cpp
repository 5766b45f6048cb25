/*
 * Drives a cursor tracker by hand through a fake source and two manual queues, and checks what
 * reaches its position and shape callbacks. Pointer places are worked out on one queue and
 * pictures are taken on the other. Both share a clock, so a test must run both before a new
 * picture's id shows up in a position. The first fixture covers a source that is polled on ticks,
 * the derived one a source that announces its changes. The expected counts depend on how much
 * simulated time has passed.
 */
#include "Host/Capture/CursorTracker.hpp"

#include "Support/FakeCursorSource.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

// A 2 by 2 picture in one colour, so two arrows differ only in colour or hot spot.
platform::CursorImage arrow(std::uint32_t colour, double hotX = 1, double hotY = 1) {
    platform::CursorImage image;
    image.width = 2;
    image.height = 2;
    image.hotX = hotX;
    image.hotY = hotY;
    image.pixels.assign(4, colour);
    return image;
}

struct Tracker : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.cursor");
    // Built on the first queue's clock, so moving time on that queue moves it here too.
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main", queue->clock());
    std::shared_ptr<platform::FakeCursorSource> source = std::make_shared<platform::FakeCursorSource>();
    std::shared_ptr<CursorTracker> tracker = CursorTracker::make(source, queue, main);
    std::vector<CursorPosition> positions;
    std::vector<CursorShape> shapes;
    // Offset and not square, so a mixed-up origin or axis shows: the pointer at (150, 75) gives
    // (150 - 100) / 200 = 0.25 and (75 - 50) / 100 = 0.25.
    platform::ScreenRect area{100, 50, 200, 100};

    void SetUp() override {
        tracker->onPosition = [this](const CursorPosition& p) { positions.push_back(p); };
        tracker->onShape = [this](const CursorShape& s) { shapes.push_back(s); };
        source->setPointer(platform::PointerLocation{150, 75});
        // The area is read through the fixture on each call, so a test can change it after the
        // start.
        tracker->start([this] { return area; });
    }
    // Moves time in 1 ms steps, running both queues' timers as they fall due.
    void run(std::int64_t micros) {
        // Small steps let the two queues take turns; one large jump would run all of the first
        // queue's timers before the second queue ran at all. The last step is cut to what remains,
        // so 2'500 runs as 1'000, 1'000 and 500.
        for (std::int64_t done = 0; done < micros; done += 1'000) {
            queue->advance(std::chrono::microseconds(std::min<std::int64_t>(1'000, micros - done)));
            // The shared clock has already moved, so this adds no time and only runs what is now
            // due on main.
            main->advance(std::chrono::microseconds(0));
        }
    }
    // A pointer resting since its one report is reported again after each second, not at the second itself.
    void expectARepeatAfterEachSecond() {
        // The caller must have let exactly one report out, with no time passed since; the counts
        // below build on that.
        ASSERT_EQ(positions.size(), 1u);
        run(1'000'000);
        EXPECT_EQ(positions.size(), 1u) << "exactly one second old is not yet a repeat";
        run(8'000);
        EXPECT_EQ(positions.size(), 2u);
        // The second report came at 1.008 s at the latest, so another 1.008 s takes in its full
        // second and the tick after it.
        run(1'008'000);
        EXPECT_EQ(positions.size(), 3u);
    }
};

TEST_F(Tracker, ARestingPointerIsReportedOnceThenAgainAfterEachSecond) {
    queue->drain();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0], (CursorPosition{0.25f, 0.25f, true, 0}));
    expectARepeatAfterEachSecond();
}

// The pointer at (40, 250) lies left of and below the area: (40 - 100) / 200 = -0.3 and (250 - 50)
// / 100 = 2.0.
TEST_F(Tracker, PositionsAreFractionsOfTheCapturedAreaAndAreNotClamped) {
    queue->drain();
    source->setPointer(platform::PointerLocation{40, 250});
    run(8'000);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_FLOAT_EQ(positions[1].x, -0.3f);
    EXPECT_FLOAT_EQ(positions[1].y, 2.0f);
    // A width of zero would be the divisor for x, so no position can be worked out although the
    // pointer has moved.
    area = {0, 0, 0, 100};
    source->setPointer(platform::PointerLocation{10, 10});
    run(8'000);
    EXPECT_EQ(positions.size(), 2u) << "an area without width skips the tick";
}

TEST_F(Tracker, EachShapesPictureIsSentOnceAndLaterOnlyItsIdChanges) {
    source->setImage(arrow(0xFF000000));
    main->drain();
    ASSERT_EQ(shapes.size(), 1u);
    const auto first = shapes[0].id;
    run(8'000);
    EXPECT_EQ(positions.back().shape, first) << "a shape change alone gives a report";
    source->setImage(arrow(0xFFFFFFFF));
    run(50'000);
    ASSERT_EQ(shapes.size(), 2u);
    const auto second = shapes[1].id;
    EXPECT_NE(first, second);
    for (int i = 0; i < 4; ++i) {
        source->setImage(arrow(i % 2 ? 0xFFFFFFFF : 0xFF000000));
        // 50 ms for the new picture to be noticed and 8 ms for a tick to report its id. Even
        // rounds show the first colour again, odd rounds the second.
        run(58'000);
        EXPECT_EQ(positions.back().shape, i % 2 ? second : first);
    }
    EXPECT_EQ(shapes.size(), 2u);
    // Six pictures were set but only two differ, so the repeats are recognised by id without being
    // encoded again.
    EXPECT_EQ(source->pngCount(), 2);
    EXPECT_EQ(shapes[0].width, 2.0f);
    EXPECT_EQ(shapes[0].hotX, 1.0f);
}

TEST_F(Tracker, AHotSpotMovedAlongOneAxisMakesANewShape) {
    const Bytes picture = platform::CursorSource::identity(arrow(0xFF000000));
    const auto base = CursorTracker::shapeID(picture, 1, 1);
    EXPECT_NE(CursorTracker::shapeID(picture, 2, 1), base);
    EXPECT_NE(CursorTracker::shapeID(picture, 1, 2), base);
    // In eighths, 1.01 is 8.08 and falls on the same step as 1, which is 8, so tiny differences do
    // not make new shapes.
    EXPECT_EQ(CursorTracker::shapeID(picture, 1.01, 1), base) << "eighths of a point are the unit";
    // Far beyond what a 32-bit integer holds; the id must still not be 0, the value positions
    // carry while there is no shape.
    EXPECT_NE(CursorTracker::shapeID(picture, 1e30, 1), 0u);
    source->setImage(arrow(0xFF000000, 1, 1));
    run(50'000);
    // The pixels stay the same and only the hot spot's y moves, which must be enough for a second
    // shape.
    source->setImage(arrow(0xFF000000, 1, 3));
    run(50'000);
    EXPECT_EQ(shapes.size(), 2u);
}

// In 200 ms the picture is looked at many times, yet encoding is tried once. No shape goes out,
// but positions still carry its id, which is not 0.
TEST_F(Tracker, APictureThatCannotBeEncodedIsNeverTriedAgainButBecomesTheShape) {
    source->setPngFails(true);
    source->setImage(arrow(0xFF00FF00));
    run(200'000);
    EXPECT_TRUE(shapes.empty());
    EXPECT_EQ(source->pngCount(), 1);
    EXPECT_NE(positions.back().shape, 0u);
}

// A source that tells its changes (the stream's metadata on Wayland): read only when it tells, at once, and
// a resting pointer's place still goes again after each second.
struct ToldTracker : Tracker {
    void SetUp() override {
        // Set before the base class starts the tracker, so it begins with a source that tells and
        // already has a picture.
        source->setTells(true);
        source->setImage(arrow(0xFF000000));
        Tracker::SetUp();
        queue->drain();
        main->drain();
    }
};

TEST_F(ToldTracker, IsReadOnlyWhenTheSourceTellsAndAtOnce) {
    ASSERT_EQ(positions.size(), 1u);
    ASSERT_EQ(shapes.size(), 1u);
    const int pointerReads = source->pointerReads(), imageReads = source->imageReads();
    run(500'000);
    EXPECT_EQ(source->pointerReads(), pointerReads) << "no ticks while nothing changes";
    EXPECT_EQ(source->imageReads(), imageReads);
    source->setPointer(platform::PointerLocation{200, 100});
    // The argument says whether the picture changed too: false for a move alone, true for a new
    // picture.
    source->tell(false);
    queue->drain();
    ASSERT_EQ(positions.size(), 2u) << "a move is reported without waiting for a tick";
    EXPECT_EQ(positions[1], (CursorPosition{0.5f, 0.5f, true, shapes[0].id}));
    EXPECT_EQ(source->imageReads(), imageReads) << "a move alone does not read the picture";
    source->setImage(arrow(0xFFFFFFFF));
    source->tell(true);
    // Main goes first because it takes the new picture; the position carrying the new id then goes
    // out on the other queue.
    main->drain();
    queue->drain();
    ASSERT_EQ(shapes.size(), 2u);
    EXPECT_EQ(positions.back().shape, shapes[1].id);
}

TEST_F(ToldTracker, ARestingPointerIsReportedAgainAfterEachSecond) {
    const int pointerReads = source->pointerReads();
    expectARepeatAfterEachSecond();
    EXPECT_EQ(source->pointerReads() - pointerReads, 2) << "one look for each repeat";
    tracker->stop();
    // Long enough for more repeats if a timer had outlived the stop.
    run(3'000'000);
    EXPECT_EQ(positions.size(), 3u) << "a stopped tracker leaves no repeat behind";
}

TEST_F(Tracker, KnownFnvValue) {
    // FNV-1a of "a" is 0xE40C292C; the hot spot (0, 0) then mixes in two zero words.
    const std::uint32_t h = 0xE40C292Cu;
    // XOR with a zero word changes nothing, so each of the two words leaves just one
    // multiplication by the FNV prime, wrapping at 32 bits.
    const std::uint32_t expected = (h * 16'777'619u) * 16'777'619u;
    EXPECT_EQ(CursorTracker::shapeID(asBytes("a"), 0, 0), expected);
}

// Nothing runs between start and stop, so whatever start has queued meets a tracker already
// stopped. One report may still get out, but three seconds bring no repeat, and a picture set
// after the stop is not encoded.
TEST(TrackerStop, AStopRightAfterStartLeavesNoTimers) {
    auto queue = platform::ManualQueue::make("quorvane.cursor");
    auto main = platform::ManualQueue::make("main", queue->clock());
    auto source = std::make_shared<platform::FakeCursorSource>();
    source->setPointer(platform::PointerLocation{1, 1});
    auto tracker = CursorTracker::make(source, queue, main);
    int reports = 0;
    tracker->onPosition = [&](const CursorPosition&) { ++reports; };
    tracker->start([] { return platform::ScreenRect{0, 0, 10, 10}; });
    tracker->stop();
    main->drain();
    source->setImage(arrow(0xFF000000));
    queue->advance(std::chrono::seconds(3));
    main->advance(std::chrono::seconds(0));
    EXPECT_LE(reports, 1);
    EXPECT_EQ(source->pngCount(), 0);
}

} // namespace
} // namespace quorvane::host
