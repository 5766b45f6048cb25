#include "CaptureFixture.hpp"

#include "Host/Diagnostics/StillScreenTest.hpp"

namespace quorvane::host::testing {
namespace {

using Pacing = CaptureFixture;

TEST_F(Pacing, FortyPercentToleranceIsTheAcceptEdgeAndTheDueTimeAdvancesByOneInterval) {
    start(settings(EncoderTier::hevc, 60));
    deliverAndRun(); // after a gap: due half an interval later
    advanceMicros(8'333 - 6'667);
    deliverAndRun(); // T - 6,667: too early
    advanceMicros(1);
    deliverAndRun(); // T - 6,666: taken
    auto counters = encoder->takeCounters();
    EXPECT_EQ(counters.delivered, 3);
    EXPECT_EQ(counters.throttled, 1);
    // In a steady stream the next frame is due one interval after the last due time.
    advanceMicros(16'665);
    deliverAndRun();
    EXPECT_EQ(encoder->takeCounters().throttled, 1);
    advanceMicros(1);
    deliverAndRun();
    EXPECT_EQ(encoder->takeCounters().throttled, 0);
}

// After a pause an early picture waits for its due time (less the tolerance).
TEST_F(Pacing, AnEarlyPictureWaitsForItsDueTimeAndANewerOneTakesItsPlace) {
    start(settings(EncoderTier::hevc, 60));
    deliverAndRun(0x010101); // due half an interval (8,333 us) later
    advanceMicros(1'000);
    deliverAndRun(0x020202); // early, and the screen stays still afterwards
    ASSERT_EQ(frames.size(), 1u);
    // Let through at the due time less the tolerance: 8,333 - 6,666 = 1,667 us after the first.
    run(666);
    EXPECT_EQ(frames.size(), 1u);
    run(1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(colourOf(frames[1]), 0x020202u);
    EXPECT_EQ(encoder->takeCounters().throttled, 1);

    // Two early pictures: only the newer one goes, at the due time.
    advanceMicros(1'000);
    deliverAndRun(0x030303);
    advanceMicros(1'000);
    deliverAndRun(0x040404);
    run(20'000);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(colourOf(frames[2]), 0x040404u);
    const auto counters = encoder->takeCounters();
    EXPECT_EQ(counters.throttled, 2);
    EXPECT_EQ(counters.replaced, 1);

    // A held picture is dropped by a pause.
    advanceMicros(1'000);
    deliverAndRun(0x050505);
    encoder->setPaused(true);
    run(50'000);
    EXPECT_EQ(frames.size(), 3u);
}

// A steady stream whose pictures come a little more than the tolerance ahead of the due times: were early
// pictures held for their due time, every picture of it would wait; instead each goes on as it lands.
TEST_F(Pacing, AStreamAheadOfTheDueTimesIsNotHeldBackByThem) {
    start(settings(EncoderTier::hevc, 60));
    // A steady stream: three pictures an interval apart, each taken as it comes.
    for (std::uint32_t i = 0; i < 3; ++i) {
        if (i > 0) advanceMicros(16'666);
        deliverAndRun(0x010101 * (i + 1));
    }
    ASSERT_EQ(frames.size(), 3u);
    // One 7,333 us early, kept as the last word, and the stream goes on an interval after it.
    advanceMicros(1'000);
    deliverAndRun(0x0A0A0A);
    ASSERT_EQ(frames.size(), 3u);
    for (std::uint32_t i = 0; i < 10; ++i) {
        advanceMicros(16'666);
        deliverAndRun(0x100000 + i);
        ASSERT_EQ(frames.size(), 4u + i) << "picture " << i << " waited";
        EXPECT_EQ(colourOf(frames.back()), 0x100000 + i);
    }
    // The kept picture never went: the stream's next one took its place.
    run(100'000);
    EXPECT_EQ(frames.size(), 13u);
    EXPECT_EQ(encoder->takeCounters().replaced, 1);

    // Kept as the last word when nothing follows: it goes an interval less the tolerance after its due time.
    advanceMicros(16'666);
    deliverAndRun(0x200000);
    advanceMicros(16'666);
    deliverAndRun(0x200001);
    advanceMicros(1'000);
    deliverAndRun(0x200002);
    ASSERT_EQ(frames.size(), 15u);
    // Due 8,333 us after the last: 8,333 + 16,666 - 6,666 = 18,333 us after it.
    run(17'332);
    EXPECT_EQ(frames.size(), 15u);
    run(1);
    ASSERT_EQ(frames.size(), 16u);
    EXPECT_EQ(colourOf(frames.back()), 0x200002u);
}

// A small change beside something that moves every frame (a square turning red beside a ticking clock) goes
// on as it lands, between the paced pictures, once an interval; the paced pictures keep their due times. A
// larger change, or one whose picture does not say what changed, waits for the stream's next picture.
TEST_F(Pacing, ASmallChangeGoesBetweenThePacedPicturesOnceAnInterval) {
    using Rects = std::optional<std::vector<platform::PixelRect>>;
    const auto deliverChanged = [&](std::uint32_t rgb, Rects changed) {
        auto picture = std::make_shared<platform::PixelBuffer>(*platform::PixelBuffer::solid(64, 36, rgb));
        picture->changed = std::move(changed);
        capture->latest()->deliver(picture);
        queue->drain();
    };
    struct Case {
        const char* name;
        Rects changed;
        bool atOnce;
    };
    const Case cases[] = {
        {"a quarter of the picture", std::vector<platform::PixelRect>{{0, 0, 32, 18}}, true},
        {"two places, a quarter together", std::vector<platform::PixelRect>{{0, 0, 16, 18}, {40, 10, 16, 18}},
         true},
        {"a little more than a quarter", std::vector<platform::PixelRect>{{0, 0, 33, 18}}, false},
        {"no word of what changed", std::nullopt, false},
    };
    start(settings(EncoderTier::hevc, 60));
    // The clock's steady stream.
    std::uint32_t tick = 0x010000;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) advanceMicros(16'666);
        deliverAndRun(++tick);
    }
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = frames.size();
        // Due half an interval after the clock's picture: 1,000 us after it is early.
        advanceMicros(1'000);
        deliverChanged(0xE03030, c.changed);
        ASSERT_EQ(frames.size(), before + (c.atOnce ? 1 : 0));
        if (c.atOnce) {
            EXPECT_EQ(colourOf(frames.back()), 0xE03030u);
            // A second small change in the same interval waits for the stream's next picture.
            advanceMicros(500);
            deliverChanged(0x3030E0, std::vector<platform::PixelRect>{{0, 0, 8, 8}});
            EXPECT_EQ(frames.size(), before + 1);
        }
        // The clock's next picture is on time, as it was before the change, and takes a held one's place.
        advanceMicros(c.atOnce ? 15'166 : 15'666);
        deliverAndRun(++tick);
        ASSERT_EQ(frames.size(), before + (c.atOnce ? 2 : 1));
        EXPECT_EQ(colourOf(frames.back()), tick);
    }
    run(100'000);
    EXPECT_EQ(frames.size(), 3u + 6u);
}

TEST_F(Pacing, TheStillTestSwitchLetsPicturesThroughOnlyThreeSecondsInSix) {
    // Without the switch every second of the clock lets pictures through; with it, seconds 3-5 of each six
    // are still.
    for (const bool still : {false, true}) {
        SCOPED_TRACE(still ? "--still-test" : "plain");
        frames.clear();
        inFrontOfPacer = StillScreenTest::ifAsked(still);
        start(settings(EncoderTier::hevc, 1));
        const std::uint64_t second = now() / 1'000'000;
        run(std::int64_t((second + 6 - second % 6) * 1'000'000 - now())); // the start of a six-second turn
        for (int i = 0; i < 6; ++i) {
            deliverAndRun(0x010101u * std::uint32_t(i + 1));
            run(1'000'000);
        }
        ASSERT_EQ(frames.size(), still ? 3u : 6u);
        EXPECT_EQ(colourOf(frames.back()), still ? 0x030303u : 0x060606u);
        encoder.reset();
        queue->drain();
    }
}

TEST_F(Pacing, ABurstWhileTheEncoderIsBusyLeavesOnlyTheNewestPending) {
    start();
    for (std::uint32_t colour : {0x010101u, 0x020202u, 0x030303u}) {
        deliver(colour);
        advanceMicros(20'000);
    }
    queue->drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(colourOf(frames[0]), 0x030303u);
    auto counters = encoder->takeCounters();
    EXPECT_EQ(counters.replaced, 2);
    EXPECT_EQ(counters.encoded, 1);
    EXPECT_EQ(encoder->takeCounters(), CaptureEncoder::Counters{});
}

TEST_F(Pacing, ResizeHoldsFiftyMillisecondsButResumingDoesNot) {
    start();
    encoder->reconfigure(32, 18, 1920, 1080, EncoderMode::normal, std::nullopt, std::nullopt);
    queue->drain();
    ASSERT_EQ(capture->streams.size(), 2u);
    EXPECT_TRUE(capture->streams[0]->stopped());
    advanceMicros(49'999);
    deliverAndRun();
    EXPECT_EQ(encoder->takeCounters().delivered, 0);
    advanceMicros(1);
    deliverAndRun();
    EXPECT_EQ(encoder->takeCounters().delivered, 1);

    encoder->setPaused(true);
    advanceMicros(100'000);
    deliverAndRun();
    EXPECT_EQ(encoder->takeCounters().delivered, 0);
    encoder->setPaused(false);
    deliverAndRun();
    EXPECT_EQ(encoder->takeCounters().delivered, 1);
}

TEST_F(Pacing, AKeyframeOnAStillScreenComesFromTheLastFrameTwoIntervalsLaterButNotWhilePaused) {
    start();
    deliver(0x445566);
    queue->drain();
    ASSERT_EQ(frames.size(), 1u);
    run(500'000);
    encoder->requestKeyframe();
    run(32'000);
    EXPECT_EQ(frames.size(), 1u);
    run(1'000);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[1].flags.contains(VideoFlags::keyframe));
    EXPECT_EQ(colourOf(frames[1]), 0x445566u);

    encoder->setPaused(true);
    encoder->requestKeyframe();
    run(1'000'000);
    EXPECT_EQ(frames.size(), 2u);
}

TEST_F(Pacing, ARateOfZeroOrOneMeansOneFrameASecondAndATwoSecondKick) {
    for (int fps : {0, 1}) {
        frames.clear();
        start(settings(EncoderTier::hevc, fps));
        deliverAndRun(); // the next is due half an interval later, less 400 ms of tolerance
        advanceMicros(99'999);
        deliverAndRun();
        EXPECT_EQ(encoder->takeCounters().throttled, 1) << fps;
        queue->drain();
        run(3'000'000);
        encoder->requestKeyframe();
        const auto before = frames.size();
        run(1'999'000);
        EXPECT_EQ(frames.size(), before) << fps;
        run(1'000);
        EXPECT_EQ(frames.size(), before + 1) << fps;
        encoder->stop();
        queue->drain();
    }
}

// Each stage on a queue of its own, all on one clock; started, with the first stream running.
struct PicturePathStages : ::testing::Test {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualQueue> captureQueue =
        platform::ManualQueue::make("quorvane.capture", clock);
    std::shared_ptr<platform::ManualQueue> pacerQueue = platform::ManualQueue::make("quorvane.pacer", clock);
    std::shared_ptr<platform::ManualQueue> encodeQueue =
        platform::ManualQueue::make("quorvane.encode", clock);
    std::shared_ptr<platform::FakeScreenCapture> screen = std::make_shared<platform::FakeScreenCapture>();
    std::shared_ptr<platform::FakeVideoEncoderFactory> encoders =
        std::make_shared<platform::FakeVideoEncoderFactory>();
    std::shared_ptr<CaptureEncoder> encoder;
    std::vector<EncodedFrame> frames;
    std::shared_ptr<CollectedFrames> sink = std::make_shared<CollectedFrames>(frames);

    void SetUp() override {
        CaptureEncoder::Services services;
        services.capture = screen;
        services.encoders = encoders;
        services.captureQueue = captureQueue;
        services.pacerQueue = pacerQueue;
        services.encodeQueue = encodeQueue;
        services.options.noSharpen = true;
        services.log = [](const std::string&) {};
        encoder = CaptureEncoder::make(CaptureFixture::settings(), services);
        encoder->setFrameSink(sink);
        encoder->start();
        captureQueue->drain();
        encodeQueue->drain();
        ASSERT_TRUE(screen->latest());
    }
    // A picture of one colour passes the pacer; the encoder's queue is not run.
    void paced(std::uint32_t rgb) {
        screen->latest()->deliver(platform::PixelBuffer::solid(64, 36, rgb));
        pacerQueue->drain();
    }
};

TEST_F(PicturePathStages, AStageWhoseQueueIsBusyKeepsOnlyTheNewestPicture) {
    // Two pictures pass the pacer while the encoder's queue is busy: the second takes the first one's place.
    paced(0x0000AA);
    clock->advance(std::chrono::milliseconds(20));
    paced(0x0000BB);
    EXPECT_TRUE(frames.empty());
    encodeQueue->drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(CaptureFixture::colourOf(frames[0]), 0x0000BBu);
    const auto counters = encoder->takeCounters();
    EXPECT_EQ(counters.callbacks, 2);
    EXPECT_EQ(counters.delivered, 2);
    EXPECT_EQ(counters.replaced, 1);
    EXPECT_EQ(counters.encoded, 1);
}

// An encoder slower than the pictures' interval: a recovery asked while one picture is encoded is taken by
// the next picture, not left behind every picture that keeps arriving.
TEST_F(PicturePathStages, ARecoveryAskedDuringAnEncodeIsTakenByTheNextPicture) {
    // While the first picture is encoded (40 ms), the viewer asks for a recovery and the next picture passes
    // the pacer.
    bool once = false;
    encoders->duringEncode = [&] {
        if (std::exchange(once, true)) return;
        clock->advance(std::chrono::milliseconds(40));
        encoder->requestRecovery();
        paced(0x0000BB);
    };
    paced(0x0000AA);
    encodeQueue->drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(CaptureFixture::colourOf(frames[1]), 0x0000BBu);
    EXPECT_EQ(frames[1].flags, VideoFlags::keyframe | VideoFlags::recoveryPoint | VideoFlags::parameterSets);
}

// The fake screen, counting how often a display's size is looked up.
class CountingScreen final : public platform::ScreenCapture {
public:
    explicit CountingScreen(std::shared_ptr<platform::FakeScreenCapture> inner) : inner_(std::move(inner)) {}
    std::variant<std::shared_ptr<platform::CaptureStream>, std::string>
    startStream(const platform::CaptureStreamConfig& config,
                platform::CaptureStreamCallbacks callbacks) override {
        return inner_->startStream(config, std::move(callbacks));
    }
    std::optional<platform::ScreenRect> displayBounds(std::uint32_t displayID, bool fallBack) override {
        ++lookups;
        return inner_->displayBounds(displayID, fallBack);
    }
    int lookups = 0;

private:
    std::shared_ptr<platform::FakeScreenCapture> inner_;
};

using Sizes = CaptureFixture;

TEST_F(Sizes, ANewSizeWaitsForTheDisplaysChangeEventWithoutLookingAgain) {
    auto counting = std::make_shared<CountingScreen>(capture);
    screen = counting;
    start();
    std::vector<std::optional<std::string>> done;
    encoder->reconfigure(1280, 720, 1280, 720, EncoderMode::normal, std::nullopt, std::nullopt,
                         [&](std::optional<std::string> error) { done.push_back(error); });
    run(300'000);
    EXPECT_EQ(capture->streams.size(), 1u) << "the display still shows its old size";
    EXPECT_TRUE(done.empty());
    // A change to another display's size or to another size of this one ends nothing.
    capture->changeDisplay(1, {0, 0, 1024, 768});
    queue->drain();
    EXPECT_EQ(capture->streams.size(), 1u);
    capture->changeDisplay(1, {0, 0, 1280, 720});
    queue->drain();
    ASSERT_EQ(capture->streams.size(), 2u);
    EXPECT_TRUE(capture->streams[0]->stopped());
    EXPECT_EQ(done, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(problems,
              std::vector<std::string>{"waited 300 ms for the X server to show the new display size"});
    EXPECT_EQ(counting->lookups, 1) << "one look-up when the wait began, then only the server's events";
}

TEST_F(Sizes, ASizeTheDisplayNeverShowsIsGivenUpAfterASecond) {
    start();
    std::vector<std::optional<std::string>> done;
    encoder->reconfigure(1024, 768, 1024, 768, EncoderMode::normal, std::nullopt, std::nullopt,
                         [&](std::optional<std::string> error) { done.push_back(error); });
    run(999'999);
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(capture->streams.size(), 1u);
    run(1);
    EXPECT_EQ(done, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(capture->streams.size(), 2u) << "the stream starts again at whatever size the display has";
    EXPECT_EQ(problems,
              std::vector<std::string>{"waited 1000 ms for the X server to show the new display size"});
    // A change event after the wait ended starts nothing more.
    capture->changeDisplay(1, {0, 0, 1024, 768});
    queue->drain();
    EXPECT_EQ(capture->streams.size(), 2u);
}

using Restarts = CaptureFixture;

TEST_F(Restarts, ASilentStreamIsReplacedAtMostOnceInFifteenSeconds) {
    const std::string replacing = "; replacing the stream";
    auto replaced = [&](std::uint64_t acted) {
        problems.clear();
        encoder->restartIfSilent(acted);
        queue->drain();
        return problems.empty() ? std::optional<std::string>() : problems.back();
    };
    start();
    EXPECT_EQ(replaced(now()), std::nullopt) << "no frame has arrived yet";
    deliver();
    queue->drain();
    advanceMicros(1'000);
    const std::uint64_t acted = now();
    advanceMicros(2'500'000);
    EXPECT_EQ(replaced(acted), std::nullopt) << "2.5 s is not yet more than 2.5 s";
    EXPECT_EQ(capture->streams.size(), 1u);
    advanceMicros(1);
    auto text = replaced(acted);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "the client acted but screen capture has been silent for 2501 ms" + replacing);
    ASSERT_EQ(capture->streams.size(), 2u);
    EXPECT_TRUE(capture->streams[0]->stopped());
    EXPECT_FALSE(capture->streams[1]->stopped());

    advanceMicros(5'000'000);
    EXPECT_EQ(replaced(now() - 3'000'000), std::nullopt) << "within 15 s of the last";
    advanceMicros(10'000'001);
    EXPECT_TRUE(replaced(now() - 3'000'000));
}

TEST_F(Restarts, ReplacingGivesUpAfterTwentyAttempts) {
    start();
    deliver();
    queue->drain();
    advanceMicros(3'000'000);
    capture->startError = "no display";
    encoder->restartIfSilent(now() - 2'600'000);
    queue->drain();
    ASSERT_EQ(problems.size(), 1u);
    run(20 * 500'000);
    EXPECT_EQ(capture->streams.size(), 1u);
    capture->startError.reset();
    run(5'000'000);
    EXPECT_EQ(capture->streams.size(), 1u) << "no twenty-first attempt";
}

TEST_F(Restarts, AStreamThatFailsIsRestartedEveryHalfSecondUntilOneStarts) {
    start();
    capture->startError = "no display";
    capture->latest()->end(platform::CaptureStopReason::failed, 7);
    queue->drain();
    ASSERT_EQ(problems, std::vector<std::string>{"capture stopped (7); restarting"});
    run(1'500'000);
    EXPECT_EQ(capture->streams.size(), 1u);
    capture->startError.reset();
    run(500'000);
    EXPECT_EQ(capture->streams.size(), 2u);
    run(5'000'000);
    EXPECT_EQ(capture->streams.size(), 2u);
}

TEST_F(Restarts, StopSharingReportsOnlyWhileRunningAndStopIsFinal) {
    start();
    int told = 0;
    encoder->onUserStopped = [&] { ++told; };
    capture->latest()->end(platform::CaptureStopReason::userStopped, 0);
    queue->drain();
    EXPECT_EQ(told, 1);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "capture stopped by \"Stop Sharing\" on this computer");
    encoder->start();
    queue->drain();
    capture->latest()->end(platform::CaptureStopReason::userStopped, 0);
    encoder->stop();
    capture->latest()->end(platform::CaptureStopReason::userStopped, 0);
    queue->drain();
    EXPECT_EQ(told, 2);
    encoder->start();
    queue->drain();
    EXPECT_EQ(capture->streams.size(), 2u) << "a start after stop does nothing";
}

using Encoding = CaptureFixture;

TEST_F(Encoding, TheFirstPictureIsAKeyframeWithTheCodecsParameterSets) {
    for (auto [tier, sets] : {std::pair{EncoderTier::hevc, 3}, std::pair{EncoderTier::h264, 2},
                              std::pair{EncoderTier::h264Software, 2}}) {
        frames.clear();
        start(settings(tier));
        deliver();
        queue->drain();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].flags,
                  VideoFlags::keyframe | VideoFlags::recoveryPoint | VideoFlags::parameterSets);
        EXPECT_EQ(frames[0].payload.bytes()[0], sets);
        deliver(); // too early
        advanceMicros(20'000);
        deliver();
        queue->drain();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].flags, VideoFlags{});
        encoder->stop();
    }
}

TEST_F(Encoding, RecoveryIsAKeyframeUnlessLowLatencyOnAHardwareTierHasAcknowledgedTokens) {
    encoders->giveTokens = true;
    struct Case {
        EncoderTier tier;
        EncoderMode mode;
        bool acknowledge;
        VideoFlags expected;
    };
    const VideoFlags key = VideoFlags::keyframe | VideoFlags::recoveryPoint | VideoFlags::parameterSets;
    for (auto c : {Case{EncoderTier::hevc, EncoderMode::normal, true, key},
                   Case{EncoderTier::h264Software, EncoderMode::lowLatency, true, key},
                   Case{EncoderTier::hevc, EncoderMode::lowLatency, false, key},
                   Case{EncoderTier::hevc, EncoderMode::lowLatency, true, VideoFlags::recoveryPoint},
                   Case{EncoderTier::h264, EncoderMode::lowLatency, true, VideoFlags::recoveryPoint}}) {
        frames.clear();
        start(settings(c.tier, 60, c.mode));
        deliver();
        queue->drain();
        advanceMicros(20'000);
        deliver();
        queue->drain();
        ASSERT_EQ(frames.size(), 2u);
        if (c.acknowledge) encoder->acknowledge(*frames[1].ltrToken);
        encoder->requestRecovery();
        advanceMicros(20'000);
        deliver();
        queue->drain();
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[2].flags, c.expected) << toString(c.tier) << " " << toString(c.mode);
        encoder->stop();
        queue->drain();
    }
}

TEST_F(Encoding, OnH264ARecoveryAfterAKeyframeClearedTheTokensBecomesAKeyframe) {
    encoders->giveTokens = true;
    start(settings(EncoderTier::h264, 60, EncoderMode::lowLatency));
    deliver();
    queue->drain();
    advanceMicros(20'000);
    deliver();
    queue->drain();
    encoder->acknowledge(*frames[1].ltrToken);
    encoder->requestRecovery(); // wants a refresh: a token is acknowledged
    encoder->requestKeyframe(); // ... but a keyframe goes first and forgets it
    advanceMicros(20'000);
    deliver();
    queue->drain();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[2].flags.contains(VideoFlags::keyframe));
    encoder->requestRecovery();
    advanceMicros(20'000);
    deliver();
    queue->drain();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[3].flags.contains(VideoFlags::keyframe));
}

TEST_F(Encoding, AForcedKeyframeWithoutDataIsCountedAndAskedForAgain) {
    start();
    encoders->emptyOutputs = 1;
    deliver();
    queue->drain();
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(encoder->takeCounters().dropped, 1);
    advanceMicros(20'000);
    deliver();
    queue->drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].flags.contains(VideoFlags::keyframe));
    EXPECT_EQ(encoders->made[0]->forced, (std::vector<bool>{true, true}));
}

TEST_F(Encoding, ANewSizeOrModeMakesANewEncoderButABitrateChangeDoesNot) {
    start();
    deliver();
    queue->drain();
    encoder->setBitrate(5'000'000);
    advanceMicros(20'000);
    deliver();
    queue->drain();
    ASSERT_EQ(encoders->made.size(), 1u);
    EXPECT_EQ(encoders->made[0]->rates, std::vector<std::int64_t>{5'000'000});

    encoder->reconfigure(32, 18, 1920, 1080, EncoderMode::normal, std::nullopt, std::nullopt);
    queue->drain();
    advanceMicros(60'000);
    deliver();
    queue->drain();
    ASSERT_EQ(encoders->made.size(), 2u);
    EXPECT_EQ(encoders->made[1]->settings.width, 32);
    EXPECT_EQ(encoders->made[1]->settings.bitrate, 5'000'000);
    EXPECT_TRUE(frames.back().flags.contains(VideoFlags::keyframe));

    encoder->setRate(30, EncoderMode::lowLatency);
    run(100'000);
    deliver();
    queue->drain();
    ASSERT_EQ(encoders->made.size(), 3u);
    EXPECT_EQ(encoders->made[2]->settings.fps, 30);
    EXPECT_TRUE(encoders->made[2]->settings.lowLatency);
}

TEST_F(Encoding, ARateTheEncoderCannotTakeLiveWaitsForTheNextKeyframe) {
    encoders->liveBitrate = false;
    start();
    deliver();
    queue->drain();
    encoder->setBitrate(4'000'000);
    advanceMicros(20'000);
    deliver();
    queue->drain();
    EXPECT_EQ(encoders->made.size(), 1u);
    encoder->requestKeyframe();
    advanceMicros(20'000);
    deliver();
    queue->drain();
    ASSERT_EQ(encoders->made.size(), 2u);
    EXPECT_EQ(encoders->made[1]->settings.bitrate, 4'000'000);
    EXPECT_TRUE(frames.back().flags.contains(VideoFlags::keyframe));
}

TEST_F(Encoding, CreateFailuresAreReportedAndTheNextFrameTriesAgain) {
    encoders->makeError = "boom";
    start();
    deliver();
    queue->drain();
    EXPECT_EQ(problems, std::vector<std::string>{"HEVC encoder create failed (boom) for 64x36"});
    encoders->makeError.reset();
    advanceMicros(20'000);
    deliver();
    queue->drain();
    EXPECT_EQ(frames.size(), 1u);
}

TEST_F(Encoding, FullChromaIsKeptOnlyOnTheHevcTier) {
    start(settings(EncoderTier::h264));
    encoder->reconfigure(64, 36, 1920, 1080, EncoderMode::normal, std::nullopt, true);
    queue->drain();
    EXPECT_FALSE(encoder->full444());
    start(settings(EncoderTier::hevc));
    encoder->reconfigure(64, 36, 1920, 1080, EncoderMode::normal, std::nullopt, true);
    queue->drain();
    EXPECT_TRUE(encoder->full444());
    advanceMicros(60'000);
    deliver();
    queue->drain();
    EXPECT_TRUE(encoders->made.back()->settings.chroma444);
}

TEST_F(Encoding, AStillPictureIsSharpenedAtDoubleRateCappedAtFortyMegabitsUntilThreeSmallPictures) {
    options.noSharpen = false;
    auto s = settings();
    s.bitrate = 25'000'000;
    start(s);
    deliver();
    queue->drain();
    ASSERT_EQ(frames.size(), 1u);
    run(100'000);
    EXPECT_EQ(frames.size(), 1u) << "the screen changed less than 0.1 s ago";
    run(20'000);
    EXPECT_EQ(frames.size(), 2u);
    run(1'000'000);
    EXPECT_EQ(frames.size(), 4u) << "three small pictures end it";
    EXPECT_EQ(encoders->made[0]->rates, std::vector<std::int64_t>{40'000'000});
    EXPECT_EQ(encoder->takeRefineStats().frames, 3);
    // A new frame starts it again, at the picture's own rate first.
    deliver();
    queue->drain();
    run(200'000);
    EXPECT_EQ(encoders->made[0]->rates, (std::vector<std::int64_t>{40'000'000, 25'000'000, 40'000'000}));
}

// With an encoder that says when a picture is sharp, a still picture is sharpened (at twice the rate, as any)
// from 0.1 s after the last change until the encoder says so, and only when a picture left something coarse (a key frame, a large
// change); small changes that come sharp need none. While nothing changes nothing at all is encoded.
TEST_F(Encoding, AnEncoderThatSaysWhenSharpIsSharpenedOncePerStillPeriodAndOnlyWhenNeeded) {
    options.noSharpen = false;
    encoders->saysWhenSharp = true;
    encoders->sharpeningSteps = 2;
    start();
    deliverAndRun();
    ASSERT_EQ(frames.size(), 1u);
    run(120'000);
    run(20'000);
    ASSERT_EQ(frames.size(), 3u) << "the key frame is sharpened in two steps";
    EXPECT_EQ(encoders->made[0]->sharpened, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(encoders->made[0]->rates, std::vector<std::int64_t>{20'000'000})
        << "at twice the rate, at the encoder's own quantisers within it";
    run(5'000'000);
    EXPECT_EQ(frames.size(), 3u) << "once, and nothing while nothing changes";

    // Small changes come out sharp: nothing to sharpen after them.
    encoders->sharpPictures = true;
    for (int i = 0; i < 3; ++i) {
        deliverAndRun(0x203040 + std::uint32_t(i));
        run(150'000);
    }
    run(3'000'000);
    EXPECT_EQ(frames.size(), 6u);
    EXPECT_EQ(encoder->takeRefineStats().frames, 2);

    // A coarse picture is sharpened again.
    encoders->sharpPictures = false;
    deliverAndRun(0x405060);
    run(3'000'000);
    EXPECT_EQ(frames.size(), 9u);
    EXPECT_EQ(encoders->made[0]->sharpened.back(), true);
}

} // namespace
} // namespace quorvane::host::testing
