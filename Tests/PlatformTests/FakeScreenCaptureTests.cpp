/*
 * Checks that the fake screen capture can be used from two threads at once. The capture queue
 * starts 200 streams while the test thread keeps reading the list and the newest stream, and the
 * final order is compared afterwards.
 */
#include "Support/FakeScreenCapture.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace quorvane::platform {
namespace {

// The code under test starts streams on its capture queue while the test reads them (run it under the
// thread sanitizer to see a race).
TEST(FakeScreenCapture, StreamsStartedOnTheCaptureQueueAreReadByTheTestAsTheyArrive) {
    auto capture = std::make_shared<FakeScreenCapture>();
    const auto queue = SerialQueue::make("quorvane.capture");
    constexpr int starts = 200;
    std::atomic<bool> finished = false;
    for (int i = 1; i <= starts; ++i)
        queue->async([capture, i, &finished] {
            // The error is set and cleared on the queue itself, between starts, so exactly start
            // 100 is refused.
            if (i == 100) capture->startError = "the screen is gone";
            if (i == 101) capture->startError.reset();
            CaptureStreamConfig config;
            // The interval carries the number of the start, which identifies each stream later.
            config.minimumFrameInterval = std::chrono::microseconds(i);
            (void)capture->startStream(config, {});
            if (i == starts) finished = true;
        });
    std::size_t seen = 0;
    while (!finished) {
        const auto newest = capture->latest();
        const std::size_t count = capture->streams.size();
        EXPECT_GE(count, seen) << "streams are never lost";
        seen = count;
        if (newest) {
            EXPECT_FALSE(newest->stopped());
        }
    }
    // `finished` is set inside the last task; this waits until that task has ended.
    queue->sync([] {});
    ASSERT_EQ(capture->streams.size(), std::size_t(starts - 1)) << "the refused start made none";
    for (std::size_t i = 0; i < capture->streams.size(); ++i) {
        // Indexes 0 to 98 hold starts 1 to 99. Start 100 is missing, so index 99 holds start 101
        // and the offset becomes 2.
        const auto interval = std::chrono::microseconds(i < 99 ? i + 1 : i + 2);
        EXPECT_EQ(capture->streams[i]->config().minimumFrameInterval, interval) << "oldest first, at " << i;
    }
    EXPECT_EQ(capture->latest(), capture->streams[starts - 2]);
    // With 199 streams, index 200 is past the end and gives null.
    EXPECT_EQ(capture->streams[starts], nullptr);
}

} // namespace
} // namespace quorvane::platform
