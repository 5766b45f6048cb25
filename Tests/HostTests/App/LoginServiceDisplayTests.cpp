// Start at login with the real host program, in a home of the test's own: where this session has a systemd
// user manager the switch writes the autostart entry and a user service that restarts the host after a
// crash, and a start by the entry hands over to that service; where there is none, the entry alone. Two of
// the tests give the host a stand-in `systemctl` on the PATH that notes what it was asked (its private
// socket a file in the runtime folder); one runs a real user manager, as a desktop session has, and crashes
// the host it started.

#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif

namespace quorvane::host::loginservice {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::readAll;

struct LoginHome {
    quorvane::testing::TempFolder folder;
    std::unique_ptr<quorvane::testing::XServer> x = quorvane::testing::XServer::startAny(800, 600);

    std::filesystem::path path(const std::string& name) const { return folder.path() / name; }
    std::filesystem::path unit() const { return path("home/.config/systemd/user/quorvane-host.service"); }
    std::filesystem::path entry() const { return path("home/.config/autostart/quorvane-host.desktop"); }
    std::string asked() const { return readAll(path("systemctl.said")); }

    // With `standIn`, the PATH's first systemctl is the stand-in; without it, the system's.
    explicit LoginHome(bool standIn = true) {
        std::filesystem::create_directories(path("bin"));
        if (standIn) {
            std::ofstream(path("bin/systemctl"))
                << "#!/bin/sh\necho \"$*\" >> " << path("systemctl.said").string() << "\nexit 0\n";
            ::chmod(path("bin/systemctl").c_str(), 0755);
        }
        std::filesystem::create_directories(path("run"));
        ::chmod(path("run").c_str(), 0700);
    }
    // What every program of this home runs with: its display, home and runtime folder.
    std::vector<std::string> environment() const {
        const char* inherited = std::getenv("PATH");
        return {"DISPLAY=" + x->display(),
                "HOME=" + path("home").string(),
                "QUORVANE_HOME=" + path("home").string(),
                "XDG_CONFIG_HOME=" + path("home/.config").string(),
                "XDG_RUNTIME_DIR=" + path("run").string(),
                "PATH=" + path("bin").string() + ":" + (inherited ? inherited : "/usr/bin:/bin"),
                "QT_QPA_PLATFORM=xcb",
                "PULSE_SERVER=unix:/nonexistent"};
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
        auto env = environment();
        env.insert(env.end(), more.begin(), more.end());
        ChildProcess host(argv, env, std::nullopt, path(tag + ".out").string());
        return host.waitForExit(60s).value_or(-1);
    }
    std::string said(const std::string& tag) const {
        return readAll(path(tag + ".log")) + readAll(path(tag + ".out"));
    }
};

std::filesystem::path systemdProgram() {
    for (const char* at : {"/usr/lib/systemd/systemd", "/lib/systemd/systemd"})
        if (std::filesystem::exists(at)) return at;
    return {};
}

// A systemd user manager of the home's, as a desktop session has one: `systemd --user` with the home's
// units and runtime folder. It runs only where the machine was booted with systemd (it looks for
// /run/systemd/system), which a container is not: it runs in a mount namespace of its own whose /run/systemd
// is a fresh one saying so. Its services inherit its environment (the home's) and what a host imports.
struct UserManager {
    const LoginHome& home;
    std::unique_ptr<ChildProcess> process;

    explicit UserManager(const LoginHome& in) : home(in) {
        const std::string boot = "d=/run/systemd; [ -d $d ] || d=/run; mount -t tmpfs tmpfs $d && "
                                 "mkdir -p /run/systemd/system && exec \"$0\" --user";
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c", boot,
                                     systemdProgram().string()},
            home.environment(), std::nullopt, home.path("manager.out").string());
    }
    ~UserManager() {
        // Its services end with it; one a failed test left running is stopped first.
        systemctl({"stop", "quorvane-host.service"});
        process->stop();
    }
    // systemctl --user with `arguments` against this manager: its exit status and what it printed.
    std::pair<int, std::string> systemctl(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{"systemctl", "--user"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto out = home.path("systemctl.out");
        std::filesystem::remove(out);
        ChildProcess tool(argv, home.environment(), std::nullopt, out.string());
        const auto status = tool.waitForExit(30s);
        auto said = readAll(out);
        // A manager that answers nothing leaves the test waiting on each question: said at once, since a
        // test that runs out of time prints nothing of its own.
        if (!status)
            std::fprintf(stderr, "systemctl --user %s: no answer in 30 s; the manager said:\n%s\n",
                         arguments.empty() ? "" : arguments.front().c_str(), this->said().c_str());
        while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back())))
            said.pop_back();
        return {status.value_or(-1), said};
    }
    bool answers() const { return systemctl({"show-environment"}).first == 0; }
    std::string property(const std::string& name) const {
        return systemctl({"show", "-p", name, "--value", "quorvane-host.service"}).second;
    }
    pid_t hostPid() const {
        const auto value = property("MainPID");
        if (value.empty() || !std::all_of(value.begin(), value.end(), ::isdigit)) return 0;
        return pid_t(std::stoi(value));
    }
    std::string said() const { return readAll(home.path("manager.out")); }
};

// A session of the device `key` with the host it paired with, on loopback: true once it is connected, false
// when it ended or did not connect in time.
bool sessionConnects(const PairingCode& pairing, const DeviceKey& key) {
    auto phases = std::make_shared<quorvane::testing::Inbox<ClientSession::Phase>>();
    auto client = quorvane::testing::startDeviceSession(
        pairing, quorvane::testing::loopbackStart(pairing, key, 640, 360),
        {.onPhase = [phases](const ClientSession::Phase& p) { phases->put(p); }});
    const auto connected = [](const ClientSession::Phase& p) {
        return p == ClientSession::Phase::connected();
    };
    phases->waitForAny(
        [&](const ClientSession::Phase& p) {
            return connected(p) || p.kind == ClientSession::Phase::Case::ended;
        },
        60s);
    const auto seen = phases->items();
    client->stop("client-quit");
    return std::any_of(seen.begin(), seen.end(), connected);
}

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

// Crashes the host as a fault would, by SIGSEGV, but leaves no core: the crash is this test's, not the
// program's, and a core left where dumps are gathered would read as one.
int crashHost(pid_t pid) {
    const rlimit none{0, 0};
    ::prlimit(pid, RLIMIT_CORE, &none, nullptr);
    return ::kill(pid, SIGSEGV);
}

// With the user manager a desktop session has: the host that start at login started (the autostart entry's
// start handing over to the manager's service) serves a paired device; killed by SIGSEGV, the manager starts
// it again and the device is served again within seconds. One that crashed so often that the manager gave
// up is started again by the next login; one that quits is not started again.
TEST(LoginServiceDisplay, TheHostStartedAtLoginIsBackAndServingSecondsAfterItCrashed) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM)) FAIL() << "the host program is not built";
    if (systemdProgram().empty()) GTEST_SKIP() << "systemd is not installed here";
    LoginHome home(false);
    if (!home.x) GTEST_SKIP() << "no X server is installed here";
    UserManager manager(home);
    ASSERT_TRUE(eventually([&] { return manager.answers(); }, 60s)) << manager.said();

    // A device paired with this host, by a start of the host by hand.
    const auto code = home.path("code");
    DeviceKey device;
    std::optional<PairingCode> pairing;
    {
        ChildProcess first({QUORVANE_HOST_PROGRAM, "--write-pairing-code", code.string(), "--log",
                            home.path("first.log").string()},
                           home.environment(), std::nullopt, home.path("first.out").string());
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(code); }, 60s)) << home.said("first");
        pairing = PairingCode::read(readAll(code));
        ASSERT_TRUE(pairing);
        ASSERT_EQ(quorvane::testing::pairOverLoopback(*pairing, device, "Laptop",
                                                      platform::SerialQueue::make("test.device")),
                  "paired")
            << home.said("first");
        first.signal(SIGTERM);
        ASSERT_TRUE(first.waitForExit(30s)) << home.said("first");
    }

    // Start at login turned on: the service is written and the manager has read it.
    ASSERT_EQ(home.run({"--set-login-agent", "on"}, {}, "on"), 0) << home.said("on");
    EXPECT_NE(home.said("on").find("restarted after a crash by the user service quorvane-host.service"),
              std::string::npos)
        << home.said("on");
    EXPECT_EQ(manager.property("LoadState"), "loaded") << manager.said();

    // The desktop's start at login hands over and quits; the manager's copy serves the device.
    ASSERT_EQ(home.run({}, {"QUORVANE_AGENT=1"}, "login"), 0) << home.said("login");
    EXPECT_NE(home.said("login").find("handed over to the user service"), std::string::npos)
        << home.said("login");
    const auto serviceLog = home.path("home/.local/state/Quorvane/host.log");
    const auto listening = [&] {
        return quorvane::testing::occurrences(readAll(serviceLog), "listening on");
    };
    ASSERT_TRUE(eventually([&] { return listening() == 1; }, 60s)) << readAll(serviceLog) << manager.said();
    // Asked until the manager answers it: a manager on a busy machine may not answer one question in time.
    pid_t crashed = 0;
    ASSERT_TRUE(eventually([&] { return (crashed = manager.hostPid()) > 0; }, 60s))
        << manager.systemctl({"show", "-p", "MainPID", "quorvane-host.service"}).second << "\n"
        << manager.systemctl({"status", "--no-pager", "quorvane-host.service"}).second;
    ASSERT_TRUE(sessionConnects(*pairing, device)) << readAll(serviceLog);

    // A crash: the manager starts it again, and it serves the device again.
    ASSERT_EQ(crashHost(crashed), 0);
    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            const pid_t now = manager.hostPid();
            return now > 0 && now != crashed;
        },
        60s))
        << manager.systemctl({"status", "--no-pager", "quorvane-host.service"}).second;
    ASSERT_TRUE(eventually([&] { return listening() == 2; }, 60s)) << readAll(serviceLog);
    ASSERT_TRUE(sessionConnects(*pairing, device)) << readAll(serviceLog);
    const auto back = std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
    std::printf("served again %.1f s after the crash\n", back);
    EXPECT_EQ(manager.property("NRestarts"), "1");

    // Crashing again and again (as when its display is gone at logout), it is left stopped; the next
    // login's start brings it back all the same.
    // (Within two minutes: the manager gives up after four starts in a minute.)
    const auto crashesUntil = std::chrono::steady_clock::now() + 120s;
    int crashes = 0;
    for (; crashes < 10 && std::chrono::steady_clock::now() < crashesUntil &&
           manager.property("ActiveState") != "failed";
         ++crashes) {
        const pid_t now = manager.hostPid();
        if (now > 0) crashHost(now);
        eventually(
            [&] {
                const pid_t next = manager.hostPid();
                return (next > 0 && next != now) || manager.property("ActiveState") == "failed";
            },
            30s);
    }
    ASSERT_EQ(manager.property("ActiveState"), "failed")
        << crashes << " crashes\n"
        << manager.systemctl({"status", "--no-pager", "quorvane-host.service"}).second << "\n"
        << manager.said();
    const auto before = listening();
    ASSERT_EQ(home.run({}, {"QUORVANE_AGENT=1"}, "again"), 0) << home.said("again");
    EXPECT_NE(home.said("again").find("handed over to the user service"), std::string::npos)
        << home.said("again");
    ASSERT_TRUE(eventually([&] { return listening() > before; }, 60s)) << readAll(serviceLog);
    ASSERT_TRUE(sessionConnects(*pairing, device)) << readAll(serviceLog);

    // Ended as Quit or the end of the session ends it (SIGTERM, its shut-down order, a clean exit), it
    // stays ended: no restart is due.
    ASSERT_EQ(::kill(manager.hostPid(), SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return manager.property("ActiveState") == "inactive"; }, 60s))
        << manager.systemctl({"status", "--no-pager", "quorvane-host.service"}).second;
    EXPECT_EQ(manager.property("Result"), "success");
}

} // namespace
} // namespace quorvane::host::loginservice
