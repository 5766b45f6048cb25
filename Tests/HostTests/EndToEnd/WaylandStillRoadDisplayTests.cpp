// The real quorvane-host on a GNOME Wayland desktop of the test's own, sharing a still screen on which a
// Wayland window flips the colour of a small square now and then (small enough for the encoder to send it
// sharp at once, as it does on X). The compositor (GNOME's, before 44) says
// nothing of what changed in its frames, so the host finds it: each flip goes out once, sharp, and is not
// encoded again to sharpen it, and a still screen sends nothing.

#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "Support/GnomeWayland.hpp"
#include "Support/HostProgram.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#ifndef QUORVANE_INPUT_RECORDER
#define QUORVANE_INPUT_RECORDER ""
#endif

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::eventually;
using quorvane::testing::readAll;

// The sums of the host's once-a-second encoder lines ("--verbose") in `log` after `from`.
struct Encoded {
    int seconds = 0;
    int pictures = 0;
    int lastSecond = -1;
    int sharpening = 0;
};
Encoded encodedAfter(const std::string& log, std::size_t from) {
    Encoded out;
    const std::string tail = from < log.size() ? log.substr(from) : std::string();
    static const std::regex encoder(R"(encoder: capture calls \d+, delivered \d+, over-rate \d+, replaced )"
                                    R"(before encode \d+, encoded (\d+),)");
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), encoder); it != std::sregex_iterator();
         ++it) {
        ++out.seconds;
        out.lastSecond = std::stoi((*it)[1]);
        out.pictures += out.lastSecond;
    }
    static const std::regex sharpening(R"(sharpening while still: (\d+) repeat frames)");
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), sharpening); it != std::sregex_iterator();
         ++it)
        out.sharpening += std::stoi((*it)[1]);
    return out;
}

TEST(WaylandStillRoadDisplay, AFlipOnAStillScreenGoesOutOnceSharpAndAStillScreenSendsNothing) {
    auto desktop = quorvane::testing::GnomeWayland::start(1024, 768);
    if (!desktop) GTEST_SKIP() << "the compositor, PipeWire or WirePlumber is not installed here";
    const std::string recorderProgram = QUORVANE_INPUT_RECORDER;
    ASSERT_TRUE(std::filesystem::exists(recorderProgram)) << "the input recorder is not built";
    quorvane::testing::TempFolder folder;
    // The window, full screen on the compositor's monitor, which the device is shown as it is.
    const auto commands = folder / "recorder.commands";
    ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
    auto windowEnvironment = desktop->environment();
    windowEnvironment.push_back("QT_QPA_PLATFORM=wayland");
    quorvane::testing::ChildProcess window(
        {recorderProgram, "--commands", commands.string(), "--square", "120"}, windowEnvironment,
        std::nullopt, (folder / "recorder.out").string());
    quorvane::testing::HostProgram host{folder.path()};
    auto environment = desktop->environment();
    environment.push_back("DISPLAY=");
    // Its figures once a second.
    ASSERT_TRUE(host.start({.environment = environment,
                            .switches = {"--verbose"},
                            .sharedDisplay = true,
                            .settings = "{}",
                            .qtPlatform = "offscreen"}));
    DeviceKey deviceKey;
    ASSERT_EQ(quorvane::testing::pairOverLoopback(*host.code(), deviceKey, "Laptop",
                                                  platform::SerialQueue::make("test.device")),
              "paired");

    struct Middle {
        std::mutex lock;
        quorvane::testing::Rgb colour{};
    };
    auto middle = std::make_shared<Middle>();
    auto decoder = std::make_shared<quorvane::testing::SoftwarePictureDecoder>();
    decoder->onDecoded = [middle](const platform::VideoFrame& picture) {
        std::lock_guard guard(middle->lock);
        middle->colour = quorvane::testing::pixelAt(picture, picture.width / 2, picture.height / 2);
    };
    auto shown = std::make_shared<quorvane::testing::Shown>();
    auto start = quorvane::testing::loopbackStart(*host.code(), deviceKey, 1024, 768);
    start.audio = false;
    start.cursorInVideo = false;
    auto client =
        quorvane::testing::startDeviceSession(*host.code(), start, {.decoder = decoder, .sink = shown});
    ASSERT_TRUE(eventually([&] { return shown->count.load() > 0; }, 30s)) << host.said();

    const auto middleIs = [&](int r, int g, int b) {
        return eventually(
            [&] {
                std::lock_guard guard(middle->lock);
                const auto c = middle->colour;
                return std::abs(c.r - r) < 50 && std::abs(c.g - g) < 50 && std::abs(c.b - b) < 50;
            },
            20s);
    };
    ASSERT_TRUE(middleIs(0, 255, 0)) << "the window's square never showed\n" << host.said();
    // The first picture is sharpened; then the screen is still.
    const auto shownAt = readAll(host.log()).size();
    ASSERT_TRUE(eventually([&] { return encodedAfter(readAll(host.log()), shownAt).lastSecond == 0; }, 30s))
        << host.said();

    const int flips = 4;
    const auto from = readAll(host.log()).size();
    for (int i = 0; i < flips; ++i) {
        const bool red = i % 2 == 0;
        std::ofstream(commands) << (red ? "colour E03030\n" : "colour 3030E0\n");
        ASSERT_TRUE(red ? middleIs(0xE0, 0x30, 0x30) : middleIs(0x30, 0x30, 0xE0)) << "flip " << i;
        // Three of the host's seconds after the flip arrived: time for any sharpening of it, and a still
        // second after.
        const auto seconds = encodedAfter(readAll(host.log()), from).seconds;
        ASSERT_TRUE(
            eventually([&] { return encodedAfter(readAll(host.log()), from).seconds >= seconds + 3; }, 20s));
    }
    const auto encoded = encodedAfter(readAll(host.log()), from);
    EXPECT_EQ(encoded.sharpening, 0) << host.said();
    // One picture a flip; the compositor may hand a flip on in two frames.
    EXPECT_GE(encoded.pictures, flips);
    EXPECT_LE(encoded.pictures, 2 * flips) << host.said();
    EXPECT_EQ(encoded.lastSecond, 0) << "a still screen sends nothing\n" << host.said();
    client->stop("client-quit");
}

} // namespace
} // namespace quorvane::host
