// Start at login with the real host program, in a home of the test's own: where this session has a systemd
// user manager the switch writes the autostart entry and a user service that restarts the host after a
// crash, and a start by the entry hands over to that service; where there is none, the entry alone. The
// manager is a stand-in `systemctl` on the PATH that notes what it was asked (a real user manager cannot run
// where the machine was not booted with systemd, as here); its private socket is a file in the runtime
// folder.

#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif

namespace quorvane::host::loginservice {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::readAll;

struct LoginHome {
    quorvane::testing::TempFolder folder;
    std::unique_ptr<quorvane::testing::XServer> x = quorvane::testing::XServer::startAny(800, 600);

    std::filesystem::path path(const std::string& name) const { return folder.path() / name; }
    std::filesystem::path unit() const { return path("home/.config/systemd/user/quorvane-host.service"); }
    std::filesystem::path entry() const { return path("home/.config/autostart/quorvane-host.desktop"); }
    std::string asked() const { return readAll(path("systemctl.said")); }

    LoginHome() {
        std::filesystem::create_directories(path("bin"));
        std::ofstream(path("bin/systemctl"))
            << "#!/bin/sh\necho \"$*\" >> " << path("systemctl.said").string() << "\nexit 0\n";
        ::chmod(path("bin/systemctl").c_str(), 0755);
        std::filesystem::create_directories(path("run"));
        ::chmod(path("run").c_str(), 0700);
    }
    void managerRuns(bool on) {
        std::filesystem::create_directories(path("run/systemd"));
        if (on)
            std::ofstream(path("run/systemd/private")) << "";
        else
            std::filesystem::remove(path("run/systemd/private"));
    }
    // The host with `arguments`; `more` adds to its environment. Gives its exit status.
    int run(const std::vector<std::string>& arguments, const std::vector<std::string>& more,
            const std::string& tag) {
        std::vector<std::string> argv{QUORVANE_HOST_PROGRAM, "--log", path(tag + ".log").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const char* inherited = std::getenv("PATH");
        std::vector<std::string> env{"DISPLAY=" + x->display(),
                                     "QUORVANE_HOME=" + path("home").string(),
                                     "XDG_RUNTIME_DIR=" + path("run").string(),
                                     "PATH=" + path("bin").string() + ":" +
                                         (inherited ? inherited : "/usr/bin"),
                                     "QT_QPA_PLATFORM=xcb",
                                     "PULSE_SERVER=unix:/nonexistent"};
        env.insert(env.end(), more.begin(), more.end());
        ChildProcess host(argv, env, std::nullopt, path(tag + ".out").string());
        return host.waitForExit(60s).value_or(-1);
    }
    std::string said(const std::string& tag) const {
        return readAll(path(tag + ".log")) + readAll(path(tag + ".out"));
    }
};

TEST(LoginServiceDisplay, WithAUserManagerTheSwitchWritesARestartingServiceAndTheLoginStartHandsOverToIt) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM)) FAIL() << "the host program is not built";
    LoginHome home;
    if (!home.x) GTEST_SKIP() << "no X server is installed here";
    home.managerRuns(true);

    ASSERT_EQ(home.run({"--set-login-agent", "on"}, {}, "on"), 0) << home.said("on");
    const auto unit = readAll(home.unit());
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecStart=\""), std::string::npos) << unit;
    EXPECT_NE(unit.find("quorvane-host\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Environment=QUORVANE_AGENT=1 QUORVANE_SERVICE=1\n"), std::string::npos) << unit;
    // The desktop still starts it at login, in its own environment.
    EXPECT_NE(readAll(home.entry()).find("Exec=env QUORVANE_AGENT=1 "), std::string::npos);
    EXPECT_EQ(home.asked(), "--user daemon-reload\n");
    EXPECT_NE(home.said("on").find("restarted after a crash by the user service quorvane-host.service"),
              std::string::npos)
        << home.said("on");

    // The start at login: the manager is given the desktop's display and starts the service; this copy
    // quits without serving.
    std::filesystem::remove(home.path("systemctl.said"));
    ASSERT_EQ(home.run({}, {"QUORVANE_AGENT=1", "XDG_CURRENT_DESKTOP=Test"}, "login"), 0)
        << home.said("login");
    EXPECT_EQ(home.asked(), "--user import-environment DISPLAY XDG_CURRENT_DESKTOP\n"
                            "--user daemon-reload\n"
                            "--user restart quorvane-host.service\n")
        << home.said("login");
    EXPECT_NE(home.said("login").find("handed over to the user service"), std::string::npos)
        << home.said("login");
    EXPECT_EQ(home.said("login").find("listening on"), std::string::npos) << home.said("login");

    // Turned off, the service goes with the entry.
    std::filesystem::remove(home.path("systemctl.said"));
    ASSERT_EQ(home.run({"--set-login-agent", "off"}, {}, "off"), 0) << home.said("off");
    EXPECT_FALSE(std::filesystem::exists(home.unit()));
    EXPECT_FALSE(std::filesystem::exists(home.entry()));
    EXPECT_EQ(home.asked(), "--user daemon-reload\n");
}

TEST(LoginServiceDisplay, WithoutAUserManagerTheEntryAloneStartsItAndTheLogSaysItIsNotRestarted) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM)) FAIL() << "the host program is not built";
    LoginHome home;
    if (!home.x) GTEST_SKIP() << "no X server is installed here";
    home.managerRuns(false);
    ASSERT_EQ(home.run({"--set-login-agent", "on"}, {}, "on"), 0) << home.said("on");
    EXPECT_TRUE(std::filesystem::exists(home.entry()));
    EXPECT_FALSE(std::filesystem::exists(home.unit()));
    EXPECT_EQ(home.asked(), "");
    EXPECT_NE(home.said("on").find("no systemd user manager; the host is not restarted after a crash"),
              std::string::npos)
        << home.said("on");
}

} // namespace
} // namespace quorvane::host::loginservice
