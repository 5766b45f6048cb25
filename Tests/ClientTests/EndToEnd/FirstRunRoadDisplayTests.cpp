// What a newcomer meets first, through the real scripts and programs: `make run`'s script showing a whole,
// living desktop at a size one can read, and pairing by a pasted code that carries no address on a network
// where only the host's announcement says where it is.

#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRect>

#include <csignal>
#include <iostream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif
#ifndef QUORVANE_VIEWER_PROGRAM
#define QUORVANE_VIEWER_PROGRAM ""
#endif

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::readAll;

std::filesystem::path firstRunSource() {
    return std::filesystem::path(QUORVANE_TESTDATA).parent_path().parent_path();
}

std::filesystem::path firstRunBuild() {
    return std::filesystem::path(QUORVANE_HOST_PROGRAM).parent_path().parent_path().parent_path();
}

bool colourNear(QRgb pixel, QColor wanted, int tolerance) {
    return std::abs(qRed(pixel) - wanted.red()) <= tolerance &&
           std::abs(qGreen(pixel) - wanted.green()) <= tolerance &&
           std::abs(qBlue(pixel) - wanted.blue()) <= tolerance;
}

// The bounding box of the pixels of one colour, ignoring stray ones: a row or column counts when it holds
// at least `least` of them.
QRect areaOfColour(const QImage& image, QColor colour, int least, int tolerance) {
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        int inRow = 0;
        for (int x = 0; x < image.width(); ++x)
            if (colourNear(image.pixel(x, y), colour, tolerance)) ++inRow;
        if (inRow >= least) top = std::min(top, y), bottom = std::max(bottom, y);
    }
    for (int x = 0; x < image.width(); ++x) {
        int inColumn = 0;
        for (int y = 0; y < image.height(); ++y)
            if (colourNear(image.pixel(x, y), colour, tolerance)) ++inColumn;
        if (inColumn >= least) left = std::min(left, x), right = std::max(right, x);
    }
    if (right < left || bottom < top) return {};
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

// The processes whose environment holds `entry`, as "pid name": whatever a script starts inherits its
// environment, so a folder of the test's own named there finds everything the script left running.
std::vector<std::pair<pid_t, std::string>> processesWith(const std::string& entry) {
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code ignored;
    for (const auto& dir : std::filesystem::directory_iterator("/proc", ignored)) {
        const auto name = dir.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::string environment = readAll(dir.path() / "environ");
        for (std::size_t at = 0; at < environment.size();) {
            const auto end = std::min(environment.find('\0', at), environment.size());
            if (environment.compare(at, end - at, entry) == 0) {
                std::string command = readAll(dir.path() / "comm");
                if (!command.empty() && command.back() == '\n') command.pop_back();
                found.emplace_back(std::stoi(name), command);
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

std::string listed(const std::vector<std::pair<pid_t, std::string>>& processes) {
    std::string text;
    for (const auto& [pid, command] : processes)
        text += std::to_string(pid) + " " + command + "\n";
    return text;
}

// The value of `name` in the environment a process started with; none when it has none.
std::optional<std::string> environmentValue(pid_t pid, const std::string& name) {
    const std::string environment = readAll("/proc/" + std::to_string(pid) + "/environ");
    const std::string prefix = name + "=";
    for (std::size_t at = 0; at < environment.size();) {
        const auto end = std::min(environment.find('\0', at), environment.size());
        if (environment.compare(at, prefix.size(), prefix) == 0)
            return environment.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return std::nullopt;
}

struct KeptPicture {
    std::filesystem::path path;
    int frameWidth = 0;
};

// The viewer's kept pictures ("NN-WxH.png", NN counting up), in the order they were shown.
std::vector<KeptPicture> keptViewerPictures(const std::filesystem::path& folder) {
    std::vector<KeptPicture> pictures;
    const std::regex name(R"((\d+)-(\d+)x(\d+)\.png)");
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::smatch m;
        const auto file = entry.path().filename().string();
        if (std::regex_match(file, m, name)) pictures.push_back({entry.path(), std::stoi(m[2])});
    }
    std::sort(pictures.begin(), pictures.end(), [](const KeptPicture& a, const KeptPicture& b) {
        return a.path.filename() < b.path.filename();
    });
    return pictures;
}

TEST(FirstRunRoadDisplay, MakeRunShowsAWholeLivingDesktopAtAReadableSize) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    if (!quorvane::testing::XServer::startAny()) GTEST_SKIP() << "no X server is installed here";
    quorvane::testing::TempFolder folder;
    std::filesystem::create_directories(folder / "run");
    ::chmod((folder / "run").c_str(), 0700);
    const auto screens = firstRunBuild() / "run" / "viewer-screens";
    // The pictures of a run before are not this run's: its first picture is waited for, not found at once.
    std::filesystem::remove_all(screens);
    const auto output = folder / "run-road.out";
    const auto logs = folder / "home" / ".local" / "state" / "Quorvane";
    const auto everything = [&] {
        return readAll(output) + readAll(logs / "host.log") + readAll(logs / "client.log");
    };
    // No display: the viewer runs on a headless X server of its own and keeps what it shows.
    // In a session of its own, as a terminal runs a command: Ctrl-C reaches its whole process group.
    ChildProcess road(
        {"setsid", (firstRunSource() / "scripts" / "run-road").string(), firstRunBuild().string()},
        {"DISPLAY=", "QUORVANE_HOME=" + (folder / "home").string(), "HOME=" + (folder / "home").string(),
         "XDG_RUNTIME_DIR=" + (folder / "run").string(), "TMPDIR=" + folder.path().string()},
        std::nullopt, output.string());
    ASSERT_TRUE(road.started());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !keptViewerPictures(screens).empty() || !road.running(); }, 120s))
        << everything();
    ASSERT_TRUE(road.running()) << everything();
    const auto firstPicture = std::chrono::steady_clock::now() - started;
    std::cout << "first picture "
              << std::chrono::duration_cast<std::chrono::milliseconds>(firstPicture).count()
              << " ms after the start of the script\n";
    // The pairing code is handed over privately: no process of the road carries it on its command line,
    // which every user of the machine can read.
    for (const auto& [pid, command] : processesWith("TMPDIR=" + folder.path().string())) {
        const std::string line = readAll("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_EQ(line.find("quorvane-pair:"), std::string::npos)
            << command << " has the code on its command line";
    }
    // The road says how long the first picture took.
    EXPECT_TRUE(eventually(
        [&] {
            return readAll(output).find("run-road: the first picture is on the screen ") != std::string::npos;
        },
        10s))
        << readAll(output);
    // About one picture a second for the rest of the half minute.
    eventually([&] { return !road.running(); }, 30s);
    ASSERT_TRUE(road.running()) << readAll(output);
    ::kill(-road.pid(), SIGINT);
    // The road gives each program 10 s to end before it kills it; the desktop is stopped after them.
    const auto ended = road.waitForExit(60s);
    ASSERT_TRUE(ended.has_value()) << "Ctrl-C ends the whole road\n" << everything();
    const std::string said = readAll(output);
    // Both programs end through their shut-down order: no library's assertion aborts one on the way out.
    EXPECT_EQ(said.find("Aborting"), std::string::npos) << said;
    // Nothing the road started stays behind it: servers, the programs, the desktop's helpers.
    const std::string ours = "TMPDIR=" + folder.path().string();
    EXPECT_TRUE(eventually([&] { return processesWith(ours).empty(); }, 5s)) << listed(processesWith(ours));
    EXPECT_NE(said.find("quorvane-pair:"), std::string::npos) << said;

    const auto pictures = keptViewerPictures(screens);
    ASSERT_GE(pictures.size(), 10u) << everything();
    const QImage last(QString::fromStdString(pictures.back().path.string()));
    ASSERT_FALSE(last.isNull());
    // Sizes on the host's screen: the kept pictures are thumbnails of frames of the viewer's window size.
    const double scale = double(pictures.back().frameWidth) / last.width();
    const QRect clock = areaOfColour(last, QColor(0xf4, 0xef, 0xe6), 6, 10);
    const QRect terminal = areaOfColour(last, QColor(0x1d, 0x23, 0x30), 20, 12);
    EXPECT_GE(clock.width() * scale, 120) << "the clock's face, " << pictures.back().path;
    EXPECT_GE(terminal.width() * scale, 500) << "the terminal, " << pictures.back().path;
    EXPECT_GE(terminal.height() * scale, 300) << "the terminal, " << pictures.back().path;
    // The terminal holds text: light pixels on its dark ground.
    int light = 0;
    for (int y = terminal.top(); y <= terminal.bottom(); ++y)
        for (int x = terminal.left(); x <= terminal.right(); ++x)
            if (qGray(last.pixel(x, y)) > 100) ++light;
    EXPECT_GE(light, 20) << pictures.back().path;
    // Not on black: the desktop has a background of its own (read at the top right, clear of the panel along
    // the bottom).
    EXPECT_TRUE(colourNear(last.pixel(last.width() - 4, 4), QColor(0x24, 0x32, 0x4a), 24))
        << pictures.back().path;
    // The clock's second hand moves: pictures a few seconds apart differ there.
    const QImage earlier(QString::fromStdString(pictures[pictures.size() - 6].path.string()));
    ASSERT_EQ(earlier.size(), last.size());
    EXPECT_NE(earlier.copy(clock), last.copy(clock)) << "nothing moved on the screen";
}

// A host of the same user already runs: `make run`'s script ends at once, saying why in the host's words,
// and leaves nothing of its own behind.
TEST(FirstRunRoadDisplay, MakeRunEndsAtOnceWhenAHostOfTheUserRunsAlready) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    auto x = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 1024, 768);
    if (!x) GTEST_SKIP() << "Xvfb is not installed here";
    quorvane::testing::TempFolder folder;
    std::filesystem::create_directories(folder / "run");
    ::chmod((folder / "run").c_str(), 0700);
    const std::vector<std::string> user{
        "QUORVANE_HOME=" + (folder / "home").string(), "HOME=" + (folder / "home").string(),
        "XDG_RUNTIME_DIR=" + (folder / "run").string(), "TMPDIR=" + folder.path().string()};
    auto hostEnv = user;
    hostEnv.insert(hostEnv.end(), {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb"});
    const auto code = folder / "code";
    ChildProcess first({QUORVANE_HOST_PROGRAM, "--write-pairing-code", code.string(), "--log",
                        (folder / "first.log").string()},
                       hostEnv, std::nullopt, (folder / "first.out").string());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(code); }, 60s))
        << readAll(folder / "first.out");

    const auto output = folder / "run-road.out";
    const auto logs = folder / "home" / ".local" / "state" / "Quorvane";
    const auto everything = [&] {
        return readAll(output) + readAll(logs / "host.log") + readAll(logs / "client.log");
    };
    auto roadEnv = user;
    roadEnv.push_back("DISPLAY=");
    ChildProcess road({(firstRunSource() / "scripts" / "run-road").string(), firstRunBuild().string()},
                      roadEnv, std::nullopt, output.string());
    // The desktop takes a few seconds to start (far longer on a busy machine); the host then quits at once.
    const auto status = road.waitForExit(120s);
    ASSERT_TRUE(status.has_value()) << "still waiting for a pairing code\n" << everything();
    EXPECT_EQ(*status, 1);
    const std::string said = readAll(output);
    EXPECT_NE(said.find("another copy of Quorvane Host is already running"), std::string::npos) << said;
    EXPECT_NE(said.find("run-road: the host quit before it printed a pairing code"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("the host printed no pairing code"), std::string::npos) << said;
    EXPECT_TRUE(first.running()) << "the host that ran first goes on";

    const std::string ours = "TMPDIR=" + folder.path().string();
    const auto left = [&] {
        auto found = processesWith(ours);
        std::erase_if(found, [&](const auto& p) { return p.first == first.pid(); });
        return found;
    };
    EXPECT_TRUE(eventually([&] { return left().empty(); }, 5s)) << listed(left());
}

// `make run-host` starts a headless desktop of its own whatever DISPLAY says, and shares the display named
// by SHARE_DISPLAY only; Ctrl-C in its terminal ends it with everything it started.
TEST(FirstRunRoadDisplay, MakeRunHostSharesADisplayOnlyWhenItIsNamed) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM)) FAIL() << "the host program is not built";
    if (!quorvane::testing::installed("make")) FAIL() << "make is not installed";
    auto x = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 1024, 768);
    if (!x) GTEST_SKIP() << "Xvfb is not installed here";
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "SHARE_DISPLAY named" : "DISPLAY set, SHARE_DISPLAY not");
        quorvane::testing::TempFolder folder;
        std::filesystem::create_directories(folder / "run");
        ::chmod((folder / "run").c_str(), 0700);
        const auto output = folder / "run-host.out";
        // In a session of its own, as a terminal runs a command: Ctrl-C reaches its whole process group.
        std::vector<std::string> argv{"setsid",
                                      "make",
                                      "-s",
                                      "-C",
                                      firstRunSource().string(),
                                      "-o",
                                      "build",
                                      "run-host",
                                      "BUILD=" + firstRunBuild().string(),
                                      "ARGS=--scratch"};
        if (named) argv.push_back("SHARE_DISPLAY=" + x->display());
        ChildProcess make(argv,
                          {"DISPLAY=" + x->display(), "QUORVANE_HOME=" + (folder / "home").string(),
                           "HOME=" + (folder / "home").string(),
                           "XDG_RUNTIME_DIR=" + (folder / "run").string(), "TMPDIR=" + folder.path().string(),
                           "QT_QPA_PLATFORM=xcb"},
                          std::nullopt, output.string());
        ASSERT_TRUE(eventually(
            [&] { return readAll(output).find("quorvane-pair:") != std::string::npos || !make.running(); },
            30s))
            << readAll(output);
        ASSERT_TRUE(make.running()) << readAll(output);
        const std::string ours = "TMPDIR=" + folder.path().string();
        std::optional<std::string> hostDisplay;
        for (const auto& [pid, command] : processesWith(ours))
            if (command == "quorvane-host") hostDisplay = environmentValue(pid, "DISPLAY");
        ASSERT_TRUE(hostDisplay) << listed(processesWith(ours));
        const std::string said = readAll(output);
        if (named) {
            EXPECT_EQ(*hostDisplay, x->display());
            EXPECT_NE(said.find("run-host: sharing the desktop on " + x->display()), std::string::npos)
                << said;
        } else {
            EXPECT_NE(*hostDisplay, x->display()) << said;
            EXPECT_NE(said.find("desktop: running on " + *hostDisplay), std::string::npos) << said;
            EXPECT_EQ(said.find("sharing the desktop"), std::string::npos) << said;
        }
        ::kill(-make.pid(), SIGINT);
        EXPECT_TRUE(make.waitForExit(20s).has_value()) << "Ctrl-C ends it";
        EXPECT_TRUE(eventually([&] { return processesWith(ours).empty(); }, 5s))
            << listed(processesWith(ours));
    }
}

// A pasted code pairs on a network of its own, with the Avahi daemon answering (the host is also found by its
// announcement) and where no discovery daemon answers (the viewer dials the address the code carries); the
// address the host answered at is kept, and a later status question reaches it there.
TEST(FirstRunRoadDisplay, APastedCodePairsWithOrWithoutADiscoveryDaemonAndTheAddressItAnsweredAtIsKept) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    if (!std::filesystem::exists("/usr/sbin/avahi-daemon"))
        GTEST_SKIP() << "avahi-daemon is not installed here";
    if (::geteuid() != 0) GTEST_SKIP() << "a private network and Avahi daemon of the test's own need root";
    for (const std::string discovery : {"avahi", "none"}) {
        SCOPED_TRACE(discovery);
        quorvane::testing::TempFolder folder;
        ChildProcess network(
            {"unshare", "-nm",
             (firstRunSource() / "Tests" / "ClientTests" / "EndToEnd" / "pair-on-a-private-network").string(),
             folder.path().string(), QUORVANE_HOST_PROGRAM, QUORVANE_VIEWER_PROGRAM,
             (firstRunSource() / "scripts").string(), discovery},
            {}, std::nullopt, (folder / "network.out").string());
        const auto status = network.waitForExit(240s);
        const auto everything = [&] {
            std::string text = readAll(folder / "network.out");
            for (const char* file : {"failure", "desktop.out", "host.out", "pair.out", "pair.log",
                                     "status.log", "action-status.out", "action-lock.out"})
                text += std::string("\n== ") + file + "\n" + readAll(folder / file);
            return text;
        };
        ASSERT_EQ(status, 0) << everything();

        const auto code = PairingCode::read(readAll(folder / "code"));
        ASSERT_TRUE(code) << everything();
        EXPECT_EQ(code->addresses, std::vector<std::string>{"10.77.0.1"})
            << "the code carries the host's address on this network, not loopback or link-local";
        EXPECT_EQ(readAll(folder / "pair.status"), "0\n") << everything();
        const std::string name = code->hostName;
        const std::string paired = readAll(folder / "pair.log");
        const std::regex kept("paired with " + name + R"( \(key ID [^)]+\); addresses ([^\n]*))");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(paired, m, kept)) << everything();
        EXPECT_NE(m[1].str().find("10.77.0.1"), std::string::npos) << m[1].str();

        // The desktop entry's actions: each looks for the host nearby first (where a look that saw it ended
        // in a crash), then the host answers by whichever route wins.
        const std::string actionLog = readAll(folder / "viewer-home" / ".local/state/Quorvane/client.log");
        EXPECT_EQ(readAll(folder / "action-status.status"), "0\n") << everything() << actionLog;
        EXPECT_NE(readAll(folder / "action-status.out").find("Reachable: yes"), std::string::npos)
            << everything();
        EXPECT_NE(actionLog.find("action: " + name + " answered \"status\" by "), std::string::npos)
            << actionLog;
        // Locking ends in a sentence about the host (locked, or why not), never in a crash.
        const std::string lockStatus = readAll(folder / "action-lock.status");
        EXPECT_TRUE(lockStatus == "0\n" || lockStatus == "1\n") << lockStatus << everything() << actionLog;
        EXPECT_NE(readAll(folder / "action-lock.out").find(name), std::string::npos) << everything();

        // Asked later with no way to browse, the host answers at the kept address.
        EXPECT_EQ(readAll(folder / "status.status"), "0\n") << everything();
        const std::string asked = readAll(folder / "status.log");
        EXPECT_TRUE(std::regex_search(asked, std::regex(R"(status: \S+ reachable)"))) << everything();
    }
}

// Two viewers of one user (one key, so one device to the host) on two screens: the second takes the session
// over, and that settles: the first says so and does not take it back by itself.
TEST(FirstRunRoadDisplay, ATakeoverBetweenTwoViewersSettles) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    auto hostX = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 1280, 720);
    auto firstX = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 1024, 768);
    auto secondX = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 1024, 768);
    if (!hostX || !firstX || !secondX) GTEST_SKIP() << "no X server is installed here";
    for (const auto* run : {"host-run", "first-run", "second-run"}) {
        std::filesystem::create_directories(folder / run);
        ::chmod((folder / run).c_str(), 0700);
    }
    const auto codeFile = folder / "code";
    const auto hostLog = folder / "host.log";
    ChildProcess host({QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test", "--write-pairing-code",
                       codeFile.string(), "--devices-may", "everything", "--log", hostLog.string()},
                      {"DISPLAY=" + hostX->display(), "QUORVANE_HOME=" + (folder / "host-home").string(),
                       "XDG_RUNTIME_DIR=" + (folder / "host-run").string(), "QT_QPA_PLATFORM=xcb",
                       "PULSE_SERVER=unix:/nonexistent"},
                      std::nullopt, (folder / "host.out").string());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(codeFile); }, 20s)) << readAll(hostLog);
    const auto code = PairingCode::read(readAll(codeFile).substr(0, readAll(codeFile).find('\n')));
    ASSERT_TRUE(code);
    const auto viewerEnv = [&](const std::string& display, const char* run) {
        return std::vector<std::string>{"DISPLAY=" + display,
                                        "HOME=" + (folder / "viewer-home").string(),
                                        "QUORVANE_HOME=" + (folder / "viewer-home").string(),
                                        "XDG_RUNTIME_DIR=" + (folder / run).string(),
                                        "QT_QPA_PLATFORM=xcb",
                                        "PULSE_SERVER=unix:/nonexistent"};
    };
    ChildProcess pairing({QUORVANE_VIEWER_PROGRAM, "--scratch", "--address", "127.0.0.1", "--log",
                          (folder / "pair.log").string(), "--pair", code->encoded()},
                         viewerEnv(firstX->display(), "first-run"), std::nullopt,
                         (folder / "pair.out").string());
    ASSERT_EQ(pairing.waitForExit(40s), 0) << readAll(folder / "pair.log");

    const auto firstLog = folder / "first.log", secondLog = folder / "second.log";
    ChildProcess first({QUORVANE_VIEWER_PROGRAM, "--scratch", "--address", "127.0.0.1", "--log",
                        firstLog.string(), "--connect", code->hostName},
                       viewerEnv(firstX->display(), "first-run"), std::nullopt,
                       (folder / "first.out").string());
    ASSERT_TRUE(
        eventually([&] { return readAll(firstLog).find("phase: connected") != std::string::npos; }, 40s))
        << readAll(firstLog) << readAll(folder / "first.out") << readAll(hostLog);
    ChildProcess second({QUORVANE_VIEWER_PROGRAM, "--scratch", "--address", "127.0.0.1", "--log",
                         secondLog.string(), "--connect", code->hostName},
                        viewerEnv(secondX->display(), "second-run"), std::nullopt,
                        (folder / "second.out").string());
    ASSERT_TRUE(
        eventually([&] { return readAll(secondLog).find("phase: connected") != std::string::npos; }, 40s))
        << readAll(secondLog) << readAll(folder / "second.out") << readAll(hostLog);
    // Long enough for several rounds of taking back at the quickest pace of reconnection.
    eventually([] { return false; }, 8s);

    const auto takeovers = [&] {
        const std::string text = readAll(hostLog);
        std::size_t count = 0;
        for (auto at = text.find("takeover: "); at != std::string::npos; at = text.find("takeover: ", at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(takeovers(), 1u) << readAll(hostLog);
    EXPECT_NE(readAll(firstLog).find("took over " + code->hostName), std::string::npos) << readAll(firstLog);
    EXPECT_EQ(readAll(firstLog).find("reconnecting to"), std::string::npos) << readAll(firstLog);
    EXPECT_TRUE(second.running()) << readAll(secondLog);
}

} // namespace
} // namespace quorvane::client
