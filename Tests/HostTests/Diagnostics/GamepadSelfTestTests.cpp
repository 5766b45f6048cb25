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

// Runs the real host program with `argument` to its end: the lines of its standard output and its exit
// status.
Ran runHost(const std::string& argument) {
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
    pid_t pid = -1;
    const bool spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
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

TEST(GamepadSelfTest, WithoutUhidTheConnectionCheckFailsAndThreeFailuresAreCounted) {
    std::vector<std::string> printed;
    GamepadSelfTest::Probe probe;
    probe.canMakePads = [] { return GamepadSelfTest::uhidAccess("/nonexistent/uhid"); };
    const int status = GamepadSelfTest::run(probe, [&](const std::string& line) { printed.push_back(line); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed, (std::vector<std::string>{
                           "FAIL entitlement com.apple.developer.hid.virtual.device in own signature: "
                           "/nonexistent/uhid cannot be opened",
                           "FAIL GCControllerDidConnect within 3 s: never seen", "FAIL (3 failed)"}));
}

TEST(GamepadSelfTest, PassesWhenThePadsPass) {
    std::vector<std::string> printed;
    GamepadSelfTest::Probe probe;
    probe.canMakePads = [] { return std::optional<std::string>(); };
    probe.runPads = [](const GamepadSelfTest::Step& step) {
        step("it is a GCDualSenseGamepad", true, "");
        return 0;
    };
    EXPECT_EQ(GamepadSelfTest::run(probe, [&](const std::string& line) { printed.push_back(line); }), 0);
    EXPECT_EQ(printed.back(), "PASS (all)");
}

TEST(GamepadSelfTestProgram, TheSwitchChecksThisMachinesUhidAndEndsWithItsVerdict) {
    const Ran ran = runHost("--gamepad-selftest");
    const std::string entitlement = "entitlement com.apple.developer.hid.virtual.device in own signature";
    const int uhid = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (uhid < 0) {
        EXPECT_EQ(ran.lines, (std::vector<std::string>{"FAIL " + entitlement + ": /dev/uhid cannot be opened",
                                                       "FAIL GCControllerDidConnect within 3 s: never seen",
                                                       "FAIL (3 failed)"}));
        EXPECT_EQ(ran.status, 1);
        return;
    }
    ::close(uhid);
    ASSERT_GE(ran.lines.size(), 2u);
    EXPECT_EQ(ran.lines.front(), "PASS " + entitlement);
    EXPECT_EQ(ran.status, ran.lines.back() == "PASS (all)" ? 0 : 1) << ran.lines.back();
}

} // namespace
} // namespace quorvane::host
