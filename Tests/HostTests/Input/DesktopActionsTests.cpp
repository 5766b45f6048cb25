/*
 * Checks what a desktop action leads to: a call on a fake window manager, a request to lock, or
 * just a log line. The fixture keeps shared pointers to the same fakes it hands to the actions, so
 * a test can change their state between calls and read their counters afterwards. Permission is
 * asked through a callback that notes the act and returns the verdict set by the test. Counters
 * are not reset within a test, so later expectations include earlier calls.
 */
#include "HostLogCapture.hpp"

#include "Host/Input/DesktopActions.hpp"

#include "Support/FakeWorkspace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace quorvane;
using namespace quorvane::host;

namespace {

// A lock whose state only the test changes. A request to lock is counted but leaves it unlocked,
// so actions performed after it in the same test still go through. Listeners are dropped; a change
// is seen only by asking again.
class FixedLock final : public LockWatcher {
public:
    bool isLocked = false;
    int lockRequests = 0;
    bool locked() const override { return isLocked; }
    bool atTheMac() const override { return false; }
    void lockForDevice() override { ++lockRequests; }
    void listen(std::function<void(bool)>) override {}
};

struct ActionsFixture : ::testing::Test {
    quorvane::testing::HostLogCapture log;
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    std::shared_ptr<FixedLock> lock = std::make_shared<FixedLock>();
    // Handed out by a callback at the time of asking, so a test may fill it in after the actions
    // are made.
    json::Value corners = json::Value::object();
    DeviceVerdict verdict = DeviceVerdict::allowed;
    std::vector<DeviceAct> asked;

    DesktopActions make(DesktopActions::Settings settings = {}) {
        return DesktopActions(settings, workspace, lock, [this] { return corners; });
    }
    // Notes the act before answering, so refused acts are recorded too. The verdict is read at
    // each call, not when the callback is made.
    DesktopActions::Verdict judge() {
        return [this](DeviceAct act) {
            asked.push_back(act);
            return verdict;
        };
    }
};

} // namespace

TEST_F(ActionsFixture, WorkspacesAndTheDesktopGoThroughTheWindowManager) {
    auto actions = make();
    actions.perform(SystemAction::spaceLeft, judge());
    actions.perform(SystemAction::spaceRight, judge());
    actions.perform(SystemAction::showDesktop, judge());
    // Left is a step of -1 and right a step of 1.
    EXPECT_EQ(workspace->steps, (std::vector<int>{-1, 1}));
    EXPECT_EQ(workspace->showDesktops, 1);
    EXPECT_EQ(asked, std::vector<DeviceAct>(3, DeviceAct::systemAction));
    // The app switcher's first step and the front app's next window, as the window manager's own requests.
    actions.perform(SystemAction::missionControl, judge());
    actions.perform(SystemAction::appWindows, judge());
    EXPECT_EQ(workspace->switches, (std::vector<bool>{false, true}));
    // The fake now reports failure, which has to end up in the log instead of passing silently.
    workspace->works = false;
    actions.perform(SystemAction::spaceLeft, judge());
    EXPECT_TRUE(log.has("system action spaceLeft: not done: the window manager has no workspace there"));
}

TEST_F(ActionsFixture, EveryActionAsksThePermissionAndTheLockFirst) {
    auto actions = make();
    // Both ways to perform an action are tried with all three refusals. The counters are checked
    // once at the end, so a slip in any round would show.
    for (const auto v : {DeviceVerdict::notAllowed, DeviceVerdict::switchedOff, DeviceVerdict::locked}) {
        verdict = v;
        actions.perform(SystemAction::showDesktop, judge());
        actions.perform(HotCorners::Action{HotCorners::DisplaySleep{}}, HotCorners::Corner::bottomLeft, 0,
                        judge());
    }
    verdict = DeviceVerdict::allowed;
    // Permission is granted now, so only the lock can hold the actions back. Even the request to
    // lock is not passed on while already locked.
    lock->isLocked = true;
    actions.perform(SystemAction::showDesktop, judge());
    actions.perform(HotCorners::Action{HotCorners::LockScreen{}}, HotCorners::Corner::topRight, 0, judge());
    EXPECT_EQ(workspace->showDesktops, 0);
    EXPECT_EQ(workspace->sleeps, 0);
    EXPECT_EQ(lock->lockRequests, 0);
    EXPECT_TRUE(log.has("system action showDesktop: refused, this device may not do it"));
    EXPECT_TRUE(log.has("system action showDesktop: not done while this computer is locked"));
    // Locking the screen is its own permission.
    EXPECT_EQ(asked.back(), DeviceAct::lockMac);
}

TEST_F(ActionsFixture, HotCornerActionsAndTheLogKeysMode) {
    auto actions = make();
    actions.perform(HotCorners::Action{HotCorners::StartScreenSaver{}}, HotCorners::Corner::topLeft, 0,
                    judge());
    actions.perform(HotCorners::Action{HotCorners::LockScreen{}}, HotCorners::Corner::topRight, 0, judge());
    actions.perform(HotCorners::Action{HotCorners::QuickNote{}}, HotCorners::Corner::bottomRight, 0, judge());
    actions.perform(HotCorners::Action{HotCorners::System{SystemAction::showDesktop}},
                    HotCorners::Corner::bottomRight, 0, judge());
    EXPECT_EQ(workspace->screenSavers, 1);
    EXPECT_EQ(lock->lockRequests, 1);
    EXPECT_EQ(workspace->showDesktops, 1);
    EXPECT_TRUE(log.has("hot corner br: Quick Note, but this computer has no shortcut for it; nothing done"));
    EXPECT_TRUE(log.has("hot corner br: showDesktop"));

    // In this mode the action is named in the log but not carried out, so the sleep counter stays
    // at 0.
    auto logOnly = make({.noInput = false, .logKeys = true});
    logOnly.perform(HotCorners::Action{HotCorners::DisplaySleep{}}, HotCorners::Corner::bottomLeft, 0,
                    judge());
    EXPECT_TRUE(log.has("hot corner bl: display sleep, not done: --log-keys"));
    EXPECT_EQ(workspace->sleeps, 0);

    auto none = make({.noInput = true});
    none.perform(SystemAction::showDesktop, judge());
    // Still the 1 from the hot corner above; the call with input switched off added nothing.
    EXPECT_EQ(workspace->showDesktops, 1);
}

TEST_F(ActionsFixture, ACornersActionComesFromItsStoredSettings) {
    auto actions = make();
    // With nothing stored for the corner there is no action, rather than a default one.
    EXPECT_FALSE(actions.action(HotCorners::Corner::topLeft, 0));
    corners[HotCorners::actionKey(HotCorners::Corner::topLeft)] = 13; // lock screen
    const auto action = actions.action(HotCorners::Corner::topLeft, 0);
    ASSERT_TRUE(action);
    EXPECT_TRUE(std::holds_alternative<HotCorners::LockScreen>(*action));
}

// A desktop with an overview and a grid of apps of its own shows them for Mission Control and the apps; the
// window switcher and launchers are not asked then.
TEST_F(ActionsFixture, TheDesktopsOwnOverviewAndAppsComeFirst) {
    workspace->hasOverview = true;
    // The launcher list is empty, so the apps can only come from the desktop itself.
    auto actions = make({.appLaunchers = {}});
    actions.perform(SystemAction::missionControl, judge());
    actions.perform(SystemAction::apps, judge());
    EXPECT_EQ(workspace->overviews, 1);
    EXPECT_EQ(workspace->appGrids, 1);
    EXPECT_TRUE(workspace->switches.empty());
    EXPECT_TRUE(log.has("system action missionControl: the desktop's overview"));
    EXPECT_TRUE(log.has("system action apps: the desktop's apps"));
}

TEST_F(ActionsFixture, AppsOpensTheFirstLauncherFoundByItsEntry) {
    // The data folder is made inside the log's folder and holds only the second entry, so the
    // search has to pass over the missing first one.
    const auto data = log.folder.path() / "data";
    std::filesystem::create_directories(data / "applications");
    // The entry runs "true", which exits at once, so opening it leaves no program behind.
    std::ofstream(data / "applications" / "second.desktop")
        << "[Desktop Entry]\nType=Application\nExec=true %U\n";
    const char* before = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the text getenv returned. The old pointer is used later
    // only to tell an unset variable from an empty one.
    const std::string saved = before ? before : "";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto actions = make({.appLaunchers = {"first.desktop", "second.desktop"}});
    actions.perform(SystemAction::apps, judge());
    // The only launcher named here has no entry, so nothing is opened and the log says so.
    auto nothing = make({.appLaunchers = {"first.desktop"}});
    nothing.perform(SystemAction::apps, judge());
    // Restored before the checks, so later tests in this process see the original environment.
    if (before)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    EXPECT_TRUE(log.has("system action apps: opening second.desktop"));
    EXPECT_TRUE(log.has("system action apps: this desktop has no app launcher"));
}
