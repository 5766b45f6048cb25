/*
 * Checks how AudioCapture starts, follows apps, counts, stops and restarts, with no real sound:
 * the capture is a fake, the encoder returns fixed bytes and the queue moves only when a test
 * drains or advances it. The fixture's factory makes a new fake whenever AudioCapture asks for one
 * and keeps it, so captures shows how many were made and its last element is the current one.
 * Calls to follow() and a fake's reports are checked only after the queue has been drained.
 * Packets, problems and log lines gather in the fixture's vectors.
 */
#include "Host/Sound/AudioCapture.hpp"

#include "Support/FakeSoundCapture.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

using platform::FakeSoundCapture;

class FixedEncoder final : public platform::SoundEncoder {
public:
    // Three bytes whatever the sound, so byte counts follow directly from packet counts.
    std::optional<Bytes> encode(const float*, const float*, int) override { return Bytes{1, 2, 3}; }
};

struct Fixture {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.audio");
    // Keeps replaced captures alive too, so a test can let an old one report late.
    std::vector<std::shared_ptr<FakeSoundCapture>> captures;
    // Errors the next captures answer with, in order.
    std::vector<std::optional<platform::SoundCapture::Error>> startErrors;
    std::vector<std::string> logs;
    std::vector<std::string> problems;
    std::vector<AudioPacket> packets;
    std::shared_ptr<AudioCapture> capture;

    Fixture() {
        capture = AudioCapture::make({[this] {
                                          auto fake = std::make_shared<FakeSoundCapture>();
                                          fake->running = {{41, "Player"}, {42, "Browser"}};
                                          // One entry is used up per capture made. Both nullopt
                                          // and an empty list let the capture start normally.
                                          if (!startErrors.empty()) {
                                              fake->startError = startErrors.front();
                                              startErrors.erase(startErrors.begin());
                                          }
                                          captures.push_back(fake);
                                          return fake;
                                      },
                                      [] { return std::make_unique<FixedEncoder>(); }, queue,
                                      [this](const std::string& line) { logs.push_back(line); }});
        capture->onProblem = [this](const std::string& t) { problems.push_back(t); };
        capture->onPacket = [this](const AudioPacket& p, std::uint64_t) { packets.push_back(p); };
    }

    void deliver(float level, std::uint64_t at) {
        platform::SoundBuffer b;
        b.frames = 960;
        // 960 frames of two interleaved channels are 1920 samples, exactly one 20 ms packet.
        b.planes.emplace_back(1920, level);
        b.arrivalMicros = at;
        captures.back()->deliver(b);
        // Without the drain the buffer's work could still be waiting on the queue when the test
        // looks at the results.
        queue->drain();
    }
};

TEST(AudioCapture, FollowingAppsNarrowsTheCaptureAndLogsOnlyChanges) {
    Fixture f;
    // start() returns an error or nothing, so false means that it worked.
    ASSERT_FALSE(f.capture->start());
    EXPECT_TRUE(f.logs.empty()) << "starting with the whole sound logs nothing";

    f.capture->follow({41});
    f.queue->drain();
    EXPECT_EQ(f.captures.back()->following(), (std::set<std::int32_t>{41}));
    EXPECT_EQ(f.logs, (std::vector<std::string>{"audio: only Player's sound"}));

    f.capture->follow({41});
    f.queue->drain();
    // follows counts the calls that reach the capture; the repeated set is stopped before it gets
    // there.
    EXPECT_EQ(f.captures.back()->follows, 1) << "the set already followed changes nothing";

    f.capture->follow({41, 42});
    f.queue->drain();
    // The names are in alphabetical order, not in process order: Player is 41 and Browser 42.
    EXPECT_EQ(f.logs.back(), "audio: only Browser's and Player's sound");

    f.capture->follow({});
    f.queue->drain();
    EXPECT_EQ(f.logs.back(), "audio: the whole computer's sound again");

    // A refused change is reported through onProblem, with the capture's own text at the end.
    f.captures.back()->followError =
        platform::SoundCapture::Error{platform::SoundCapture::Error::Kind::failed, "gone"};
    f.capture->follow({42});
    f.queue->drain();
    EXPECT_EQ(f.problems.back(), "could not change whose sound is captured: gone");
}

TEST(AudioCapture, AppsFollowedBeforeTheStartAreUsedByIt) {
    Fixture f;
    f.capture->follow({42});
    f.queue->drain();
    // No capture exists before the start, so the choice is only remembered and then handed to the
    // first one.
    EXPECT_TRUE(f.captures.empty());
    ASSERT_FALSE(f.capture->start());
    EXPECT_EQ(f.captures.back()->following(), (std::set<std::int32_t>{42}));
    EXPECT_EQ(f.logs, (std::vector<std::string>{"audio: only Browser's sound"}));
}

TEST(AudioCapture, PacketsAndCounters) {
    Fixture f;
    ASSERT_FALSE(f.capture->start());
    f.deliver(0.5f, 1'000'000);
    f.deliver(0.25f, 1'020'000);
    ASSERT_EQ(f.packets.size(), 2u);
    EXPECT_TRUE(f.packets[0].startsAfterSilence);
    const auto counters = f.capture->takeCounters();
    EXPECT_EQ(counters.packets, 2);
    // Two packets of three bytes each.
    EXPECT_EQ(counters.bytes, 6);
    EXPECT_EQ(counters.buffers, 2);
    // The peak is the larger of the two levels, 0.5 and 0.25, not the latest.
    EXPECT_FLOAT_EQ(counters.peak, 0.5f);
    // A buffer's first frame is taken as captured 20000 us before the buffer arrives, and the two
    // delays add up to 40000.
    EXPECT_EQ(counters.deliveryMicros, 40'000u);
    EXPECT_EQ(f.capture->takeCounters().packets, 0) << "taking the counters resets them";
    // The format is described through onProblem with the first buffer, and the second adds
    // nothing.
    ASSERT_EQ(f.problems.size(), 1u);
    EXPECT_EQ(f.problems[0],
              "audio capture format: 48000 Hz, 2 channel(s), float, interleaved, 960 frames per buffer");
}

TEST(AudioCapture, StopIsFinal) {
    Fixture f;
    ASSERT_FALSE(f.capture->start());
    f.capture->stop();
    EXPECT_TRUE(f.captures.back()->stopped());
    // The late start returns no error either, so a caller cannot tell from the result that nothing
    // runs.
    ASSERT_FALSE(f.capture->start());
    EXPECT_EQ(f.captures.size(), 1u) << "a start after stop() starts nothing";
}

TEST(AudioCapture, AnUnexpectedStopRestartsEveryHalfSecondUntilItRuns) {
    using Error = platform::SoundCapture::Error;
    Fixture f;
    ASSERT_FALSE(f.capture->start());
    // Set only after the first start, so these answers go to the restarts: the one at 500 ms fails
    // as busy, the one at 1000 ms runs.
    f.startErrors = {Error{Error::Kind::failed, "busy"}, std::nullopt};
    f.captures.back()->lose(7, "connection lost");
    f.queue->drain();
    EXPECT_EQ(f.problems, (std::vector<std::string>{"audio capture stopped (7); restarting"}));
    // The loss is reported at once, but the new capture waits for the timer.
    EXPECT_EQ(f.captures.size(), 1u);
    f.queue->advance(platform::millis(500));
    EXPECT_EQ(f.captures.size(), 2u);
    EXPECT_FALSE(f.captures.back()->started());
    f.queue->advance(platform::millis(500));
    ASSERT_EQ(f.captures.size(), 3u);
    EXPECT_TRUE(f.captures.back()->started());
    f.queue->advance(platform::millis(2000));
    EXPECT_EQ(f.captures.size(), 3u) << "the restart ends once a capture runs";
    EXPECT_TRUE(f.captures[0]->stopped());

    // A late stop report of the replaced capture is not the current one's.
    f.captures[0]->lose(7, "again");
    f.queue->drain();
    // Still the one report from the first loss: neither the busy attempt nor the late report added
    // another.
    EXPECT_EQ(f.problems.size(), 1u);
}

TEST(AudioCapture, AMissingSoundServerIsReportedOnce) {
    using Error = platform::SoundCapture::Error;
    std::vector<bool> reports;
    for (int i = 0; i < 2; ++i) {
        // A fresh fixture each round means that the memory of having reported must outlive a
        // single AudioCapture.
        Fixture f;
        f.startErrors = {Error{Error::Kind::noServer, "Connection refused"}};
        const auto failed = f.capture->start();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, AudioCapture::StartError::Kind::noSoundServer);
        EXPECT_EQ(failed->description,
                  "no sound server is running (Connection refused); streaming without sound");
        reports.push_back(failed->report);
    }
    // Only the second value is checked, because the first depends on whether an earlier start in
    // the same process already met a missing server.
    EXPECT_FALSE(reports[1]);
}

} // namespace
} // namespace quorvane::host
