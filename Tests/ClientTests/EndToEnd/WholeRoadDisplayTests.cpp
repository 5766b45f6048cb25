// The whole road: the real quorvane-host on a desktop of its own and the real viewer `quorvane`, paired with
// the host's written code and connected by the viewer's own automation switches. What the viewer shows,
// plays and sends is read back from its aids (picture strips, sound dump, log) and from both X servers.

#include "ClientTests/EndToEnd/BothPrograms.hpp"
#include "Platform/Displays/DisplayServer.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <fmt/format.h>

#include <QImage>
#include <QString>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sys/stat.h>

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
using quorvane::testing::Desktop;
using quorvane::testing::eventually;
using quorvane::testing::readAll;
using quorvane::testing::SoundServer;
using quorvane::testing::virtualDisplays;
using quorvane::testing::XServer;
using road::asImage;
using road::HostSide;
using road::keepPicture;
using road::programsBuilt;
using road::Viewer;

// The newest picture strip the viewer wrote, if any.
std::optional<QImage> newestStrip(const std::filesystem::path& folder) {
    std::error_code error;
    std::optional<std::filesystem::path> newest;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".png" && (!newest || entry.path().filename() > newest->filename()))
            newest = entry.path();
    if (!newest) return std::nullopt;
    QImage image(QString::fromStdString(newest->string()));
    if (image.isNull()) return std::nullopt;
    return image;
}

quorvane::testing::Rgb pixel(const QImage& image, double fx, double fy) {
    const QRgb p = image.pixel(int(fx * image.width()), int(fy * image.height()));
    return {qRed(p), qGreen(p), qBlue(p)};
}

// Interleaved stereo float samples of the viewer's sound dump (a 44-byte WAVE header, then the samples).
std::vector<float> dumpedSound(const std::filesystem::path& path) {
    const std::string bytes = readAll(path);
    if (bytes.size() <= 44) return {};
    std::vector<float> samples((bytes.size() - 44) / sizeof(float));
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * sizeof(float));
    return samples;
}

// Each program's "--picture-times" lines: step -> key -> microseconds.
std::map<std::string, std::map<std::uint64_t, std::uint64_t>>
pictureTimes(const std::filesystem::path& path) {
    std::map<std::string, std::map<std::uint64_t, std::uint64_t>> out;
    std::istringstream lines(readAll(path));
    std::string step;
    std::uint64_t key = 0, micros = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        if (fields >> step >> key >> micros) out[step].emplace(key, micros);
    }
    return out;
}

TEST(WholeRoadDisplay, TheViewerShowsTheHostsDesktopAndPlaysItsSound) {
    if (!programsBuilt()) FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    auto hostX = Desktop::start({.xorg = true, .width = 1280, .height = 720, .bare = false});
    auto viewerX = XServer::start(XServer::Kind::xvfb, 1280, 800);
    if (!hostX || !viewerX) GTEST_SKIP() << "no X server or no panel (tint2) is installed here";
    HostSide host(std::move(hostX), folder / "host");
    const auto hostTimes = folder / "host.times", viewerTimes = folder / "viewer.times";
    ASSERT_TRUE(host.start({"--picture-times", hostTimes.string()})) << host.said();
    auto viewerSound = SoundServer::start();
    const auto strips = folder / "strips";
    const auto dump = folder / "sound.wav";
    Viewer viewer(viewerX->display(), viewerSound.get(), folder / "viewer",
                  {"--pair", host.codeText(), "--connect", host.name(), "--seconds", "14", "--dock-strip",
                   strips.string(), "--thumbs", "--audio-dump", dump.string(), "--picture-times",
                   viewerTimes.string()});
    ASSERT_TRUE(viewer.saw("phase: connected", 90s)) << viewer.said() << host.said();
    EXPECT_NE(viewer.said().find("paired with " + host.name()), std::string::npos);

    // The picture's area on the host: the virtual display made for the viewer, else the whole screen.
    int areaX = 0, areaY = 0, areaW = 1280, areaH = 720;
    auto displays = platform::openXDisplayServer(host.x().display());
    if (displays && host.x().kind() == XServer::Kind::xorgDummy) {
        // Made beside the host's own display, then arranged as the main display the desktop lives on.
        ASSERT_TRUE(eventually(
            [&] {
                const auto made = virtualDisplays(*displays);
                return !made.empty() && made.front().isMain;
            },
            10s))
            << host.said();
        const auto made = virtualDisplays(*displays).front();
        areaX = made.x;
        areaY = made.y;
        areaW = made.width;
        areaH = made.height;
    }
    quorvane::testing::ColourWindow window(host.x().display(), areaX + areaW / 4, areaY + areaH / 4,
                                           areaW / 4, areaH / 4, 0xD02020);
    auto tone = host.playTone(440, 3);

    // The red window shows in the viewer's pictures at the same place, and not elsewhere.
    std::optional<QImage> strip;
    EXPECT_TRUE(eventually(
        [&] {
            strip = newestStrip(strips);
            return strip && quorvane::testing::isRed(pixel(*strip, 0.375, 0.375)) &&
                   !quorvane::testing::isRed(pixel(*strip, 0.9, 0.9));
        },
        15s))
        << "area " << areaX << "," << areaY << " " << areaW << "x" << areaH << "\n"
        << viewer.said();
    if (strip) keepPicture(*strip, "whole-road-viewer-picture.png");
    // And on the viewer's own screen: a red area about the size the window takes in the viewer's picture.
    std::size_t red = 0;
    EXPECT_TRUE(eventually(
        [&] {
            const auto screen = quorvane::testing::ScreenPicture::grab(viewerX->display());
            if (!screen) return false;
            keepPicture(asImage(*screen), "whole-road-viewer-screen.png");
            red = 0;
            for (int y = 0; y < screen->height; y += 2)
                for (int x = 0; x < screen->width; x += 2)
                    red += quorvane::testing::isRed(screen->at(x, y)) ? 1 : 0;
            return red > 2000;
        },
        10s))
        << "red samples on the viewer's screen: " << red;

    // Nothing is encoded but for a change on the host's screen: every encoded picture was damaged first (no
    // timer sends the same picture again and again).
    {
        auto sent = pictureTimes(hostTimes);
        ASSERT_FALSE(sent["encoded"].empty()) << readAll(hostTimes);
        for (const auto& [key, micros] : sent["encoded"])
            EXPECT_TRUE(sent["damage"].contains(key)) << "picture " << key << " encoded without a change";
    }

    // Each picture's moments on its way, as the two programs wrote them: for the red window's picture, every
    // step from the screen's damage to the viewer's paint, each after the one before.
    {
        auto sent = pictureTimes(hostTimes), got = pictureTimes(viewerTimes);
        std::istringstream lines(readAll(hostTimes));
        std::map<std::uint64_t, std::uint64_t> frameOf;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string step;
            std::uint64_t key = 0, micros = 0, frame = 0;
            if (fields >> step >> key >> micros >> frame && step == "sent-first") frameOf.emplace(key, frame);
        }
        bool followed = false;
        for (const auto& [key, damage] : sent["damage"]) {
            if (!sent["encoded"].contains(key) || !frameOf.contains(key)) continue;
            const auto id = frameOf[key];
            if (!got["painted"].contains(id)) continue;
            // A picture of several datagrams is paced out: its first may arrive before its last has left,
            // so the first arrival follows the first sending, and the last arrival the last sending.
            const std::vector<std::uint64_t> moments{damage,
                                                     sent["captured"][key],
                                                     sent["converted"][key],
                                                     sent["encoded"][key],
                                                     sent["sent-first"][key],
                                                     sent["sent-last"][key],
                                                     got["received-last"][id],
                                                     got["decoded"][id],
                                                     got["shown"][id],
                                                     got["painted"][id]};
            const auto firstArrival = got["received-first"][id];
            followed = std::is_sorted(moments.begin(), moments.end()) && moments.front() > 0 &&
                       sent["sent-first"][key] <= firstArrival && firstArrival <= got["received-last"][id];
            if (followed) break;
        }
        EXPECT_TRUE(followed) << readAll(hostTimes) << readAll(viewerTimes);
    }

    const auto status = viewer.process().waitForExit(30s);
    ASSERT_TRUE(status) << viewer.said();
    EXPECT_EQ(*status, 0) << viewer.said();
    if (host.sound() && viewerSound) {
        EXPECT_NEAR(quorvane::testing::frequencyOf(dumpedSound(dump)), 440.0, 3.0) << viewer.said();
    }
    EXPECT_NE(host.said().find("accepted "), std::string::npos) << host.said();
    if (HasFailure()) std::cout << viewer.said() << host.said();
}

// With the host on the viewer's own display, the viewer's input self-test sends events through the session,
// the host's injector posts them, and they come back to the viewer's window.
TEST(WholeRoadDisplay, TheInputSelfTestPassesThroughTheHostsInjector) {
    if (!programsBuilt()) FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    // Xvfb makes no virtual display, so the host shares the screen the viewer's window is on.
    auto x = Desktop::start({.xorg = false, .width = 1280, .height = 800, .bare = false});
    if (!x) GTEST_SKIP() << "no X server or no panel (tint2) is installed here";
    const std::string display = x->display();
    HostSide host(std::move(x), folder / "host");
    ASSERT_TRUE(host.start()) << host.said();
    Viewer viewer(display, nullptr, folder / "viewer",
                  {"--pair", host.codeText(), "--connect", host.name(), "--input-test", "--audio-silent",
                   "--seconds", "240"});
    // Each check waits for its events, however late a busy machine carries them out: the whole test ends when
    // its last check has judged, in about 15 s on a quiet machine and in a minute or more on a loaded one.
    ASSERT_TRUE(viewer.saw("input-test: done", 200s)) << viewer.said() << host.said();
    const auto said = viewer.said();
    // XTEST posts the wheel in steps, which the viewer's toolkit cannot tell from a mouse wheel: the scroll
    // amount arrives whole, but never as precise pixels. Every other check passes.
    EXPECT_EQ(quorvane::testing::occurrences(said, "input-test: FAIL"), 1u) << said;
    EXPECT_NE(said.find("input-test: FAIL  scroll arrives as precise pixels  [6 events, total 60, precise"),
              std::string::npos)
        << said;
    EXPECT_EQ(quorvane::testing::occurrences(said, "input-test: PASS"), 19u) << said;
    if (HasFailure()) std::cout << host.said();
    viewer.process().stop();
}

// The resize test's viewport steps reach the host, whose virtual display follows them; with 5 % of the media
// datagrams dropped the viewer still shows nearly every picture; and when the host dies and comes back, the
// viewer's reconnect run finds it again.
TEST(WholeRoadDisplay, ViewportStepsLossAndAComebackAfterTheHostDies) {
    if (!programsBuilt()) FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    if (!XServer::installed(XServer::Kind::xorgDummy)) GTEST_SKIP() << "needs Xorg with the dummy driver";
    auto hostX = Desktop::start({.xorg = true, .width = 1280, .height = 720, .bare = false});
    auto viewerX = XServer::start(XServer::Kind::xvfb, 1280, 800);
    if (!hostX || !viewerX) GTEST_SKIP() << "needs Xvfb and a panel (tint2)";
    ASSERT_EQ(hostX->kind(), XServer::Kind::xorgDummy) << hostX->said();
    HostSide host(std::move(hostX), folder / "host");
    ASSERT_TRUE(host.start()) << host.said();
    auto displays = platform::openXDisplayServer(host.x().display());
    ASSERT_TRUE(displays);

    {
        Viewer viewer(
            viewerX->display(), nullptr, folder / "resize",
            {"--pair", host.codeText(), "--connect", host.name(), "--resize-test", "--seconds", "40"});
        ASSERT_TRUE(viewer.saw("phase: connected", 90s)) << viewer.said() << host.said();
        // The virtual display's sizes while the steps run: portrait and landscape shapes both appear.
        std::set<std::pair<int, int>> sizes;
        EXPECT_TRUE(eventually(
            [&] {
                for (const auto& d : virtualDisplays(*displays))
                    sizes.insert({d.width, d.height});
                return viewer.said().find("resize-test: done") != std::string::npos;
            },
            40s))
            << viewer.said();
        EXPECT_EQ(quorvane::testing::occurrences(viewer.said(), "resize-test: "), 9u) << viewer.said();
        const bool portrait =
            std::any_of(sizes.begin(), sizes.end(), [](auto s) { return s.second > s.first; });
        const bool landscape =
            std::any_of(sizes.begin(), sizes.end(), [](auto s) { return s.first > s.second; });
        EXPECT_TRUE(portrait && landscape && sizes.size() >= 3) << sizes.size() << " sizes\n" << host.said();
        viewer.process().stop();
    }

    // A new code for the next viewer (a code pairs once).
    host.kill();
    ASSERT_TRUE(host.start()) << host.said();
    Viewer viewer(viewerX->display(), nullptr, folder / "loss",
                  {"--pair", host.codeText(), "--connect", host.name(), "--drop", "5", "--verify",
                   "--viewport", "640x360", "--seconds", "45"});
    ASSERT_TRUE(viewer.saw("phase: connected", 90s)) << viewer.said() << host.said();
    // Fourteen seconds of pictures with a changing window, so every picture carries news.
    {
        quorvane::testing::ColourWindow window(host.x().display(), 100, 100, 300, 200, 0x2020D0);
        int shade = 0;
        const auto until = std::chrono::steady_clock::now() + 14s;
        eventually(
            [&] {
                window.paint(0x2020C0u + std::uint32_t(++shade % 32));
                return std::chrono::steady_clock::now() >= until;
            },
            20s);
    }
    // Every fifth picture logs a "verify" line with its frame number: count the numbers that never showed,
    // from a second after the host saw the loss and added repair data (the pictures before it carry none, and
    // the first repair, sized from the few datagrams seen by then, may be too little: a picture lost then is
    // made good by a recovery picture a moment later).
    const std::regex repairing(
        R"((\d\d:\d\d:\d\d\.\d\d\d)  (bitrate [^\n]*repair data \d+%: |repair data \d+% at once: ))");
    std::smatch found;
    auto hostSaid = host.said();
    hostSaid = hostSaid.substr(std::min(hostSaid.size(), hostSaid.rfind("== Quorvane Host started")));
    ASSERT_TRUE(std::regex_search(hostSaid, found, repairing)) << hostSaid;
    // The log's clock, a second on ("HH:MM:SS.mmm"; the test does not run across midnight).
    const std::string repairFrom = [](const std::string& at) {
        const long seconds =
            (std::stol(at.substr(0, 2)) * 60 + std::stol(at.substr(3, 2))) * 60 + std::stol(at.substr(6, 2));
        const long ms = seconds * 1000 + std::stol(at.substr(9, 3)) + 1000;
        return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                           ms % 1000);
    }(found[1]);
    std::set<long> shown;
    // A viewer whose decoder falls behind (a busy machine) skips to the newest picture on purpose: the
    // pictures between the last shown before such a skip and the first shown after it are not the network's
    // loss, and are not counted. Nor are, after pictures the repair could not make good (the viewer names
    // them), those that came whole while the viewer waited for the host's recovery picture: on a busy machine
    // that takes longer, and the pictures the network lost are what the repair answers for.
    const std::regex verifyOrSkip(
        R"((\d\d:\d\d:\d\d\.\d\d\d)  (?:verify \d+/(\d+) |pictures are waiting \d+ ms to be decoded|)"
        R"(pictures? (\d+)(?: to (\d+))? did not come))");
    const auto said = viewer.said();
    long skipped = 0, waited = 0;
    bool skipping = false;
    // Whether the viewer named pictures that did not come since the last one shown, and which of the sampled
    // ones (every fifth) were among them.
    bool lossSaid = false;
    std::set<long> lost;
    for (auto it = std::sregex_iterator(said.begin(), said.end(), verifyOrSkip); it != std::sregex_iterator();
         ++it) {
        if ((*it)[1].str() <= repairFrom) continue;
        if ((*it)[3].matched) {
            const long first = std::stol((*it)[3]), last = (*it)[4].matched ? std::stol((*it)[4]) : first;
            lossSaid = true;
            for (long f = (first + 4) / 5 * 5; f <= last; f += 5)
                lost.insert(f);
            continue;
        }
        if (!(*it)[2].matched) {
            skipping = true;
            continue;
        }
        const long frame = std::stol((*it)[2]);
        if (!shown.empty() && frame > *shown.rbegin()) {
            const long missing = (frame - *shown.rbegin()) / 5 - 1;
            const long netLost = long(std::count_if(lost.begin(), lost.end(), [&](long f) {
                return f > *shown.rbegin() && f < frame;
            }));
            if (skipping)
                skipped += missing;
            else if (lossSaid)
                waited += missing - netLost;
        }
        lost.clear();
        lossSaid = skipping = false;
        shown.insert(frame);
    }
    ASSERT_GE(shown.size(), 20u) << said << hostSaid;
    // The goal is 99 % of the pictures shown. Only every fifth is sampled, so the samples may miss 1 % of
    // themselves, rounded up: with 70 samples all would have to show at exactly 99 %, which a sound viewer
    // does only half the time.
    const long expected = (*shown.rbegin() - *shown.begin()) / 5 + 1 - skipped - waited;
    const long mayMiss = (expected + 99) / 100;
    EXPECT_GE(long(shown.size()), expected - mayMiss)
        << shown.size() << " of " << expected << " (" << skipped << " skipped, " << waited
        << " waiting for a recovery picture)\n"
        << said;

    // The host dies without a word and comes back on the same key: the viewer connects again by itself.
    host.kill();
    ASSERT_TRUE(host.start()) << host.said();
    EXPECT_TRUE(eventually(
        [&] { return quorvane::testing::occurrences(viewer.said(), "phase: connected") >= 2; }, 30s))
        << viewer.said();
    viewer.process().stop();
    if (HasFailure()) std::cout << viewer.said() << host.said();
}

} // namespace
} // namespace quorvane::client
