#include "Host/Diagnostics/GamepadSelfTest.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif

extern char** environ;

namespace quorvane::host {
namespace {

struct Ran {
    std::vector<std::string> lines;
    int status = -1;
};

// Runs the real host program with `argument` (and `more` in its environment) to its end: the lines of its
// standard output and its exit status.
Ran runHost(const std::string& argument, const std::vector<std::string>& more = {}) {
    Ran ran;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return ran;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = QUORVANE_HOST_PROGRAM;
    std::string arg = argument;
    char* argv[] = {program.data(), arg.data(), nullptr};
    std::vector<std::string> environment(more);
    for (char** at = environ; *at; ++at)
        environment.emplace_back(*at);
    std::vector<char*> env;
    for (auto& entry : environment)
        env.push_back(entry.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    const bool spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; spawned && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    if (spawned && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        ran.lines.push_back(line);
    return ran;
}

TEST(GamepadSelfTest, AUhidThatCannotBeOpenedFailsWithWhy) {
    std::vector<std::string> printed;
    GamepadSelfTest::Probe probe;
    probe.canMakePads = [] { return GamepadSelfTest::uhidAccess("/nonexistent/uhid"); };
    probe.runPads = [](const GamepadSelfTest::Step&) -> int {
        ADD_FAILURE() << "no pad checks without /dev/uhid";
        return 0;
    };
    const int status = GamepadSelfTest::run(probe, [&](const std::string& line) { printed.push_back(line); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed,
              (std::vector<std::string>{
                  "FAIL /dev/uhid opens: /nonexistent/uhid cannot be opened: No such file or directory",
                  "FAIL (1 failed)"}));
}

TEST(GamepadSelfTest, TheVerdictCountsWhatThePadChecksFound) {
    struct Case {
        int padFailures;
        std::string last;
        int status;
    };
    for (const auto& c : {Case{0, "PASS (all)", 0}, Case{2, "FAIL (2 failed)", 1}}) {
        std::vector<std::string> printed;
        GamepadSelfTest::Probe probe;
        probe.canMakePads = [] { return std::optional<std::string>(); };
        probe.runPads = [&c](const GamepadSelfTest::Step& step) {
            step("it is a DualSense", c.padFailures == 0, "");
            return c.padFailures;
        };
        EXPECT_EQ(GamepadSelfTest::run(probe, [&](const std::string& line) { printed.push_back(line); }),
                  c.status);
        ASSERT_EQ(printed.size(), 3u);
        EXPECT_EQ(printed.front(), "PASS /dev/uhid opens");
        EXPECT_EQ(printed.back(), c.last);
    }
}

// Where this kernel offers /dev/uhid the real program presents a pad, reads it back through its input
// device and passes; where it does not, it says so plainly and is no failure.
TEST(GamepadSelfTestProgram, TheSwitchChecksThisMachinesUhidAndEndsWithItsVerdict) {
    const Ran ran = runHost("--gamepad-selftest");
    if (::access("/dev/uhid", F_OK) != 0) {
        EXPECT_EQ(ran.lines, (std::vector<std::string>{"skipped: /dev/uhid is missing"}));
        EXPECT_EQ(ran.status, 0);
        return;
    }
    const int uhid = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (uhid < 0) {
        ASSERT_FALSE(ran.lines.empty());
        EXPECT_EQ(ran.lines.front().rfind("FAIL /dev/uhid opens: /dev/uhid cannot be opened: ", 0), 0u);
        EXPECT_EQ(ran.status, 1);
        return;
    }
    ::close(uhid);
    ASSERT_GE(ran.lines.size(), 2u);
    EXPECT_EQ(ran.lines.back(), "PASS (all)");
    EXPECT_EQ(ran.status, 0);
}

// The watchdog's limit comes from the environment only as a whole count of milliseconds.
TEST(GamepadSelfTest, TheLimitIsFifteenSecondsUnlessACountIsGiven) {
    struct Case {
        const char* given;
        std::chrono::milliseconds limit;
    };
    for (const auto& c : {Case{nullptr, std::chrono::seconds(15)}, Case{"", std::chrono::seconds(15)},
                          Case{"250", std::chrono::milliseconds(250)}, Case{"0", std::chrono::milliseconds(0)},
                          Case{"-1", std::chrono::seconds(15)}, Case{"2s", std::chrono::seconds(15)}}) {
        SCOPED_TRACE(c.given ? c.given : "unset");
        EXPECT_EQ(GamepadSelfTest::limit(c.given), c.limit);
    }
}

// A run that outlasts its limit is ended by the program's watchdog with status 3 and says so, whatever the
// checks were doing (here the limit has run out before they begin).
TEST(GamepadSelfTestProgram, ARunOverItsLimitEndsWithThreeAndSaysSo) {
    const Ran ran = runHost("--gamepad-selftest", {std::string(GamepadSelfTest::limitVariable) + "=0"});
    EXPECT_EQ(ran.lines, (std::vector<std::string>{"FAIL the self-test took over 0 ms"}));
    EXPECT_EQ(ran.status, 3);
}

} // namespace
} // namespace quorvane::host
