// The logind client against a small session manager of the test's own, registered on a private bus.

#include "Platform/Session/LoginSession.hpp"
#include "Platform/Session/SleepWatch.hpp"

#include "Support/FakeLogind.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quorvane;

namespace {

using quorvane::testing::FakeLogind;

// Collects lock changes and lets the test wait for one by deadline.
struct Changes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> seen;
    void add(bool locked) {
        std::lock_guard guard(mutex);
        seen.push_back(locked);
        changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return seen.size() >= count; });
    }
};

} // namespace

TEST(LogindDisplay, ReadsLocksWatchesAndHolds) {
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ready());
    auto session = platform::connectLogind(bus->address());
    ASSERT_TRUE(session);

    EXPECT_EQ(session->lockedHint(), std::optional<bool>(false));
    Changes changes;
    session->watchLocked([&](bool locked) { changes.add(locked); });

    // A lock asked for arrives as a change of the hint, then reads as locked.
    EXPECT_TRUE(session->lock());
    ASSERT_TRUE(changes.waitFor(1));
    EXPECT_TRUE(changes.seen[0]);
    EXPECT_EQ(session->lockedHint(), std::optional<bool>(true));
    // The lock screen going away.
    logind.setLocked(false);
    ASSERT_TRUE(changes.waitFor(2));
    EXPECT_FALSE(changes.seen[1]);

    EXPECT_TRUE(session->suspend());
    EXPECT_EQ(logind.suspends(), 1);

    // The hold lasts exactly as long as its token.
    auto hold = session->inhibit("idle", "Quorvane Host", "a session runs");
    ASSERT_TRUE(hold);
    EXPECT_EQ(logind.inhibitWhat(), "idle");
    EXPECT_FALSE(logind.inhibitorReleased(50));
    hold.reset();
    EXPECT_TRUE(logind.inhibitorReleased(5000));
}

// The lid as the session manager sees it, and a hold of its switch, which only the block mode makes.
TEST(LogindDisplay, ReadsTheLidAndHoldsItsSwitch) {
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ready());
    auto session = platform::connectLogind(bus->address());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->lidClosed(), std::optional<bool>(false));
    EXPECT_EQ(session->lidSwitchAction(), std::optional<std::string>("suspend"));
    logind.setLid(true, "ignore");
    EXPECT_EQ(session->lidClosed(), std::optional<bool>(true));
    EXPECT_EQ(session->lidSwitchAction(), std::optional<std::string>("ignore"));

    auto hold = session->inhibit("handle-lid-switch", "Quorvane Host", "stays reachable with the lid closed");
    ASSERT_TRUE(hold);
    EXPECT_EQ(logind.holding("handle-lid-switch", "block"), 1);
    hold.reset();
    EXPECT_TRUE(logind.inhibitorReleased(5000));
    EXPECT_EQ(logind.holding("handle-lid-switch", "block"), 0);
}

TEST(LogindDisplay, ABusWithoutASessionManagerGivesNothing) {
    EXPECT_FALSE(platform::connectLogind("unix:path=/nonexistent/quorvane-bus"));
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    EXPECT_FALSE(platform::connectLogind(bus->address()));
}

// Sleep and wake as logind announces them, in order.
TEST(LogindDisplay, FollowsSleepAndWake) {
    EXPECT_FALSE(platform::watchSleep([](bool) {}, "unix:path=/nonexistent/quorvane-bus"));
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ready());
    Changes changes;
    auto watch = platform::watchSleep([&](bool sleeping) { changes.add(sleeping); }, bus->address());
    ASSERT_TRUE(watch);
    logind.prepareForSleep(true);
    ASSERT_TRUE(changes.waitFor(1));
    logind.prepareForSleep(false);
    ASSERT_TRUE(changes.waitFor(2));
    EXPECT_EQ(changes.seen, (std::vector<bool>{true, false}));
}
