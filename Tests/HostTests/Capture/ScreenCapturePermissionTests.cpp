/*
 * Checks how often a refused screen check is tried again and what is answered and logged in the
 * end. The queue's time moves only when a test advances it, so seconds of waiting take no real
 * time.
 */
#include "Host/Capture/ScreenCapturePermission.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

struct Permission : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("check");
    int tries = 0;
    // The try from which the check succeeds; 0 refuses every time. With 3, tries one and two are
    // refused.
    int allowOn = 0;
    std::vector<std::string> logs;
    // The outer optional is empty until an answer comes; the inner one is empty when capture is
    // allowed and otherwise holds the reason.
    std::optional<std::optional<std::string>> answer;

    void check(double sinceLaunch) {
        ScreenCapturePermission::check(
            [this]() -> std::optional<std::string> {
                ++tries;
                if (allowOn && tries >= allowOn) return std::nullopt;
                return "cannot open the X display";
            },
            sinceLaunch, queue, [this](const std::string& l) { logs.push_back(l); },
            [this](std::optional<std::string> r) { answer = r; });
    }
};

TEST_F(Permission, EarlyRefusalsAreAskedEightTimesOverSevenSeconds) {
    check(5);
    // One millisecond short of seven seconds there is still no answer.
    queue->advance(std::chrono::milliseconds(6'999));
    EXPECT_FALSE(answer);
    queue->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "cannot open the X display");
    EXPECT_EQ(tries, 8);
}

TEST_F(Permission, LateRefusalsAreAnsweredAtOnce) {
    check(30);
    queue->drain();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->has_value());
    EXPECT_EQ(tries, 1);
}

TEST_F(Permission, AnAllowanceAfterRefusalsIsLoggedWithItsAttempt) {
    allowOn = 3;
    check(1);
    queue->advance(std::chrono::seconds(3));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->has_value());
    EXPECT_EQ(logs, std::vector<std::string>{"screen capture: allowed on attempt 3"});
}

TEST(PermissionLaunch, ThisProcessStartedMomentsAgo) {
    const double since = ScreenCapturePermission::secondsSinceLaunch();
    EXPECT_GT(since, 0);
    EXPECT_LT(since, 3600);
}

} // namespace
} // namespace quorvane::host
