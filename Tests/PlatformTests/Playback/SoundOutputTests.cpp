/*
 * Tests Opus decoding with packets from a test encoder, then the PulseAudio output without a
 * server and with a private one. The output pulls: start takes a callback that is handed left and
 * right spans and returns a frame count. The server is chosen through environment variables, so
 * they are set before the output is made.
 */
#include "Platform/Playback/SoundOutput.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace quorvane;
using namespace quorvane::platform;

TEST(OpusDecoder, DecodesWhatTheEncoderMadeAndRefusesGarbage) {
    auto encoder = OpusTestEncoder::make();
    auto decoder = OpusDecoder::make();
    ASSERT_TRUE(encoder && decoder);
    // 960 frames are 20 ms at 48 kHz, and the factor of two is for interleaved left and right.
    std::vector<float> tone(960 * 2);
    for (std::size_t i = 0; i < 960; ++i)
        tone[i * 2] = tone[i * 2 + 1] = 0.5f * std::sin(float(i) * 2 * 3.14159f * 440 / 48000);
    std::vector<float> left(960), right(960);
    float peak = 0;
    // Opus starts with a short delay, so the peak is taken over three packets. It is lossy too,
    // hence 0.3 as the bound for a tone of 0.5.
    for (int round = 0; round < 3; ++round) {
        const Bytes packet = encoder->encode(tone);
        ASSERT_FALSE(packet.empty());
        ASSERT_EQ(decoder->decode(packet, left, right), 960);
        for (float s : left)
            peak = std::max(peak, std::fabs(s));
    }
    EXPECT_GT(peak, 0.3f);
    // libopus itself treats an empty packet as a lost one and conceals it with sound; here it must
    // yield no frames.
    EXPECT_LE(decoder->decode(Bytes{}, left, right), 0);
    // A packet whose table of contents claims more than it holds.
    EXPECT_LE(decoder->decode(Bytes{0xFF, 0xFF, 0xFF}, left, right), 0);
}

TEST(SoundOutput, WithoutAServerStartFailsWithAReason) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quorvane-no-sound", 1);
    auto output = makePulseOutput("Quorvane test");
    EXPECT_FALSE(output->start([](std::span<float>, std::span<float>) { return std::int64_t(0); }));
    EXPECT_FALSE(output->error().empty());
    EXPECT_FALSE(output->running());
    ::unsetenv("PULSE_SERVER");
}

TEST(SoundOutputDisplay, PullsSamplesFromItsOwnerOnTheServersClock) {
    auto server = quorvane::testing::SoundServer::start();
    if (!server) GTEST_SKIP() << "PulseAudio is not installed here";
    for (const auto& variable : server->environment()) {
        // Splits at the first equals sign, so a value may contain more of them.
        const auto eq = variable.find('=');
        ::setenv(variable.substr(0, eq).c_str(), variable.substr(eq + 1).c_str(), 1);
    }
    std::mutex m;
    std::condition_variable pulled;
    std::int64_t frames = 0;
    auto output = makePulseOutput("Quorvane test");
    ASSERT_TRUE(output->start([&](std::span<float> left, std::span<float>) {
        std::lock_guard lock(m);
        frames += std::int64_t(left.size());
        pulled.notify_all();
        return std::int64_t(left.size());
    })) << output->error();
    {
        std::unique_lock lock(m);
        // A real server: the wait ends as soon as it has asked for a tenth of a second.
        EXPECT_TRUE(pulled.wait_for(lock, std::chrono::seconds(10), [&] { return frames >= 4800; }));
    }
    // The lock is released by now; the callback takes the same mutex, so holding it here could
    // block a stop that waits for the callback.
    output->stop();
    EXPECT_FALSE(output->running());
    ::unsetenv("PULSE_SERVER");
}
