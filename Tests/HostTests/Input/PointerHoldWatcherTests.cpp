/*
 * Checks when a PointerHoldWatcher reports the pointer as held: the cursor is hidden while the
 * client's moves are not followed. Moves come in through clientMoved(), the cursor's state is
 * polled by a timer on the manual queue, and the change callback collects the transitions.
 */
#include "Host/Input/PointerHoldWatcher.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;

namespace {

struct FakeCursor final : platform::CursorVisibility {
    bool visible = true;
    std::optional<bool> cursorVisible() override { return visible; }
};

struct WatcherFixture : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("pointer-hold");
    std::shared_ptr<FakeCursor> cursor = std::make_shared<FakeCursor>();
    std::shared_ptr<PointerHoldWatcher> watcher = PointerHoldWatcher::make(cursor, queue);
    std::vector<bool> changes;
    void SetUp() override {
        watcher->setOnChange([this](bool held) { changes.push_back(held); });
        watcher->start();
        queue->drain();
    }
    // Time passes after each move, so the timer can run between moves: 4 moves at 100 ms cover 400
    // ms.
    void movesOver(int count, int stepMs, bool followed) {
        for (int i = 0; i < count; ++i) {
            watcher->clientMoved(followed);
            queue->advance(platform::millis(stepMs));
        }
    }
};

} // namespace

TEST_F(WatcherFixture, VisibleCursorNeverHolds) {
    movesOver(20, 50, false);
    EXPECT_TRUE(changes.empty());
}

TEST_F(WatcherFixture, HiddenCursorWithUnfollowedMovesHoldsUntilItShows) {
    cursor->visible = false;
    queue->advance(platform::millis(50));
    movesOver(4, 100, false);
    // Several unfollowed moves give one report, since the callback tells changes and not each
    // check.
    EXPECT_EQ(changes, std::vector<bool>{true});
    cursor->visible = true;
    queue->advance(platform::millis(100));
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(WatcherFixture, StopReportsAHoldOnceAndASecondStartAddsNoTimer) {
    watcher->start();
    queue->drain();
    cursor->visible = false;
    queue->advance(platform::millis(50));
    movesOver(4, 100, false);
    int wasHeld = 0;
    watcher->stop([&] { ++wasHeld; });
    queue->drain();
    // stop() runs its callback because a hold was in force. The second call finds none and stays
    // silent, even after another second of moves.
    EXPECT_EQ(wasHeld, 1);
    watcher->stop([&] { ++wasHeld; });
    movesOver(10, 100, false);
    EXPECT_EQ(wasHeld, 1);
    // Ending a hold by stop() is told through its own callback, not as a false in the change list.
    EXPECT_EQ(changes, std::vector<bool>{true});
}
