// The viewer's sound server killed and started again under a live session, with the real programs: the host
// plays a tone, the viewer `quorvane` plays it on a sound server of its own, and what that server plays is
// recorded from its output's monitor before the kill and after the new server came up.

#include "BothPrograms.hpp"

#include "Support/Tones.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

namespace quorvane::client::road {
namespace {

// The frequency of two seconds of what `sound` plays, recorded as another program records it.
double playedOn(const SoundServer& sound, const std::filesystem::path& file) {
    std::filesystem::remove(file);
    ChildProcess recorder({"parec", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                           "--device=" + std::string(SoundServer::sinkName()) + ".monitor", file.string()},
                          sound.environment());
    const std::uintmax_t twoSeconds = 48000 * 2 * sizeof(float) * 2;
    eventually(
        [&] {
            std::error_code error;
            return std::filesystem::file_size(file, error) >= twoSeconds && !error;
        },
        30s);
    recorder.stop();
    const std::string bytes = readAll(file);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return quorvane::testing::frequencyOf(samples);
}

// Whether `sound` comes to play `frequency`: two seconds are recorded again until they hold it, for up to a
// minute (a busy machine's host starts capturing the tone, and the viewer's server starts playing, seconds
// late); `heard` is the last recording's frequency.
bool comesToPlay(const SoundServer& sound, const std::filesystem::path& file, double frequency, double& heard) {
    return eventually(
        [&] {
            heard = playedOn(sound, file);
            return std::abs(heard - frequency) <= 3;
        },
        60s);
}

TEST(SoundRoadDisplay, TheViewerPlaysAgainOnItsSoundServerStartedAgainMidSession) {
    if (!programsBuilt()) FAIL() << "the programs are not built";
    quorvane::testing::TempFolder folder;
    auto hostX = Desktop::start({.width = 1280, .height = 720, .bare = true});
    auto viewerX = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 1280, 800);
    if (!hostX || !viewerX) GTEST_SKIP() << "no X server is installed here";
    HostSide host(std::move(hostX), folder / "host");
    if (!host.sound()) GTEST_SKIP() << "PulseAudio is not installed here";
    ASSERT_TRUE(host.start()) << host.said();
    auto viewerSound = SoundServer::start();
    ASSERT_TRUE(viewerSound);
    Viewer viewer(viewerX->display(), viewerSound.get(), folder / "viewer",
                  {"--pair", host.codeText(), "--connect", host.name()});
    ASSERT_TRUE(viewer.saw("phase: connected", 60s)) << viewer.said() << host.said();
    // Long enough for both recordings however late each comes to hear it.
    auto tone = host.playTone(440, 150);

    double heard = 0;
    EXPECT_TRUE(comesToPlay(*viewerSound, folder / "before.raw", 440, heard)) << heard << " Hz\n"
                                                                              << viewer.said();

    viewerSound->restart();
    EXPECT_TRUE(viewer.saw("audio: playing again (the sound server is back)", 60s)) << viewer.said();
    EXPECT_TRUE(comesToPlay(*viewerSound, folder / "after.raw", 440, heard))
        << "the new server plays the host's sound, not " << heard << " Hz";
    EXPECT_EQ(viewer.said().find("phase: ended"), std::string::npos) << "the session went on";
    if (HasFailure()) std::cout << viewer.said() << host.said();
}

} // namespace
} // namespace quorvane::client::road
