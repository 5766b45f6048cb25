#include "Platform/ChildExit.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>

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

// A process that blocks its ending signals (as the host does) and ignores SIGPIPE (as Qt makes it once it has
// started a process) starts programs with their signals as a shell gives them: SIGTERM ends them, and one
// writing into a pipe whose reader has gone ends quietly (`yes | head -n 1`). Started without the attributes,
// they keep what the starter blocks and ignores.
TEST(ChildExit, AProgramStartedWithShellSignalsHasNoneBlockedOrSigpipeIgnored) {
    sigset_t ending, before;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &ending, &before), 0);
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    quorvane::testing::TempFolder folder;
    // The signals a started program has: SigBlk and SigIgn as bit masks, as grep reads them of itself.
    const auto masksOf = [&](const posix_spawnattr_t* attributes) {
        const auto out = folder.path() / "status";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const char* argv[] = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status", nullptr};
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawnp(&pid, "grep", &actions, attributes, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        std::ifstream in(out);
        std::map<std::string, unsigned long long> masks;
        std::string name, hex;
        while (in >> name >> hex)
            masks[name] = std::stoull(hex, nullptr, 16);
        return masks;
    };
    const auto bit = [](int signal) { return 1ull << (signal - 1); };
    const ShellSignals shell;
    auto masks = masksOf(shell.get());
    EXPECT_EQ(masks["SigBlk:"] & bit(SIGTERM), 0u);
    EXPECT_EQ(masks["SigIgn:"] & bit(SIGPIPE), 0u);
    masks = masksOf(nullptr);
    EXPECT_NE(masks["SigBlk:"] & bit(SIGTERM), 0u) << "what a program started plainly keeps";
    EXPECT_NE(masks["SigIgn:"] & bit(SIGPIPE), 0u);
    std::signal(SIGPIPE, oldPipe);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

} // namespace
