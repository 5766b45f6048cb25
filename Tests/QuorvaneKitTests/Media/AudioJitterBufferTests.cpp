/*
 * Tests the buffer that evens out the arrival of sound, then the playout built on it. Frames are
 * pushed in and pulled out. Playing starts once the target is gathered, stops when the buffer runs
 * dry, and the next packet to arrive decides whether that raises the target. The playout tests
 * feed encoded packets through a fake decoder and check sequence order, filled losses and the
 * statistics taken each second. Samples count upwards or carry a level per packet, so a test can
 * tell from a value which frame came out. The last test runs the playout from three threads and
 * balances the frame counts.
 */
#include "QuorvaneKit/Media/AudioJitterBuffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

using namespace quorvane;

namespace {

// Frames whose left sample counts up from `first` and whose right sample is its negative.
struct Ramp {
    std::vector<float> left, right;
    // The right channel takes its size from the left, so the left must stay declared first.
    Ramp(std::int64_t frames, float first) : left(static_cast<std::size_t>(frames)), right(left.size()) {
        std::iota(left.begin(), left.end(), first);
        for (std::size_t i = 0; i < left.size(); ++i)
            right[i] = -left[i];
    }
};

// With the default start the first frame is 1, so a sample's value is also its position in the
// push.
void push(AudioJitterBuffer& buffer, std::int64_t frames, float first = 1) {
    Ramp ramp(frames, first);
    buffer.push(ramp.left, ramp.right, frames);
}

struct Pulled {
    std::int64_t real;
    std::vector<float> left, right;
};

Pulled pull(AudioJitterBuffer& buffer, std::int64_t frames) {
    // Filled with junk, so that silence has to be written.
    Pulled out{0, std::vector<float>(static_cast<std::size_t>(frames), 9.f),
               std::vector<float>(static_cast<std::size_t>(frames), 9.f)};
    // The returned count covers real frames only, while the vectors keep the full length asked
    // for, so the tests can inspect the silence after them.
    out.real = buffer.pull(out.left, out.right, frames);
    return out;
}

bool allZero(std::span<const float> samples) {
    return std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0; });
}

} // namespace

TEST(AudioJitterBuffer, GathersTheTargetBeforePlaying) {
    // The arguments are the target, the excess allowed above it, and the capacity of the ring, all
    // in frames.
    AudioJitterBuffer buffer(1440, 2880, 24000);
    auto first = pull(buffer, 480);
    EXPECT_EQ(first.real, 0);
    EXPECT_TRUE(allZero(first.left) && allZero(first.right));

    push(buffer, 960);
    EXPECT_EQ(pull(buffer, 480).real, 0) << "960 of 1440";
    EXPECT_FALSE(buffer.playing());
    push(buffer, 480, 961);
    auto playing = pull(buffer, 480);
    EXPECT_EQ(playing.real, 480);
    EXPECT_TRUE(buffer.playing());
    // The refused pull took nothing out: the first frame pushed is still the first one heard.
    EXPECT_EQ(playing.left.front(), 1);
    EXPECT_EQ(playing.left.back(), 480);
    EXPECT_EQ(playing.right.back(), -480);
    EXPECT_EQ(buffer.bufferedFrames(), 960);
    // The two earlier pulls handed out only silence and are not counted as played.
    EXPECT_EQ(buffer.framesPlayed(), 480);
}

TEST(AudioJitterBuffer, TooMuchLatencyIsDroppedDownToTheTarget) {
    AudioJitterBuffer buffer(1440, 2880, 24000);
    push(buffer, 4800);
    // 4800 is above 1440 + 2880 = 4320, so the buffer is cut to the target and 4800 - 1440 = 3360
    // frames go.
    EXPECT_EQ(buffer.bufferedFrames(), 1440);
    EXPECT_EQ(buffer.framesDropped(), 3360);
    EXPECT_EQ(pull(buffer, 1).left[0], 3361) << "the oldest frames go";

    AudioJitterBuffer exact(1440, 2880, 24000);
    // Exactly 4320 is still allowed, as the limit has to be exceeded before anything is dropped.
    push(exact, 4320);
    EXPECT_EQ(exact.bufferedFrames(), 4320);
    EXPECT_EQ(exact.framesDropped(), 0);
}

TEST(AudioJitterBuffer, TheRingWrapsAndOverflowOverwritesTheOldest) {
    // The allowed excess of 100 is far above the capacity of 10, so here only the ring's size can
    // cause a drop.
    AudioJitterBuffer buffer(4, 100, 10);
    push(buffer, 6, 1);
    // Leaves frames 5 and 6, which are the two overwritten further down.
    EXPECT_EQ(pull(buffer, 4).real, 4);
    push(buffer, 6, 7); // written across the end of the ring
    EXPECT_EQ(buffer.bufferedFrames(), 8);
    push(buffer, 4, 13); // 12 frames in a ring of 10
    EXPECT_EQ(buffer.bufferedFrames(), 10);
    EXPECT_EQ(buffer.framesDropped(), 2);
    auto all = pull(buffer, 12);
    EXPECT_EQ(all.real, 10);
    EXPECT_EQ(all.left, (std::vector<float>{7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0}));
    EXPECT_EQ(all.right[9], -16);
}

TEST(AudioJitterBuffer, IgnoresPushesItCannotHoldAndNeverOverrunsABuffer) {
    AudioJitterBuffer buffer(4, 100, 10);
    // A push of 11 frames into a ring of 10 is refused whole rather than cut to its last 10.
    push(buffer, 11);
    push(buffer, 0);
    buffer.pushSilence(-5);
    EXPECT_EQ(buffer.bufferedFrames(), 0);

    // Channels shorter than the frame count asked for: only what they hold is read or written.
    std::vector<float> three{1, 2, 3}, five{1, 2, 3, 4, 5};
    // The shorter channel holds 3 samples, so 3 frames are taken out of the 8 asked for.
    buffer.push(three, five, 8);
    EXPECT_EQ(buffer.bufferedFrames(), 3);
    // Brings the buffer from 3 to 6 frames, past the target of 4, without which the next pull
    // would give only silence.
    buffer.pushSilence(3);
    std::vector<float> left(4, 9), right(2, 9);
    EXPECT_EQ(buffer.pull(left, right, 100), 2);
    // The right channel has room for 2 frames, so the rest of the left one keeps its old values.
    EXPECT_EQ(left, (std::vector<float>{1, 2, 9, 9}));

    EXPECT_THROW(AudioJitterBuffer(1440, 2880, -1), std::invalid_argument);
    AudioJitterBuffer empty(0, 0, 0);
    // A capacity of zero is accepted, unlike a negative one, but even a single frame does not fit.
    push(empty, 1);
    EXPECT_EQ(pull(empty, 4).real, 0);
}

TEST(AudioJitterBuffer, OnlyAnUnexplainedDryOutRaisesTheTarget) {
    struct Case {
        const char* name;
        bool afterSilence;
        std::int64_t lostBefore;
        std::int64_t target;
    };
    // An unexplained dry-out adds 480 frames to the target, from 1440 to 1920. Silence at the host
    // or lost packets explain the other two and leave it alone.
    for (const auto& c : std::vector<Case>{{"unexplained", false, 0, 1920},
                                           {"after silence", true, 0, 1440},
                                           {"after a loss", false, 2, 1440}}) {
        AudioJitterBuffer buffer(1440, 2880, 24000);
        push(buffer, 1440);
        EXPECT_EQ(pull(buffer, 1440).real, 1440) << "exactly what was buffered";
        // Taking the last frame already ends playing, although this pull contained no silence.
        EXPECT_FALSE(buffer.playing());
        // The cause is known only when the next packet comes, so the target cannot change before
        // this call.
        buffer.packetArrived(c.afterSilence, c.lostBefore);
        EXPECT_EQ(buffer.targetFrames(), c.target) << c.name;
        EXPECT_EQ(buffer.gaps(), c.target == 1440 ? 0 : 1) << c.name;
        buffer.packetArrived(false, 0);
        EXPECT_EQ(buffer.targetFrames(), c.target) << c.name << ": one dry-out counts once";
    }
}

TEST(AudioJitterBuffer, TargetStaysWithinItsLimits) {
    AudioJitterBuffer buffer(1440, 2880, 24000);
    for (int i = 0; i < 20; ++i) {
        // Playing starts again only when the current, growing target has been gathered, so each
        // round has to push that much to be able to run dry again.
        push(buffer, buffer.targetFrames());
        pull(buffer, buffer.targetFrames());
        buffer.packetArrived(false, 0);
    }
    EXPECT_EQ(buffer.targetFrames(), AudioJitterBuffer::maxTarget);
    // Dry-outs go on being counted after the target has reached its upper limit.
    EXPECT_EQ(buffer.gaps(), 20);

    // The first call after a dry-out only uses up that mark. The second takes off 96 frames: 5760
    // - 96 = 5664.
    buffer.relax();
    EXPECT_EQ(buffer.targetFrames(), 5760) << "not after a dry-out";
    buffer.relax();
    EXPECT_EQ(buffer.targetFrames(), 5664);
    // A hundred steps of 96 come to 9600 frames, more than the target itself, so the lower limit
    // must stop them.
    for (int i = 0; i < 100; ++i)
        buffer.relax();
    EXPECT_EQ(buffer.targetFrames(), AudioJitterBuffer::minTarget);
}

TEST(AudioJitterBuffer, SettleTrimsLatencyThatWasNeverNeeded) {
    AudioJitterBuffer fresh(1440, 2880, 24000);
    EXPECT_EQ(fresh.settle(), std::nullopt) << "no pull yet";

    AudioJitterBuffer buffer(1440, 8000, 24000);
    push(buffer, 4000);
    pull(buffer, 1000);
    // The result is the lowest level seen after a pull since the last settle: 4000 - 1000 = 3000.
    // Being above the target, it is trimmed until half a target, 720 frames, is left.
    EXPECT_EQ(buffer.settle(), 3000);
    EXPECT_EQ(buffer.framesDropped(), 2280); // 3000 - 1440 / 2
    EXPECT_EQ(buffer.bufferedFrames(), 720);
    EXPECT_EQ(buffer.settle(), std::nullopt) << "the mark starts over";

    // Fewer frames buffered than the excess (trimmed since): all of them go.
    AudioJitterBuffer trimmed(1440, 2880, 24000);
    push(trimmed, 4000);
    pull(trimmed, 1000);
    // 3000 + 1400 = 4400 passes the limit of 4320, so this push cuts the buffer to 1440 while the
    // low mark stays at 3000.
    push(trimmed, 1400);
    ASSERT_EQ(trimmed.bufferedFrames(), 1440);
    EXPECT_EQ(trimmed.settle(), 3000);
    // The excess is 3000 - 720 = 2280 but only 1440 frames are there, so the drop has to stop at
    // empty.
    EXPECT_EQ(trimmed.bufferedFrames(), 0);

    // At or below the target, or not playing, nothing is dropped.
    AudioJitterBuffer low(1440, 2880, 24000);
    push(low, 2000);
    pull(low, 560);
    // 2000 - 560 = 1440 is equal to the target, and only a level above it is trimmed.
    EXPECT_EQ(low.settle(), 1440);
    EXPECT_EQ(low.framesDropped(), 0);
    pull(low, 1440);
    EXPECT_FALSE(low.playing());
    EXPECT_EQ(low.settle(), 0);
}

TEST(AudioJitterBuffer, ResetEmptiesButKeepsTargetAndCounts) {
    AudioJitterBuffer buffer(1440, 2880, 24000);
    push(buffer, 1440);
    pull(buffer, 1440);
    buffer.packetArrived(false, 0);
    // 2000 frames pass the raised target of 1920, so the buffer is playing when it is reset.
    push(buffer, 2000);
    pull(buffer, 100);
    buffer.reset();
    EXPECT_EQ(buffer.bufferedFrames(), 0);
    EXPECT_FALSE(buffer.playing());
    EXPECT_EQ(buffer.targetFrames(), 1920);
    EXPECT_EQ(buffer.gaps(), 1);
    // 1440 from the first pull and 100 from the second.
    EXPECT_EQ(buffer.framesPlayed(), 1540);
    EXPECT_EQ(buffer.settle(), std::nullopt);
    EXPECT_EQ(pull(buffer, 10).real, 0);
}

namespace {

// Stands in for Opus: every sample of the packet is its first data byte / 100.
std::int64_t fakeDecode(ByteView opus, std::span<float> left, std::span<float> right) {
    // Reads the first byte without a check, so it must be given at least one. Zero frames means
    // that nothing was decoded.
    if (opus[0] == 0xEE) return 0; // undecodable
    std::fill(left.begin(), left.end(), static_cast<float>(opus[0]) / 100);
    // The opposite sign shows up swapped channels.
    std::fill(right.begin(), right.end(), -static_cast<float>(opus[0]) / 100);
    return AudioFormat::framesPerPacket;
}

Bytes audio(std::uint8_t level, bool afterSilence = false, std::uint8_t format = 1) {
    // Encodes to three bytes: format, silence flag and level. The bit rate expected below relies
    // on that size.
    return AudioPacket{format, afterSilence, Bytes{level}}.encoded();
}

} // namespace

TEST(AudioPlayout, OrdersPacketsByWrappingSequenceAndFillsShortLosses) {
    AudioPlayout playout(fakeDecode);
    playout.packet(0xFFFFFFFE, audio(10), 12.0);
    playout.packet(0xFFFFFFFF, audio(20), 14.0);
    playout.packet(0xFFFFFFFE, audio(99), std::nullopt);  // old: dropped
    playout.packet(1, audio(30), std::nullopt);           // 0 lost: a silent packet goes in its place
    // This packet and the next two do not use up number 2. If they did, the last one would be old
    // and the count below would be 3.
    playout.packet(2, audio(99, false, 2), std::nullopt); // another format: ignored
    playout.packet(2, Bytes{1, 0}, std::nullopt);         // no data: ignored
    playout.packet(2, Bytes{1}, std::nullopt);            // too short: ignored
    playout.packet(2, audio(0xEE), std::nullopt);         // counted, but nothing to play

    std::vector<float> left(960 * 5), right(960 * 5);
    // Five packets' worth is asked for and four are there: two real ones, the silent one and the
    // last real one.
    EXPECT_EQ(playout.pull(left, right, 960 * 5), 960 * 4);
    auto levelAt = [&](std::size_t packet) { return left[packet * 960 + 500]; };
    EXPECT_FLOAT_EQ(levelAt(0), 0.10f);
    EXPECT_FLOAT_EQ(levelAt(1), 0.20f);
    EXPECT_FLOAT_EQ(levelAt(2), 0.0f);
    EXPECT_FLOAT_EQ(levelAt(3), 0.30f);
    EXPECT_FLOAT_EQ(right[3 * 960], -0.30f);

    const auto stats = playout.takeStats();
    EXPECT_EQ(stats.packets, 4);
    EXPECT_EQ(stats.lost, 1);
    // Four counted packets of three bytes, eight bits each, in thousands of bits.
    EXPECT_DOUBLE_EQ(stats.kbps, 4 * 3 * 8 / 1000.0);
    ASSERT_TRUE(stats.transitMs);
    // 12 and 14 average to 13; packets without a transit time do not take part.
    EXPECT_DOUBLE_EQ(*stats.transitMs, 13.0);
    EXPECT_FLOAT_EQ(stats.peak, 0.30f);
    EXPECT_EQ(stats.gaps, 0);
    // The pull asked for more than there was, so the least in hand was nothing.
    EXPECT_EQ(stats.marginMs, 0.0);
    EXPECT_DOUBLE_EQ(stats.targetMs, 30.0);

    const auto quiet = playout.takeStats();
    EXPECT_EQ(quiet.packets, 0);
    EXPECT_EQ(quiet.lost, 1) << "losses count for the whole session";
    EXPECT_EQ(quiet.transitMs, std::nullopt);
    EXPECT_EQ(quiet.marginMs, std::nullopt);
    EXPECT_EQ(quiet.peak, 0);
}

TEST(AudioPlayout, LongLossesAndSilenceAreNotFilled) {
    AudioPlayout playout(fakeDecode);
    playout.packet(1, audio(10), std::nullopt);
    playout.packet(6, audio(20), std::nullopt);       // four lost: too many to fill
    playout.packet(8, audio(30, true), std::nullopt); // one lost, but the host was silent
    // Only the three real packets are buffered, while the four and the one missing both count as
    // lost.
    EXPECT_EQ(playout.snapshot().bufferedFrames(), 3 * 960);
    EXPECT_EQ(playout.takeStats().lost, 5);
}

TEST(AudioPlayout, AnUnexplainedDryOutShowsInTheStatsAndTheTargetRelaxesEveryFifthSecond) {
    AudioPlayout playout(fakeDecode);
    std::vector<float> left(1440), right(1440);
    playout.packet(1, audio(10), std::nullopt);
    playout.packet(2, audio(10), std::nullopt);
    EXPECT_EQ(playout.pull(left, right, 1440), 1440);
    // 1920 - 1440 = 480 frames are left, too few for this pull.
    playout.pull(left, right, 1440); // runs dry
    playout.packet(3, audio(10), std::nullopt);
    auto stats = playout.takeStats();
    EXPECT_EQ(stats.gaps, 1);
    EXPECT_DOUBLE_EQ(stats.targetMs, 40.0);
    // Each call stands for one second, so no real time has to pass.
    for (int i = 2; i <= 5; ++i)
        stats = playout.takeStats();
    EXPECT_DOUBLE_EQ(stats.targetMs, 40.0) << "the fifth second follows the dry-out: no relaxing";
    for (int i = 6; i <= 10; ++i)
        stats = playout.takeStats();
    // The tenth call relaxes by 96 frames, which is 2 ms at 48 kHz.
    EXPECT_DOUBLE_EQ(stats.targetMs, 38.0);
}

// The session queue pushes, the output thread pulls and the statistics are taken, all at once. Every frame
// pushed is in the end played, dropped or still buffered, exactly once.
TEST(AudioPlayout, SessionOutputAndStatisticsShareTheBufferUnderItsLock) {
    AudioPlayout playout(fakeDecode);
    constexpr std::uint32_t packets = 4000;
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> played{0};

    std::thread output([&] {
        std::vector<float> left(256), right(256);
        while (!done.load())
            played += playout.pull(left, right, 256);
    });
    std::thread stats([&] {
        while (!done.load())
            playout.takeStats();
    });
    // The numbers have no gaps, so no silent packets are added and the total is exactly 4000 * 960
    // frames.
    for (std::uint32_t seq = 0; seq < packets; ++seq)
        playout.packet(seq, audio(50), 5.0);
    done = true;
    // Both threads must have ended before the snapshot, or a late pull could change one side of
    // the comparison.
    output.join();
    stats.join();

    const auto buffer = playout.snapshot();
    EXPECT_EQ(buffer.framesPlayed(), played.load());
    EXPECT_EQ(buffer.framesPlayed() + buffer.framesDropped() + buffer.bufferedFrames(),
              std::int64_t{packets} * 960);
}
