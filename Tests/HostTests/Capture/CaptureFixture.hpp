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

// Keeps every encoded picture it is given.
struct CollectedFrames final : EncodedFrameSink {
    std::vector<EncodedFrame>& into;
    explicit CollectedFrames(std::vector<EncodedFrame>& into) : into(into) {}
    void frame(EncodedFrame frame) override { into.push_back(std::move(frame)); }
};

// The picture path over a fake capture and a fake encoder, every stage on one hand-driven queue and clock.
struct CaptureFixture : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.encode");
    platform::ManualClock& clock = *queue->manualClock();
    std::shared_ptr<platform::FakeScreenCapture> capture = std::make_shared<platform::FakeScreenCapture>();
    std::shared_ptr<platform::FakeVideoEncoderFactory> encoders =
        std::make_shared<platform::FakeVideoEncoderFactory>();
    // What the picture path captures from, when not `capture` itself.
    std::shared_ptr<platform::ScreenCapture> screen;
    std::shared_ptr<CaptureEncoder> encoder;
    std::vector<EncodedFrame> frames;
    std::shared_ptr<CollectedFrames> sink = std::make_shared<CollectedFrames>(frames);
    std::vector<std::string> problems;
    std::vector<std::string> logs;
    CaptureOptions options = quiet();
    CaptureEncoder::InFrontOfPacer inFrontOfPacer;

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
        services.capture = screen ? screen : capture;
        services.encoders = encoders;
        services.captureQueue = queue;
        services.pacerQueue = queue;
        services.encodeQueue = queue;
        services.options = options;
        services.inFrontOfPacer = inFrontOfPacer;
        services.log = [this](const std::string& line) { logs.push_back(line); };
        encoder = CaptureEncoder::make(s, services);
        encoder->setFrameSink(sink);
        encoder->onProblem = [this](const std::string& p) { problems.push_back(p); };
    }

    void start(const CaptureEncoder::Settings& s = settings()) {
        make(s);
        encoder->start();
        queue->drain();
        ASSERT_TRUE(capture->latest());
    }

    // A frame of one colour from the current stream, at the clock's present time; nothing is run, so a later
    // picture takes its place before the pacer sees it.
    void deliver(std::uint32_t rgb = 0x102030) {
        capture->latest()->deliver(platform::PixelBuffer::solid(64, 36, rgb));
    }
    // The same, and the stages take it.
    void deliverAndRun(std::uint32_t rgb = 0x102030) {
        deliver(rgb);
        queue->drain();
    }

    void advanceMicros(std::int64_t micros) { clock.advance(std::chrono::microseconds(micros)); }
    // Moves time and runs what falls due.
    void run(std::int64_t micros = 0) { queue->advance(std::chrono::microseconds(micros)); }

    std::uint64_t now() const { return encoder->nowMicros(); }

    // The colour the fake encoder saw for a picture.
    static std::uint32_t colourOf(const EncodedFrame& f) {
        const auto payload = f.payload.bytes();
        const auto n = payload.size();
        return (std::uint32_t(payload[n - 3]) << 16) | (std::uint32_t(payload[n - 2]) << 8) | payload[n - 1];
    }
};

} // namespace quorvane::host::testing
