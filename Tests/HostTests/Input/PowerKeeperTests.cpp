/*
 * Checks the two ways the host keeps the machine reachable: PowerKeeper, which holds off idle
 * sleep, and LidHelper, which holds the lid switch. Both take their holds from a fake login
 * session, read the mode from a settings file and learn the power source from files under a temp
 * root. A mode is applied at once when asked; a change of power source is noticed at the keeper's
 * 30-second check, which also serves a lid helper handed to keepLid(). Tests therefore write the
 * supplies first, apply the setting, then advance the queue.
 */
#include "HostLogCapture.hpp"

#include "Host/Input/PowerKeeper.hpp"

#include "Support/FakeLoginSession.hpp"
#include "Support/FakeWorkspace.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace quorvane;
using namespace quorvane::host;

namespace {

struct PowerFixture : ::testing::Test {
    quorvane::testing::HostLogCapture log;
    // This folder does not exist until supply() writes to it, and a machine without power supplies
    // counts as plugged in.
    std::filesystem::path root = log.folder.path() / "root";
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("power", clock);
    std::shared_ptr<platform::FakeLoginSession> session = std::make_shared<platform::FakeLoginSession>();
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    std::shared_ptr<platform::Defaults> settings =
        std::make_shared<platform::Defaults>(log.folder.path() / "host.json");
    // Has to follow the members above, since it is built from them in declaration order.
    std::shared_ptr<PowerKeeper> keeper =
        PowerKeeper::make(session, workspace, settings, queue, platform::MachineReadings(root));

    // Writing a supply again replaces its files, which is how a test plugs in or unplugs the same
    // adapter.
    void supply(const std::string& name, const std::string& type, const std::string& online) {
        const auto folder = root / "sys/class/power_supply" / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "type") << type << "\n";
        std::ofstream(folder / "online") << online << "\n";
    }
};

} // namespace

TEST_F(PowerFixture, PluggedFollowsThePowerSourceAtTheNextCheck) {
    supply("BAT0", "Battery", "");
    supply("AC", "Mains", "0");
    // No mode has been stored, so the default applies, which the log line at the end names as
    // "plugged".
    keeper->applyReachableSetting();
    EXPECT_FALSE(keeper->holdsReachable());
    supply("AC", "Mains", "1");
    queue->advance(std::chrono::seconds(29));
    // The adapter is already online, but at 29 seconds the check has not come round; one second
    // more completes the 30.
    EXPECT_FALSE(keeper->holdsReachable());
    queue->advance(std::chrono::seconds(1));
    EXPECT_TRUE(keeper->holdsReachable());
    supply("AC", "Mains", "0");
    queue->advance(std::chrono::seconds(30));
    EXPECT_FALSE(keeper->holdsReachable());
    EXPECT_TRUE(log.has("power: idle sleep allowed again (setting: plugged, on battery)"));
}

TEST_F(PowerFixture, NeverLetsGoAtOnceAndAMachineWithoutBatteryCountsAsPlugged) {
    keeper->applyReachableSetting();
    EXPECT_TRUE(keeper->holdsReachable());
    settings->set("stayAwake", "never");
    keeper->applyReachableSetting();
    // The hold is gone without advancing the queue, so a changed setting does not wait for the
    // check.
    EXPECT_FALSE(keeper->holdsReachable());
    EXPECT_TRUE(log.has("power: idle sleep allowed again (setting: never)"));
}

TEST_F(PowerFixture, SessionHoldsAreCountedByOwner) {
    int first = 0, second = 0;
    keeper->sessionStarted(&first);
    keeper->sessionStarted(&second);
    // Two owners share one inhibitor. It is released when the last of them ends, which makes one
    // release in all.
    EXPECT_EQ(session->inhibited().size(), 1u);
    keeper->sessionEnded(&first);
    EXPECT_TRUE(keeper->holdsSession());
    keeper->sessionEnded(&second);
    EXPECT_FALSE(keeper->holdsSession());
    EXPECT_EQ(session->releases(), 1);
}

TEST_F(PowerFixture, ClientInputCountsAsUseOnceEveryFiveSeconds) {
    for (int i = 0; i < 100; ++i) {
        keeper->clientInput();
        clock->advance(std::chrono::milliseconds(100));
    }
    // The calls run from 0.0 to 9.9 seconds. The one at 0.0 resets the idle time, the next to do
    // so is at 5.0, and a third would be due at 10.0.
    EXPECT_EQ(workspace->resets, 2);
}

namespace {

// The lid-closed mode over a session manager in memory, on a machine whose power supplies the test writes.
struct LidFixture : PowerFixture {
    // Uses the same session and settings as the keeper, so both kinds of hold are counted in one
    // place.
    std::shared_ptr<LidHelper> lid = LidHelper::make(session, settings, platform::MachineReadings(root));
    static constexpr const char* lidSwitch = "handle-lid-switch";

    void onBattery() {
        supply("BAT0", "Battery", "");
        supply("AC", "Mains", "0");
    }
};

} // namespace

TEST_F(LidFixture, TheModeIsStoredAndTheLidSwitchHeldWhileItKeepsTheMachineReachable) {
    // set is what is stored, reads is what mode() makes of it, and held is the number of lid
    // switch holds afterwards.
    struct Case {
        std::string set;
        bool battery;
        std::string reads;
        int held;
    };
    // One helper goes through all rows, so a row with 0 after one with 1 also proves that the
    // earlier hold is let go. "Always" is stored as written but reads as "off", because the
    // comparison minds capitals.
    for (const auto& c : std::vector<Case>{{"always", false, "always", 1},
                                           {"off", false, "off", 0},
                                           {"plugged", false, "plugged", 1},
                                           {"plugged", true, "plugged", 0},
                                           {"always", true, "always", 1},
                                           {"Always", false, "off", 0}}) {
        SCOPED_TRACE(c.set + (c.battery ? " on battery" : " plugged in"));
        // Comes before set(), which looks at the power source right away to decide on the hold.
        if (c.battery) onBattery();
        EXPECT_TRUE(lid->set(c.set));
        EXPECT_EQ(lid->mode(), c.reads);
        EXPECT_EQ(settings->string(LidHelper::modeKey), c.set);
        EXPECT_EQ(session->holding(lidSwitch), c.held);
        EXPECT_EQ(lid->holdsLid(), c.held == 1);
        // Removes the supplies, so the next row starts without a battery, which means plugged in.
        std::filesystem::remove_all(root);
    }
    EXPECT_TRUE(log.has("lid: stay reachable with the lid closed: plugged"));
    // The idle hold of the awake setting is a hold of its own.
    EXPECT_EQ(session->holding("idle"), 0);
}

// "plugged" follows the power source at the awake setting's 30-second check.
TEST_F(LidFixture, PluggingInAndUnpluggingReachTheLidSwitchAtTheNextCheck) {
    // Without this link the keeper's check would not reach the helper, and the lid switch would
    // stay as set() left it.
    keeper->keepLid(lid);
    onBattery();
    ASSERT_TRUE(lid->set("plugged"));
    // The setting has to be applied once for the periodic check to run.
    keeper->applyReachableSetting();
    EXPECT_EQ(session->holding(lidSwitch), 0);
    supply("AC", "Mains", "1");
    queue->advance(std::chrono::seconds(29));
    EXPECT_EQ(session->holding(lidSwitch), 0);
    queue->advance(std::chrono::seconds(1));
    EXPECT_EQ(session->holding(lidSwitch), 1);
    EXPECT_TRUE(
        log.has("lid: holding the lid switch, so closing the lid leaves this computer awake (setting: "
                "plugged)"));
    supply("AC", "Mains", "0");
    queue->advance(std::chrono::seconds(30));
    EXPECT_EQ(session->holding(lidSwitch), 0);
    EXPECT_TRUE(log.has("lid: the lid switch is let go, so closing the lid sleeps this computer as usual "
                        "(setting: plugged, on battery)"));
}

TEST_F(LidFixture, AModeThatCannotBeCarriedOutLeavesTheOneInForce) {
    ASSERT_TRUE(lid->set("plugged"));
    // Refuses new holds from here on; the one already taken can still be released, so going to
    // "off" succeeds.
    session->setInhibitWorks(false);
    EXPECT_TRUE(lid->set("off"));
    EXPECT_EQ(session->holding(lidSwitch), 0);
    EXPECT_FALSE(lid->set("always"));
    // The refused "always" is not kept: mode() still tells the last mode that could be carried
    // out.
    EXPECT_EQ(lid->mode(), "off");
    EXPECT_TRUE(
        log.has("lid: could not write the setting (the session manager refused to hold the lid switch)"));
    // A refused hold is a failure of that one request; the feature still counts as available
    // because there is a session manager.
    EXPECT_EQ(lid->unavailable(), std::nullopt);

    // Without a session manager nothing can be carried out, and the settings say why.
    const auto none = LidHelper::make(nullptr, settings, platform::MachineReadings(root));
    EXPECT_TRUE(log.has("lid: no session manager, so the lid-closed setting cannot be carried out here"));
    EXPECT_FALSE(none->set("always"));
    EXPECT_EQ(none->mode(), "off");
    EXPECT_FALSE(none->lidShutAndGoingToSleep());
    ASSERT_TRUE(none->unavailable());
    EXPECT_NE(none->unavailable()->find("systemd-logind"), std::string::npos);
}

// Admission refuses while the lid is closed and closing it sleeps the machine: not while the host holds
// the switch, nor where the system's lid setting keeps it awake anyway.
TEST_F(LidFixture, TheLidIsShutAndGoingToSleepOnlyWhenClosingItSleeps) {
    // An empty closed or action stands for a state that could not be read. holdWorks says whether
    // the session grants the lid switch hold, and asleep is the expected answer.
    struct Case {
        const char* name;
        std::optional<bool> closed;
        std::optional<std::string> action;
        std::string mode;
        bool battery;
        bool holdWorks;
        bool asleep;
    };
    // The two unknowns are treated differently: an unread lid counts as open, while an unread
    // action counts as one that sleeps. In the last row the mode asks for the hold but the session
    // refuses it, so a closed lid still means sleep.
    const std::vector<Case> cases{
        {"open", false, "suspend", "off", false, true, false},
        {"closed", true, "suspend", "off", false, true, true},
        {"closed, lid unread", std::nullopt, "suspend", "off", false, true, false},
        {"closed, setting unread", true, std::nullopt, "off", false, true, true},
        {"closed, hibernates", true, "hibernate", "off", false, true, true},
        {"closed, ignored", true, "ignore", "off", false, true, false},
        {"closed, locks", true, "lock", "off", false, true, false},
        {"closed, always", true, "suspend", "always", true, true, false},
        {"closed, plugged in", true, "suspend", "plugged", false, true, false},
        {"closed, plugged on battery", true, "suspend", "plugged", true, true, true},
        {"closed, always but refused", true, "suspend", "always", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto readings = platform::MachineReadings(root);
        // A new session for each row keeps a hold from an earlier row out of the answer.
        const auto fresh = std::make_shared<platform::FakeLoginSession>();
        fresh->setLid(c.closed, c.action);
        fresh->setInhibitWorks(c.holdWorks);
        if (c.battery) onBattery();
        // Stored directly rather than through set(), so the helper has to take its hold from the
        // stored mode when it is made. The row "closed, always" depends on that.
        settings->set(LidHelper::modeKey, c.mode);
        const auto helper = LidHelper::make(fresh, settings, readings);
        EXPECT_EQ(helper->lidShutAndGoingToSleep(), c.asleep);
        std::filesystem::remove_all(root);
    }
}
