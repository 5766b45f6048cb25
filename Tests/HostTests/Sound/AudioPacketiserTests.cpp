/*
 * Feeds hand-made sound buffers to AudioPacketiser and checks the 960-frame packets that come out:
 * which frames they hold, their time stamps and whether they are marked as starting after silence.
 * The Packetiser fixture stands in for both ends, supplying the encoder and collecting packets,
 * problems and delivery times, while its clock gives the buffers their arrival times. Frames left
 * over from one buffer wait for the next, so the order of the feeds and the time between them
 * decide the result. No queue is involved; results are read right after receive() returns.
 */
#include "Host/Sound/AudioPacketiser.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvane::host {
namespace {

using platform::SoundBuffer;

// Encodes a packet as its first left and right samples, so a test can see which frames went in.
class EchoEncoder final : public platform::SoundEncoder {
public:
    std::optional<Bytes> encode(const float* left, const float* right, int frames) override {
        EXPECT_EQ(frames, 960);
        // A level of 0.3 becomes the byte 30. Only the first sample counts, so the bytes tell
        // which buffer a packet began in.
        return Bytes{static_cast<std::uint8_t>(left[0] * 100), static_cast<std::uint8_t>(right[0] * 100)};
    }
};

struct Sent {
    AudioPacket packet;
    std::uint64_t micros;
};

struct Packetiser {
    std::vector<Sent> sent;
    std::vector<std::string> problems;
    std::vector<std::uint64_t> deliveries;
    // Read whenever the factory is called, so a test can let the encoder appear midway.
    bool encoderAvailable = true;
    int encodersMade = 0;
    AudioPacketiser packetiser{[this]() -> std::unique_ptr<platform::SoundEncoder> {
                                   ++encodersMade;
                                   if (!encoderAvailable) return nullptr;
                                   return std::make_unique<EchoEncoder>();
                               },
                               {[this](AudioPacket p, std::uint64_t micros, float) {
                                    sent.push_back({p, micros});
                                },
                                [this](const std::string& t) { problems.push_back(t); },
                                [this](std::uint64_t d) { deliveries.push_back(d); }}};
    // Starts far above zero because the times are unsigned and a buffer's length is subtracted
    // from its arrival.
    std::uint64_t clock = 10'000'000;

    // One interleaved stereo buffer of `frames` frames at `level`, arriving `afterMicros` after the last.
    void feed(int frames, float level, std::uint64_t afterMicros = 20'000, int channels = 2) {
        // The clock moves before the stamp is taken, so the first default buffer arrives at
        // 10020000 and its first frame counts as captured at 10000000.
        clock += afterMicros;
        SoundBuffer b;
        b.channels = channels;
        b.frames = frames;
        b.planes.emplace_back(static_cast<std::size_t>(frames * channels), level);
        b.arrivalMicros = clock;
        packetiser.receive(b);
    }
    // Whole packets of 960 frames.
    void packets(int count, float level) {
        for (int i = 0; i < count; ++i)
            feed(960, level);
    }
};

TEST(AudioPacketiser, SilenceGateHoldsBackLongSilencesAndMarksTheFirstPacketAfterThem) {
    Packetiser p;
    // The gate begins closed: the allowance for quiet packets applies only after sound has been
    // heard.
    p.packets(5, 0.0f);
    EXPECT_TRUE(p.sent.empty()) << "a capture that begins in silence sends nothing";
    p.packets(3, 0.5f);
    ASSERT_EQ(p.sent.size(), 3u);
    EXPECT_TRUE(p.sent[0].packet.startsAfterSilence);
    EXPECT_FALSE(p.sent[1].packet.startsAfterSilence);
    EXPECT_FALSE(p.sent[2].packet.startsAfterSilence);
    EXPECT_EQ(p.sent[0].packet.format, AudioFormat::opus48kStereo20ms);

    // Of these twenty, fifteen go out, which is 300 ms, and five are held back. The total is then
    // 18, and the next loud packet makes it 19.
    p.packets(20, 0.00005f); // below the quiet peak
    EXPECT_EQ(p.sent.size(), 3u + 15u) << "fifteen quiet packets still go, the sixteenth does not";
    p.packets(1, 0.5f);
    ASSERT_EQ(p.sent.size(), 19u);
    EXPECT_TRUE(p.sent.back().packet.startsAfterSilence);
    p.packets(1, 0.0001f); // exactly the threshold counts as sound
    // The gate was already open, so a packet at the threshold is ordinary sound and gets no mark.
    EXPECT_FALSE(p.sent.back().packet.startsAfterSilence);
    EXPECT_EQ(p.sent.size(), 20u);
}

TEST(AudioPacketiser, BuffersOf1024FramesMakeSixteenPacketsPerFifteenEachStampedWithItsFirstFrame) {
    Packetiser p;
    // 15 buffers of 1024 frames are 15360 frames, exactly 16 packets of 960 with nothing left
    // over.
    const std::uint64_t start = p.clock;
    for (int i = 0; i < 15; ++i)
        p.feed(1024, 0.5f, 21'333);
    ASSERT_EQ(p.sent.size(), 16u);
    for (std::size_t k = 0; k < p.sent.size(); ++k) {
        // Packet k begins at frame 960k overall; buffer b = 960k / 1024 arrived at start + 21333 (b + 1) and
        // its first frame was captured 1024 frames (21333 us) before that.
        const std::uint64_t frame = 960 * k;
        // Packet 2 begins at frame 1920, which is frame 896 of buffer 1. That buffer's first frame
        // is at start + 21333, and 896 frames add 18666 us, so the stamp is start + 39999.
        const std::uint64_t b = frame / 1024;
        const std::uint64_t first = start + 21'333 * (b + 1) - 21'333;
        EXPECT_EQ(p.sent[k].micros, first + (frame - 1024 * b) * 1'000'000 / 48'000) << k;
    }
}

TEST(AudioPacketiser, AGapBetweenBuffersDropsThePartPacketAndMarksTheNextOne) {
    Packetiser p;
    p.packets(2, 0.5f);
    // These 500 frames are too few for a packet and wait. Joined with the next 500 they would make
    // one, so the count staying at 2 shows that the gap threw them away.
    p.feed(500, 0.2f);
    p.feed(500, 0.3f, 150'001);
    ASSERT_EQ(p.sent.size(), 2u);
    // 500 frames at 0.3 and 460 at 0.4 fill the packet exactly.
    p.feed(460, 0.4f);
    ASSERT_EQ(p.sent.size(), 3u);
    EXPECT_TRUE(p.sent[2].packet.startsAfterSilence);
    EXPECT_EQ(p.sent[2].packet.data, (Bytes{30, 30})) << "the packet starts with the buffer after the gap";

    p.feed(960, 0.5f, 150'000); // exactly the gap is no gap
    EXPECT_FALSE(p.sent.back().packet.startsAfterSilence);
}

TEST(AudioPacketiser, ChannelLayouts) {
    struct Case {
        const char* name;
        int channels;
        bool planar;
        std::vector<std::vector<float>> planes;
        Bytes expected;
    };
    const auto frames = 960u;
    // Repeats one frame, with one value per channel, 960 times; four channels give 3840 samples in
    // a single plane.
    auto interleaved = [&](std::vector<float> frame) {
        std::vector<float> out;
        for (unsigned i = 0; i < frames; ++i)
            out.insert(out.end(), frame.begin(), frame.end());
        return out;
    };
    // The expected bytes are the left and right levels times 100. When planar sound brings only
    // one plane, that plane serves both sides.
    const std::vector<Case> cases = {
        {"mono sends the one channel twice", 1, false, {interleaved({0.3f})}, {30, 30}},
        {"more than two channels send the first two",
         4,
         false,
         {interleaved({0.1f, 0.2f, 0.7f, 0.9f})},
         {10, 20}},
        {"planar stereo",
         2,
         true,
         {std::vector<float>(frames, 0.4f), std::vector<float>(frames, 0.6f)},
         {40, 60}},
        {"planar with one buffer", 2, true, {std::vector<float>(frames, 0.4f)}, {40, 40}},
    };
    for (const auto& c : cases) {
        Packetiser p;
        SoundBuffer b;
        b.channels = c.channels;
        b.planar = c.planar;
        b.frames = static_cast<int>(frames);
        b.planes = c.planes;
        b.arrivalMicros = 1'000'000;
        p.packetiser.receive(b);
        ASSERT_EQ(p.sent.size(), 1u) << c.name;
        EXPECT_EQ(p.sent[0].packet.data, c.expected) << c.name;
    }
}

TEST(AudioPacketiser, AFormatOtherThanFloatAt48kIsReportedOnceAndSendsNothing) {
    // Each pair breaks one condition and keeps the other valid, so neither check can hide behind
    // the other.
    for (auto [sample, rate] :
         {std::pair{SoundBuffer::Sample::int16, 48000}, {SoundBuffer::Sample::float32, 44100}}) {
        Packetiser p;
        for (int i = 0; i < 3; ++i) {
            SoundBuffer b;
            b.sample = sample;
            b.rate = rate;
            b.frames = 960;
            b.planes.emplace_back(1920, 0.5f);
            b.arrivalMicros = 1'000'000 + 20'000 * static_cast<std::uint64_t>(i);
            p.packetiser.receive(b);
        }
        EXPECT_TRUE(p.sent.empty());
        // Three buffers arrive, but the format is described only with the first, and that line is
        // the only sign of why nothing is sent.
        ASSERT_EQ(p.problems.size(), 1u);
        EXPECT_EQ(p.problems[0],
                  sample == SoundBuffer::Sample::int16
                      ? "audio capture format: 48000 Hz, 2 channel(s), NOT float, interleaved, 960 "
                        "frames per buffer"
                      : "audio capture format: 44100 Hz, 2 channel(s), float, interleaved, 960 "
                        "frames per buffer");
    }
}

TEST(AudioPacketiser, APresentationTimeIsUsedOnlyWhenRecentAndNotInTheFuture) {
    struct Case {
        std::optional<double> pts;
        std::uint64_t expected;
    };
    const std::uint64_t arrival = 5'000'000;
    // Without a usable presentation time the first frame is dated back from the arrival by the
    // buffer's length: 960 frames, or 20000 us.
    const std::uint64_t fallback = arrival - 20'000;
    // A time 300 ms old is accepted and loses its fraction, one 600 ms old is refused, and so is
    // one a single microsecond ahead of the arrival. NaN compares false with any number, so it has
    // to fail a test for acceptance; a test for refusal would let it through.
    for (const auto& c : std::vector<Case>{{4'700'000.7, 4'700'000},
                                           {4'400'000, fallback},
                                           {5'000'001, fallback},
                                           {std::nan(""), fallback},
                                           {std::nullopt, fallback}}) {
        Packetiser p;
        SoundBuffer b;
        b.frames = 960;
        b.planes.emplace_back(1920, 0.5f);
        b.arrivalMicros = arrival;
        b.presentationMicros = c.pts;
        p.packetiser.receive(b);
        ASSERT_EQ(p.sent.size(), 1u);
        EXPECT_EQ(p.sent[0].micros, c.expected);
        // The delivery time runs from the chosen stamp to the arrival: 300000 us in the first case
        // and 20000 in the fallback cases.
        EXPECT_EQ(p.deliveries.back(), arrival - c.expected);
    }
}

TEST(AudioPacketiser, WithoutAnEncoderEveryBufferIsDroppedAndReported) {
    Packetiser p;
    p.encoderAvailable = false;
    p.packets(2, 0.5f);
    EXPECT_TRUE(p.sent.empty());
    // A failed attempt is not remembered: the factory is asked again for the second buffer.
    EXPECT_EQ(p.encodersMade, 2);
    // Counted by text, because problems also holds the line that describes the format.
    EXPECT_EQ(std::count(p.problems.begin(), p.problems.end(), "no Opus encoder on this computer"), 2);
    p.encoderAvailable = true;
    p.packets(1, 0.5f);
    // One packet and not three: the two buffers that came without an encoder were dropped, not
    // kept for later.
    EXPECT_EQ(p.sent.size(), 1u);
}

} // namespace
} // namespace quorvane::host
