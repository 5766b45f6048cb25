#include "Platform/Pty/PtyShell.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using namespace quorvane;
using platform::PtyShell;

namespace {

// How long a test waits for what the shell does: generous, as each wait returns once it happens, and on a
// busy machine a login shell's forks alone can take over ten seconds.
constexpr auto shellEventLimit = std::chrono::seconds(60);

// A real shell on a real queue: the test waits (bounded) for what the process does.
struct LiveShell {
    quorvane::testing::TempFolder home;
    std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::make("pty-shell");
    std::shared_ptr<PtyShell> shell = PtyShell::make(queue);
    std::mutex lock;
    std::condition_variable changed;
    std::string output;
    std::optional<int> status;

    explicit LiveShell(const std::string& path = "/bin/sh", std::uint16_t columns = 80,
                       std::uint16_t rows = 24,
                       PtyShell::Environment environment = {{"PATH", "/usr/bin:/bin"}, {"PS1", "$ "}}) {
        shell->onOutput = [this](Bytes piece) {
            std::lock_guard guard(lock);
            output.append(piece.begin(), piece.end());
            changed.notify_all();
        };
        shell->onExit = [this](int s) {
            std::lock_guard guard(lock);
            status = s;
            changed.notify_all();
        };
        // A home of its own: the login shell reads no dotfiles of the user running the tests.
        if (std::none_of(environment.begin(), environment.end(),
                         [](const auto& e) { return e.first == "HOME"; }))
            environment.emplace_back("HOME", home.path().string());
        queue->sync([&] { shell->start(path, columns, rows, environment); });
    }
    ~LiveShell() {
        queue->sync([&] { shell.reset(); });
        queue->close();
    }
    void type(const std::string& text) { shell->write(Bytes(text.begin(), text.end())); }
    bool waitForOutput(const std::string& needle) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, shellEventLimit,
                                [&] { return output.find(needle) != std::string::npos; });
    }
    // Something came: an interactive bash drops what was typed before its first prompt.
    bool waitForPrompt() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, shellEventLimit, [&] { return !output.empty(); });
    }
    bool waitForExit() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, shellEventLimit, [&] { return status.has_value(); });
    }
};

// Whether a process named `name` of the shell's session is the terminal's foreground group, from /proc.
bool runsInFront(int sessionLeader, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0, pgrp = 0, session = 0, tty = 0, foreground = 0;
        rest >> state >> ppid >> pgrp >> session >> tty >> foreground;
        if (stat.substr(open + 1, close - open - 1) == name && session == sessionLeader && pgrp == foreground)
            return true;
    }
    return false;
}

} // namespace

TEST(PtyShell, LoginNameIsADashAndTheShellsName) {
    EXPECT_EQ(PtyShell::loginName("/bin/zsh"), "-zsh");
    EXPECT_EQ(PtyShell::loginName("bash"), "-bash");
    EXPECT_FALSE(PtyShell::usersShell().empty());
}

TEST(PtyShell, RunsACommandAndReportsItsOutputThenItsExit) {
    LiveShell sh;
    sh.type("echo one-$((40+2)); exit 3\n");
    ASSERT_TRUE(sh.waitForOutput("one-42"));
    ASSERT_TRUE(sh.waitForExit());
    EXPECT_TRUE(WIFEXITED(*sh.status));
    EXPECT_EQ(WEXITSTATUS(*sh.status), 3);
    EXPECT_EQ(*sh.status, 768) << "the raw wait status";
}

TEST(PtyShell, TheWindowSizeReachesTheShell) {
    LiveShell sh("/bin/sh", 100, 30);
    sh.type("stty size\n");
    ASSERT_TRUE(sh.waitForOutput("30 100"));
    sh.queue->sync([&] { sh.shell->resize(132, 43); });
    sh.type("stty size\n");
    EXPECT_TRUE(sh.waitForOutput("43 132"));
}

TEST(PtyShell, ControlCReachesTheRunningProgram) {
    LiveShell sh("/bin/bash");
    ASSERT_TRUE(sh.waitForPrompt());
    sh.type("echo started-$((1+1)); sleep 600; echo slept-$((1+2))\n");
    ASSERT_TRUE(sh.waitForOutput("started-2"));
    const auto until = std::chrono::steady_clock::now() + shellEventLimit;
    while (!runsInFront(sh.shell->pid(), "sleep") && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    // The interrupt goes to the terminal's foreground group: sleep dies, the shell lives on.
    sh.type("\x03");
    sh.type("echo after-$((2+3))\n");
    ASSERT_TRUE(sh.waitForOutput("after-5")) << sh.output;
    EXPECT_EQ(sh.output.find("slept-3"), std::string::npos);
}

TEST(PtyShell, AShellThatIgnoresTheHangUpIsKilledWithItsGroup) {
    LiveShell sh;
    // Ignored hang-ups stay ignored in its children too: only the kill ends them.
    sh.type("trap '' HUP; echo ready-$((1+1)); exec sleep 1000\n");
    ASSERT_TRUE(sh.waitForOutput("ready-2"));
    const int pid = sh.shell->pid();
    sh.queue->sync([&] { sh.shell->hangUp(); });
    ASSERT_TRUE(sh.waitForExit()) << "the shell outlived its hang-up";
    EXPECT_TRUE(WIFSIGNALED(*sh.status) || WIFEXITED(*sh.status));
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(PtyShell, AShellThatCannotRunExitsWith127) {
    LiveShell sh("/nonexistent/shell");
    ASSERT_TRUE(sh.waitForExit());
    EXPECT_EQ(WEXITSTATUS(*sh.status), 127);
}

TEST(PtyShell, AFloodHeldStopsReadingAndReleasedGoesOn) {
    LiveShell sh;
    sh.type("seq 1 200000; echo flood-$((9*9))\n");
    ASSERT_TRUE(sh.waitForOutput("\n5\r\n"));
    sh.queue->sync([&] { sh.shell->holdOutput(); });
    std::size_t whenHeld = 0;
    sh.queue->sync([&] {
        std::lock_guard guard(sh.lock);
        whenHeld = sh.output.size();
    });
    // Held: nothing more is read, however long the program keeps writing.
    for (int turn = 0; turn < 50; ++turn)
        sh.queue->sync([] {});
    {
        std::lock_guard guard(sh.lock);
        EXPECT_EQ(sh.output.size(), whenHeld);
    }
    sh.queue->sync([&] { sh.shell->releaseOutput(); });
    EXPECT_TRUE(sh.waitForOutput("flood-81"));
}
