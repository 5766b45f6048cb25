#include "Platform/ChildExit.hpp"
#include "Support/Inbox.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace quorvane::platform;
using quorvane::testing::Inbox;

namespace {

int spawnShell(const char* script) {
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

// Each child's status comes once on the loop, whether it ended before the watch or after, and nothing of
// it stays: the watch is gone and the child is reaped (a second wait finds no such child).
TEST(ChildExit, EachChildIsReapedOnceWithItsStatusAndTheWatchGoes) {
    const auto loop = EventLoop::make("child exits");
    Inbox<std::pair<int, int>> ended;
    const int early = spawnShell("exit 3");
    // Ended and not yet reaped before it is watched.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, id_t(early), &info, WEXITED | WNOWAIT), 0);
    ASSERT_TRUE(whenChildExits(
        early,
        [&, early](int status) {
            ended.put({early, status});
        },
        loop));
    // Stops itself, so that it ends only when it is killed.
    const int late = spawnShell("kill -STOP $$");
    ASSERT_TRUE(whenChildExits(
        late,
        [&, late](int status) {
            ended.put({late, status});
        },
        loop));
    ASSERT_TRUE(ended.waitCount(1));
    EXPECT_EQ(ended.items()[0].first, early);
    EXPECT_EQ(WEXITSTATUS(ended.items()[0].second), 3);
    ::kill(late, SIGKILL);
    ASSERT_TRUE(ended.waitCount(2));
    EXPECT_EQ(ended.items()[1].first, late);
    EXPECT_TRUE(WIFSIGNALED(ended.items()[1].second));
    EXPECT_TRUE(quorvane::testing::eventually([&] { return loop->registrations() == 0; }));
    EXPECT_EQ(::waitpid(early, nullptr, WNOHANG), -1);
    EXPECT_EQ(::waitpid(late, nullptr, WNOHANG), -1);
    EXPECT_EQ(ended.size(), 2u);
}

} // namespace
