/*
 * Checks how LoginAgent finds other running copies of its own program and how it reads the
 * variable that marks a process as the agent. The first test forks a real child to be found; the
 * second changes the environment of this process and restores it.
 */
#include "Host/Input/LoginAgent.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

using namespace quorvane::host;

TEST(LoginAgent, OtherCopiesAreProcessesOfTheSameProgramButNeverThisOne) {
    const LoginAgent agent;
    // A second copy of this very program that waits to be stopped.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (;;)
            ::pause();
    }
    // Read while the child is still alive; once killed and reaped, its process would be gone from
    // the list.
    const auto copies = agent.otherCopies();
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(std::count(copies.begin(), copies.end(), int(pid)), 1);
    EXPECT_EQ(std::count(copies.begin(), copies.end(), int(::getpid())), 0);
    // Nothing of another program counts.
    EXPECT_EQ(std::count(copies.begin(), copies.end(), 1), 0);
}

TEST(LoginAgent, OnlyExactlyOneMarksTheAgent) {
    const char* saved = std::getenv("QUORVANE_AGENT");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string keep = saved ? saved : "";
    for (const auto& [value, agent] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"true", false}, {"01", false}, {"", false}}) {
        ::setenv("QUORVANE_AGENT", value.c_str(), 1);
        EXPECT_EQ(LoginAgent::isAgent(), agent) << value;
    }
    if (saved)
        ::setenv("QUORVANE_AGENT", keep.c_str(), 1);
    else
        ::unsetenv("QUORVANE_AGENT");
}
