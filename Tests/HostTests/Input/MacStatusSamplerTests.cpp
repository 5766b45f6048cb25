/*
 * Feeds a MacStatusSampler from files in a temp folder laid out like /proc and /sys, a fake
 * workspace and a manual clock, then checks the answers it builds. Readings are taken on the
 * queue, at the start and again as time advances, and kept as the latest one. sample() turns that
 * stored reading into an answer and leaves out what the lock, the presence setting or the
 * reading's age rules out. The queue must therefore be drained before an answer can carry a
 * reading.
 */
#include "Host/Input/MacStatusSampler.hpp"

#include "Support/FakeWorkspace.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace quorvane;
using namespace quorvane::host;

namespace {

struct SamplerFixture : ::testing::Test {
    quorvane::testing::TempFolder folder;
    std::filesystem::path root = folder.path();
    // Far past this machine's own boot clock, so input the host posted in earlier tests is long gone.
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(std::chrono::hours(1000));
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.macstatus", clock);
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    std::shared_ptr<MacStatusSampler> sampler;

    void SetUp() override {
        std::filesystem::create_directories(root / "proc");
        ticks(1000, 500, 8000, 0);
        // Used memory is total less available, not total less free: (1000 - 250) * 1024 = 768000
        // bytes, where MemFree would give 921600.
        std::ofstream(root / "proc/meminfo")
            << "MemTotal:       1000 kB\nMemFree: 100 kB\nMemAvailable:    250 kB\n";
        std::ofstream(root / "proc/uptime") << "1234.5 999.0\n";
        std::filesystem::create_directories(root / "proc/pressure");
        // The ten-second average of 55 is what the answer later reports as pressure level 2.
        std::ofstream(root / "proc/pressure/memory") << "some avg10=55.00 avg60=1.00 avg300=0.00 total=1\n";
        const auto bat = root / "sys/class/power_supply/BAT0";
        std::filesystem::create_directories(bat);
        std::ofstream(bat / "type") << "Battery\n";
        std::ofstream(bat / "capacity") << "80\n";
        std::ofstream(bat / "status") << "Discharging\n";
        workspace->idle = 200.0;
        workspace->apps = {"Firefox", "XTerm"};
        // Both clocks of the sampler read the manual clock, so a reading ages just when a test
        // moves the time.
        auto nanos = [c = clock] { return std::uint64_t(c->now().count()); };
        sampler = MacStatusSampler::make(queue, workspace, platform::MachineReadings(root), "1.2.3",
                                         MacStatusSampler::Clocks{nanos, nanos});
    }
    // The arguments are in another order than the file: the kernel's line has user, nice, system,
    // idle. The counters are totals since boot, so a test passes larger numbers for a later
    // moment.
    void ticks(int user, int system, int idle, int nice) {
        std::ofstream(root / "proc/stat") << "cpu  " << user << " " << nice << " " << system << " " << idle
                                          << " 0 0 0 0 0 0\ncpu0 1 2 3 4\n";
    }
};

} // namespace

TEST_F(SamplerFixture, BusyNeedsTwoReadingsAndCountsTheGrowthOfTheTicks) {
    sampler->start();
    queue->drain();
    ASSERT_TRUE(sampler->latest());
    // One reading has nothing to be compared with, so the share stays unset rather than zero.
    EXPECT_FALSE(sampler->latest()->busy);
    ticks(1030, 510, 8160, 0);
    queue->advance(std::chrono::seconds(5));
    ASSERT_TRUE(sampler->latest()->busy);
    // User grew by 30 and system by 10, idle by 160: 40 busy ticks out of 200 is 0.2.
    EXPECT_DOUBLE_EQ(*sampler->latest()->busy, 0.2);
}

TEST_F(SamplerFixture, AnAnswerCarriesWhatTheLockAndPresenceAllow) {
    sampler->start();
    queue->drain();
    const auto open = sampler->sample(false, std::string("iPad"), true, true);
    EXPECT_EQ(open.secondsUp, 1234.5);
    EXPECT_EQ(open.hostVersion, "1.2.3");
    EXPECT_EQ(open.inUseByAsker, true);
    EXPECT_EQ(open.memoryTotal, 1024000.0);
    EXPECT_EQ(open.memoryUsed, 768000.0);
    EXPECT_EQ(open.memoryPressure, 2);
    EXPECT_EQ(open.battery, 0.8);
    EXPECT_EQ(open.power, std::string(MacStatus::onBattery));
    EXPECT_EQ(open.apps, (std::vector<std::string>{"Firefox", "XTerm"}));
    EXPECT_EQ(open.appCount, 2);
    EXPECT_EQ(open.secondsIdle, 200.0);

    // The last argument is what withholds the idle time here, while the apps are still told;
    // without an asker, inUseByAsker stays unset.
    const auto hidden = sampler->sample(false, std::nullopt, false, false);
    EXPECT_TRUE(hidden.apps);
    EXPECT_FALSE(hidden.secondsIdle);
    EXPECT_FALSE(hidden.inUseByAsker);
    // Presence is allowed again, so it is the lock that removes the idle time as well as the apps
    // and their count.
    const auto locked = sampler->sample(true, std::nullopt, false, true);
    EXPECT_FALSE(locked.apps);
    EXPECT_FALSE(locked.appCount);
    EXPECT_FALSE(locked.secondsIdle);
}

// A desktop that does not tell its open apps: the answer says nothing of them, not that none is open.
TEST_F(SamplerFixture, ADesktopThatDoesNotTellItsAppsSaysNothingOfThem) {
    workspace->tellsApps = false;
    sampler->start();
    queue->drain();
    const auto open = sampler->sample(false, std::nullopt, false, true);
    EXPECT_FALSE(open.apps);
    EXPECT_FALSE(open.appCount);
    EXPECT_TRUE(open.memoryTotal);
}

TEST_F(SamplerFixture, AStaleReadingIsLeftOutAndAFreshOneAsked) {
    // The sampler is not started, so no periodic reading can refresh this one behind the test's
    // back.
    queue->async([s = sampler] { s->read(); });
    queue->drain();
    clock->advance(std::chrono::seconds(25));
    // After 25 seconds memory and apps are too old to tell, but the uptime is still answered. The
    // call also queues a new reading.
    const auto stale = sampler->sample(false, std::nullopt, false, true);
    EXPECT_FALSE(stale.memoryTotal);
    EXPECT_FALSE(stale.apps);
    EXPECT_TRUE(stale.secondsUp);
    queue->drain();
    // Draining ran the queued reading, which bears the present time.
    EXPECT_EQ(sampler->latest()->at, std::uint64_t(clock->now().count()));
}
