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
    const auto output = folder / "run-road.out";
    // No display: the viewer runs on a headless X server of its own and keeps what it shows.
    ChildProcess road({(firstRunSource() / "scripts" / "run-road").string(), firstRunBuild().string()},
                      {"DISPLAY=", "QUORVANE_HOME=" + (folder / "home").string(),
                       "HOME=" + (folder / "home").string(), "XDG_RUNTIME_DIR=" + (folder / "run").string(),
                       "TMPDIR=" + folder.path().string()},
                      std::nullopt, output.string());
    ASSERT_TRUE(road.started());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !keptViewerPictures(screens).empty() || !road.running(); }, 60s))
        << readAll(output);
    ASSERT_TRUE(road.running()) << readAll(output);
    const auto firstPicture = std::chrono::steady_clock::now() - started;
    std::cout << "first picture "
              << std::chrono::duration_cast<std::chrono::milliseconds>(firstPicture).count()
              << " ms after the start of the script\n";
    // About one picture a second for the rest of the half minute.
    eventually([&] { return !road.running(); }, 30s);
    ASSERT_TRUE(road.running()) << readAll(output);
    road.signal(SIGINT);
    const auto ended = road.waitForExit(20s);
    ASSERT_TRUE(ended.has_value()) << "Ctrl-C ends the whole road";
    const std::string said = readAll(output);
    EXPECT_NE(said.find("quorvane-pair:"), std::string::npos) << said;

    const auto pictures = keptViewerPictures(screens);
    ASSERT_GE(pictures.size(), 10u) << said;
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
    // Not on black: the desktop has a background of its own.
    EXPECT_TRUE(colourNear(last.pixel(last.width() - 4, last.height() - 4), QColor(0x24, 0x32, 0x4a), 24));
    // The clock's second hand moves: pictures a few seconds apart differ there.
    const QImage earlier(QString::fromStdString(pictures[pictures.size() - 6].path.string()));
    ASSERT_EQ(earlier.size(), last.size());
    EXPECT_NE(earlier.copy(clock), last.copy(clock)) << "nothing moved on the screen";
}

TEST(FirstRunRoadDisplay, APastedCodeFindsTheHostByItsAnnouncementAndTheAddressItAnsweredAtIsKept) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    if (!std::filesystem::exists("/usr/sbin/avahi-daemon"))
        GTEST_SKIP() << "avahi-daemon is not installed here";
    if (::geteuid() != 0) GTEST_SKIP() << "a private network and Avahi daemon of the test's own need root";
    quorvane::testing::TempFolder folder;
    ChildProcess network(
        {"unshare", "-nm",
         (firstRunSource() / "Tests" / "ClientTests" / "EndToEnd" / "pair-on-a-private-network").string(),
         folder.path().string(), QUORVANE_HOST_PROGRAM, QUORVANE_VIEWER_PROGRAM,
         (firstRunSource() / "scripts").string()},
        {}, std::nullopt, (folder / "network.out").string());
    const auto status = network.waitForExit(120s);
    const auto everything = [&] {
        std::string text = readAll(folder / "network.out");
        for (const char* file : {"failure", "desktop.out", "host.out", "pair.out", "pair.log", "status.log"})
            text += std::string("\n== ") + file + "\n" + readAll(folder / file);
        return text;
    };
    ASSERT_EQ(status, 0) << everything();

    const auto code = PairingCode::read(readAll(folder / "code"));
    ASSERT_TRUE(code) << everything();
    EXPECT_TRUE(code->addresses.empty()) << "the code carries no address here";
    EXPECT_EQ(readAll(folder / "pair.status"), "0\n") << everything();
    const std::string name = code->hostName;
    const std::string paired = readAll(folder / "pair.log");
    const std::regex kept("paired with " + name + R"( \(key ID [^)]+\); addresses ([^\n]*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(paired, m, kept)) << everything();
    EXPECT_NE(m[1].str().find("10.77.0.1"), std::string::npos) << m[1].str();

    // Asked later with no way to browse, the host answers at the kept address.
    EXPECT_EQ(readAll(folder / "status.status"), "0\n") << everything();
    const std::string asked = readAll(folder / "status.log");
    EXPECT_TRUE(std::regex_search(asked, std::regex(R"(status: \S+ reachable)"))) << everything();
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
        << readAll(firstLog) << readAll(hostLog);
    ChildProcess second({QUORVANE_VIEWER_PROGRAM, "--scratch", "--address", "127.0.0.1", "--log",
                         secondLog.string(), "--connect", code->hostName},
                        viewerEnv(secondX->display(), "second-run"), std::nullopt,
                        (folder / "second.out").string());
    ASSERT_TRUE(
        eventually([&] { return readAll(secondLog).find("phase: connected") != std::string::npos; }, 40s))
        << readAll(secondLog) << readAll(hostLog);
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
