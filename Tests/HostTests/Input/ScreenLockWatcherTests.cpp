/*
 * Checks whether the screen is reported as locked and whether a lock is put down to someone at the
 * machine or to a device. The fake session pushes lock changes to the watcher, which passes them
 * to the listener that fills a vector. Whose lock it was depends on the time since a device asked,
 * how long the workspace has been idle and whether the host posted the last input. Time moves only
 * by hand through the manual clock.
 */
#include "Host/Input/MadeInput.hpp"
#include "Host/Input/ScreenLockWatcher.hpp"

#include "Support/FakeLoginSession.hpp"
#include "Support/FakeWorkspace.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;

namespace {

struct LockFixture : ::testing::Test {
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(std::chrono::seconds(100));
    std::shared_ptr<platform::FakeLoginSession> session = std::make_shared<platform::FakeLoginSession>();
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    // Members are built in declaration order, so the clock, session and workspace must stay above
    // the watcher.
    std::shared_ptr<ScreenLockWatcher> watcher = ScreenLockWatcher::make(session, workspace, clock);
    std::vector<bool> heard;

    void SetUp() override {
        // Someone at the machine used it long ago: locks are theirs unless a device asked.
        workspace->idle = 100000.0;
        watcher->start();
        // The fixture's address is the listener's key; listening again under it replaces this
        // callback.
        watcher->listen(this, [this](bool locked) { heard.push_back(locked); });
    }
};

} // namespace

TEST_F(LockFixture, ChangesAreToldOnceAndRepeatsAreQuiet) {
    session->setLocked(true);
    session->setLocked(true);
    EXPECT_EQ(heard, std::vector<bool>{true});
    EXPECT_TRUE(watcher->locked());
    EXPECT_TRUE(watcher->lockedAtTheMac());
    session->setLocked(false);
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
    // An unlock always clears who made the lock.
    EXPECT_FALSE(watcher->atTheMac());
}

TEST_F(LockFixture, ALockSoonAfterADeviceAskedIsTheDevicesOwn) {
    struct Case {
        int secondsAfter;
        bool atTheMac;
    };
    // Ten seconds still counts as the device's lock, eleven does not. The unlock ending each round
    // lets the next start unlocked.
    for (const auto c : {Case{3, false}, Case{10, false}, Case{11, true}}) {
        watcher->lockForDevice();
        EXPECT_GE(session->lockRequests(), 1);
        clock->advance(std::chrono::seconds(c.secondsAfter));
        session->setLocked(true);
        EXPECT_EQ(watcher->atTheMac(), c.atTheMac) << c.secondsAfter;
        session->setLocked(false);
    }
}

TEST_F(LockFixture, ALockRightAfterTheHostsOwnInputIsNotMadeAtTheMachine) {
    // The last input the display saw was input the host posted for a device (a lock shortcut typed remotely).
    MadeInput::note();
    workspace->idle = 0.0;
    session->setLocked(true);
    EXPECT_FALSE(watcher->atTheMac());
}

TEST_F(LockFixture, RecheckCatchesAMissedChangeAndListenersCanBeReplacedOrForgotten) {
    // The session changes without telling, so locked() keeps the old answer while read() already
    // gives the new one.
    session->setLocked(true, /*tell=*/false);
    EXPECT_FALSE(watcher->locked());
    EXPECT_TRUE(watcher->read());
    watcher->recheck();
    watcher->recheck();
    EXPECT_EQ(heard, std::vector<bool>{true});

    std::vector<bool> second;
    watcher->listen(this, [&](bool locked) { second.push_back(locked); });
    session->setLocked(false);
    EXPECT_EQ(heard, std::vector<bool>{true});
    EXPECT_EQ(second, std::vector<bool>{false});
    watcher->forget(this);
    session->setLocked(true);
    EXPECT_EQ(second, std::vector<bool>{false});
}

TEST(ScreenLockWatcher, WithoutASessionManagerItIsNeverLockedAndLockingOnlyLogs) {
    auto watcher = ScreenLockWatcher::make(nullptr, nullptr);
    watcher->start();
    EXPECT_FALSE(watcher->locked());
    EXPECT_FALSE(watcher->read());
    watcher->lockForDevice();
    EXPECT_FALSE(watcher->locked());
}
