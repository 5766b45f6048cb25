#pragma once

#include "Host/Capture/CaptureEncoder.hpp"
#include "Platform/Dispatch.hpp"
#include "Support/FakeScreenCapture.hpp"
#include "Support/FakeVideoEncoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::host::testing {

// A capture encoder over a fake capture and a fake encoder, on one hand-driven queue and clock.
struct CaptureFixture : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.encode");
    platform::ManualClock& clock = *queue->manualClock();
    std::shared_ptr<platform::FakeScreenCapture> capture = std::make_shared<platform::FakeScreenCapture>();
    std::shared_ptr<platform::FakeVideoEncoderFactory> encoders =
        std::make_shared<platform::FakeVideoEncoderFactory>();
    std::shared_ptr<CaptureEncoder> encoder;
    std::vector<EncodedFrame> frames;
    std::vector<std::string> problems;
    std::vector<std::string> logs;
    CaptureOptions options = quiet();

    static CaptureOptions quiet() {
        CaptureOptions o;
        o.noSharpen = true;
        return o;
    }

    static CaptureEncoder::Settings settings(EncoderTier tier = EncoderTier::hevc, int fps = 60,
                                             EncoderMode mode = EncoderMode::normal) {
        CaptureEncoder::Settings s;
        s.displayID = 1;
        s.width = 64;
        s.height = 36;
        s.fps = fps;
        s.mode = mode;
        s.bitrate = 10'000'000;
        s.tier = tier;
        s.backend = tier == EncoderTier::hevc   ? platform::EncoderBackend::hevcX265
                    : tier == EncoderTier::h264 ? platform::EncoderBackend::h264X264ZeroLatency
                                                : platform::EncoderBackend::h264X264;
        return s;
    }

    void make(const CaptureEncoder::Settings& s = settings()) {
        CaptureEncoder::Services services;
        services.capture = capture;
        services.encoders = encoders;
        services.encodeQueue = queue;
        services.controlQueue = queue;
        services.options = options;
        services.log = [this](const std::string& line) { logs.push_back(line); };
        encoder = CaptureEncoder::make(s, services);
        encoder->onFrame = [this](const EncodedFrame& f) { frames.push_back(f); };
        encoder->onProblem = [this](const std::string& p) { problems.push_back(p); };
    }

    void start(const CaptureEncoder::Settings& s = settings()) {
        make(s);
        encoder->start();
        queue->drain();
        ASSERT_TRUE(capture->latest());
    }

    // A frame of one colour from the current stream, at the clock's present time; nothing is run.
    void deliver(std::uint32_t rgb = 0x102030) {
        capture->latest()->deliver(platform::PixelBuffer::solid(64, 36, rgb));
    }

    void advanceMicros(std::int64_t micros) { clock.advance(std::chrono::microseconds(micros)); }
    // Moves time and runs what falls due.
    void run(std::int64_t micros = 0) { queue->advance(std::chrono::microseconds(micros)); }

    std::uint64_t now() const { return encoder->nowMicros(); }

    // The colour the fake encoder saw for a picture.
    static std::uint32_t colourOf(const EncodedFrame& f) {
        const auto n = f.payload.size();
        return (std::uint32_t(f.payload[n - 3]) << 16) | (std::uint32_t(f.payload[n - 2]) << 8) |
               f.payload[n - 1];
    }
};

} // namespace quorvane::host::testing
