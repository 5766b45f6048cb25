/*
 * Runs the workspace connection against a bare Xvfb server with no window manager, so idle time
 * and display sleep can be exercised while requests that need a manager must fail. A second test
 * connects to a display that is not there and expects nothing back.
 */
#include "Platform/Workspace/Workspace.hpp"

#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(XWorkspaceDisplay, ReadsIdleAndDisplaySleepAndRefusesWhatNoWindowManagerOffers) {
    auto server = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb);
    if (!server) GTEST_SKIP() << "no X server is installed here";
    auto workspace = platform::connectWorkspace(server->display());
    ASSERT_TRUE(workspace);
    const auto idle = workspace->secondsIdle();
    ASSERT_TRUE(idle);
    EXPECT_GE(*idle, 0);
    EXPECT_TRUE(workspace->resetIdle());
    EXPECT_TRUE(workspace->startScreenSaver());
    // Sleep is tested only where the server can report it; an optional holding false still enters
    // the block.
    if (workspace->displaysAsleep()) {
        EXPECT_TRUE(workspace->sleepDisplays());
        EXPECT_EQ(workspace->displaysAsleep(), std::optional<bool>(true));
        EXPECT_TRUE(workspace->resetIdle());
    }
    // No window manager runs: no workspaces, no desktop to show, no app windows.
    EXPECT_FALSE(workspace->switchWorkspace(1));
    EXPECT_FALSE(workspace->toggleShowDesktop());
    EXPECT_TRUE(workspace->openApps().empty());
}

TEST(XWorkspaceDisplay, NoDisplayGivesNothing) {
    EXPECT_FALSE(platform::connectWorkspace(":987"));
}
