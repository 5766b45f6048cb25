// How long a change of the screen takes to leave the host, through the session's own picture path (capture,
// pacer, encode, send) on a hand-driven clock: the encoder takes time as a busy machine's does, and once it
// stalls for 400 ms and makes a picture far larger than the link takes in a picture's time.

#include "../Session/SessionFixture.hpp"

#include <algorithm>
#include <map>

namespace quorvane::host::testing {
namespace {

constexpr std::int64_t frameMicros = 16'667;

class PictureLatency : public SessionFixture, public ::testing::WithParamInterface<bool> {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<Client> client;
    platform::ManualClock& clock = *queue->manualClock();

    // The screen: while moving, a new colour every frame, each noted with when it was captured.
    bool moving = true;
    std::uint32_t nextColour = 0x010000;
    std::int64_t nextFrameAt = 0;
    std::map<std::uint32_t, std::int64_t> capturedAt;
    // Each picture that left: when its last datagram went, and how long after its capture.
    struct Left {
        std::int64_t at = 0;
        std::int64_t latency = 0;
    };
    std::vector<Left> left;
    std::map<std::uint32_t, std::pair<int, int>> fragmentsSeen;

    std::int64_t nowMicros() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(clock.now()).count();
    }

    void SetUp() override {
        sharpen = GetParam();
        startSessions();
        permissions->set(DevicePermissions::everything, pair(laptop));
        client = connect(laptop, helloFor("Laptop"));
        ASSERT_TRUE(client->last<HelloAck>());
        openMedia(*client);
        ASSERT_TRUE(session()->capture());
        nextFrameAt = nowMicros();
    }

    // Time passes by `micros` while the screen goes on changing at 60 frames a second; nothing else runs
    // (the encoder's thread is busy meanwhile).
    void screenFor(std::int64_t micros) {
        const std::int64_t until = nowMicros() + micros;
        while (nextFrameAt <= until) {
            if (moving) {
                if (nextFrameAt > nowMicros()) clock.set(std::chrono::microseconds(nextFrameAt));
                capturedAt[nextColour] = nowMicros();
                screen->latest()->deliver(platform::PixelBuffer::solid(64, 36, nextColour));
                nextColour += 1;
            }
            nextFrameAt += frameMicros;
        }
        if (until > nowMicros()) clock.set(std::chrono::microseconds(until));
    }

    // Runs the host for `micros` in steps of a millisecond, noting every picture whose last datagram left.
    void runFor(std::int64_t micros) {
        const std::int64_t until = nowMicros() + micros;
        while (nowMicros() < until) {
            screenFor(0);
            queue->advance(std::chrono::milliseconds(1));
            collect();
        }
    }

    void collect() {
        for (const auto& d : client->received()) {
            if (d.header.kind != MediaKind::video || d.header.parity != 0) continue;
            auto& seen = fragmentsSeen[d.header.frameID];
            seen.first += 1;
            seen.second = d.header.fragmentCount;
            if (seen.first != seen.second) continue;
            // The fake encoder's picture ends with the colour it was given.
            const auto& p = d.payload;
            ASSERT_GE(p.size(), 3u);
            const std::uint32_t colour = (std::uint32_t(p[p.size() - 3]) << 16) |
                                         (std::uint32_t(p[p.size() - 2]) << 8) | p[p.size() - 1];
            const auto captured = capturedAt.find(colour);
            ASSERT_NE(captured, capturedAt.end()) << std::hex << colour;
            left.push_back({nowMicros(), nowMicros() - captured->second});
        }
    }
};

// With sharpening on, the stalled encode is a sharpening picture of a screen that had been still, and the
// screen moves again while it stalls.
TEST_P(PictureLatency, AStalledEncodesLargePictureIsSpreadAndTheNextChangesLeaveWithinTwoFrames) {
    // 4 ms to encode a picture of 10 kB at 60 frames a second, within the session's 10 Mbit/s with the
    // datagrams' own bytes (the stages share one queue here, so the encoder's time holds up the sending too).
    // Once the encoder stalls for 400 ms and makes a picture of 300 kB, a quarter of a second of the link.
    encoders->pictureBytes = 10'000;
    bool stallNow = false;
    std::int64_t stalledAt = 0;
    encoders->duringEncode = [&] {
        if (stallNow) {
            stallNow = false;
            stalledAt = nowMicros();
            encoders->pictureBytes = 300'000;
            moving = true;
            screenFor(400'000);
            return;
        }
        encoders->pictureBytes = 10'000;
        screenFor(4'000);
    };
    runFor(1'000'000);
    ASSERT_GE(left.size(), 50u);
    stallNow = true;
    if (sharpen) {
        moving = false;
        for (int i = 0; i < 500 && stalledAt == 0; ++i)
            runFor(1'000);
        ASSERT_GT(stalledAt, 0) << "no sharpening picture on a still screen";
    }
    runFor(3'000'000);
    ASSERT_GT(stalledAt, 0);

    const auto worst = std::max_element(left.begin(), left.end(),
                                        [](const Left& a, const Left& b) { return a.latency < b.latency; });
    EXPECT_GE(worst->latency, 400'000) << "the stall itself";
    // The large picture is spread over the time the link needs for it, not sent at once: it leaves about
    // 240 ms after the stall, and no picture is encoded behind it meanwhile.
    EXPECT_GE(worst->at, stalledAt + 400'000 + 200'000);
    for (const auto& l : left)
        if (l.at > worst->at - 200'000 && l.at < worst->at) ADD_FAILURE() << "a picture left while it did";
    // A change captured once it has left leaves less than two frames after it, and the host keeps the frame
    // rate.
    const std::int64_t over = worst->at + frameMicros;
    int afterStall = 0, lastSecond = 0;
    for (const auto& l : left) {
        if (l.at - l.latency < over) continue;
        ++afterStall;
        EXPECT_LT(l.latency, 2 * frameMicros)
            << "captured " << (l.at - l.latency - stalledAt) / 1000 << " ms after the stall began";
        if (l.at >= nowMicros() - 1'000'000) ++lastSecond;
    }
    EXPECT_GE(afterStall, int((nowMicros() - over) * 55 / 1'000'000));
    EXPECT_GE(lastSecond, 55);
}

INSTANTIATE_TEST_SUITE_P(SharpeningOffAndOn, PictureLatency, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("sharpening") : std::string("plain");
                         });

} // namespace
} // namespace quorvane::host::testing
