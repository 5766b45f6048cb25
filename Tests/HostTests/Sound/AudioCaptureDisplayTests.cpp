// System sound from a real PulseAudio: a tone played into its null sink comes out of the capture as Opus
// packets that decode to the tone's frequency.

#include "Host/Sound/AudioCapture.hpp"

#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"
#include "Support/Tones.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace quorvane::host {
namespace {

using quorvane::testing::SoundServer;
using quorvane::testing::ToneLook;
using quorvane::testing::frequencyOf;

TEST(AudioCaptureDisplay, AToneInTheNullSinkDecodesToItsFrequency) {
    auto sound = SoundServer::start();
    if (!sound) GTEST_SKIP() << "PulseAudio is not installed here";
    // The capture runs in this process and finds the server through the environment. Cutting at
    // the first equals sign keeps any later ones in the value.
    for (const auto& e : sound->environment()) {
        const auto eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }

    // Guards packets and problems, which the callbacks fill while this thread waits.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<AudioPacket> packets;
    std::vector<std::string> problems;
    auto capture = AudioCapture::make({.queue = platform::SerialQueue::make("quorvane.audio")});
    // Both callbacks are set before start(), so that no early packet or problem is lost.
    capture->onPacket = [&](const AudioPacket& p, std::uint64_t) {
        std::lock_guard guard(lock);
        packets.push_back(p);
        arrived.notify_all();
    };
    capture->onProblem = [&](const std::string& t) {
        std::lock_guard guard(lock);
        problems.push_back(t);
    };
    const auto failed = capture->start();
    ASSERT_FALSE(failed) << failed->description;

    // Two seconds of 440 Hz at half scale.
    quorvane::testing::TempFolder folder;
    const auto tone = folder / "tone.raw";
    {
        // The inner scope closes the file, and so flushes it, before paplay opens it.
        std::ofstream out(tone, std::ios::binary);
        // 96000 frames at 48000 Hz are two seconds. The value is written twice, for left and
        // right, so a frame takes 8 bytes, matching the float32le and two channels given to
        // paplay.
        for (int i = 0; i < 96000; ++i) {
            const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    quorvane::testing::ChildProcess player(
        {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
         "--device=" + std::string(SoundServer::sinkName()), tone.string()},
        sound->environment());
    ASSERT_TRUE(player.started());
    {
        std::unique_lock guard(lock);
        // 80 packets of 20 ms are 1.6 s of the 2 s tone, which leaves room for a lost beginning.
        // After 10 s the wait gives up, and the size check below fails with the first problem as
        // its message.
        arrived.wait_for(guard, std::chrono::seconds(10), [&] { return packets.size() >= 80; });
    }
    capture->stop();

    std::lock_guard guard(lock);
    ASSERT_GE(packets.size(), 80u) << (problems.empty() ? "" : problems.front());
    EXPECT_TRUE(packets.front().startsAfterSilence);
    int error = 0;
    // An Opus decoder carries state from packet to packet, so one decoder takes them all in order.
    auto* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<float> pcm;
    // Room for 960 frames of two channels; opus_decode_float counts its frame size per channel and
    // so gets 960.
    std::vector<float> frame(960 * 2);
    for (const auto& p : packets) {
        EXPECT_EQ(p.format, AudioFormat::opus48kStereo20ms);
        const int n = opus_decode_float(decoder, p.data.data(), static_cast<opus_int32>(p.data.size()),
                                        frame.data(), 960, 0);
        ASSERT_EQ(n, 960);
        pcm.insert(pcm.end(), frame.begin(), frame.end());
    }
    opus_decoder_destroy(decoder);
    // Opus is lossy, so the frequency is compared with a tolerance of 3 Hz.
    EXPECT_NEAR(frequencyOf(pcm, ToneLook{.quiet = 0}), 440.0, 3.0);
}

TEST(AudioCaptureDisplay, WithoutASoundServerTheStartSaysSo) {
    // The socket path lies in a fresh folder where nothing listens, so the connection fails even
    // on a computer where PulseAudio runs.
    quorvane::testing::TempFolder folder;
    ::setenv("PULSE_SERVER", ("unix:" + (folder / "nothing-here").string()).c_str(), 1);
    auto capture = AudioCapture::make({.queue = platform::SerialQueue::make("quorvane.audio")});
    const auto failed = capture->start();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, AudioCapture::StartError::Kind::noSoundServer);
    ::unsetenv("PULSE_SERVER");
}

} // namespace
} // namespace quorvane::host
