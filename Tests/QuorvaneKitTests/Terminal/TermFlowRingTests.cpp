/*
 * Pins down the arithmetic behind terminal output: a counter that pauses sending while too much is
 * unacknowledged, and a fixed-size ring that holds the newest bytes for replay. Both count in
 * absolute stream offsets, so the edges are checked by exact number. Within a test each step
 * builds on the state left by the one before, so the order of the lines matters.
 */
#include "QuorvaneKit/Terminal/TermFlow.hpp"
#include "QuorvaneKit/Terminal/TermRing.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quorvane;

namespace {

Bytes letters(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(TermFlow, PausesOnlyPastTheHighMarkAndReportsItOnce) {
    TermFlow flow;
    EXPECT_FALSE(flow.sentBytes(TermFlow::high));
    EXPECT_FALSE(flow.paused);
    // Exactly high outstanding still runs and one byte more pauses. The result marks only the
    // change to paused, so the next 100 bytes return false while still being counted.
    EXPECT_TRUE(flow.sentBytes(1));
    EXPECT_TRUE(flow.paused);
    EXPECT_FALSE(flow.sentBytes(100));
    EXPECT_EQ(flow.sent, TermFlow::high + 101);
}

TEST(TermFlow, ResumesAtTheLowMarkAndIgnoresAcksOutOfRange) {
    TermFlow flow;
    ASSERT_TRUE(flow.sentBytes(TermFlow::high + 0x1000));
    const auto sent = flow.sent;
    EXPECT_FALSE(flow.acknowledged(sent + 1)) << "beyond what was sent";
    EXPECT_EQ(flow.taken, 0u);
    // This leaves low + 1 outstanding; the ack at sent - low leaves exactly low and lifts the
    // pause. An ack older than taken must not move it back.
    EXPECT_FALSE(flow.acknowledged(sent - TermFlow::low - 1)) << "one byte more than low keeps the pause";
    EXPECT_TRUE(flow.paused);
    EXPECT_FALSE(flow.acknowledged(sent - TermFlow::low - 2)) << "older ack";
    EXPECT_EQ(flow.taken, sent - TermFlow::low - 1);
    EXPECT_TRUE(flow.acknowledged(sent - TermFlow::low));
    EXPECT_FALSE(flow.paused);
    EXPECT_FALSE(flow.acknowledged(sent)) << "acks while running only count";
    EXPECT_EQ(flow.outstanding(), 0u);
    TermFlow odd;
    // With taken ahead of sent, a plain unsigned 0 - 5 would wrap to a huge count.
    odd.taken = 5;
    EXPECT_EQ(odd.outstanding(), 0u);
}

TEST(TermRing, WrapsKeepsTheNewestAndReplaysFromAnOffset) {
    TermRing ring(4);
    ring.append(letters("abcdef"));
    EXPECT_EQ(text(ring.content()), "cdef");
    EXPECT_EQ(ring.total(), 6u);
    EXPECT_EQ(ring.oldest(), 2u);
    ring.append(letters("gh"));
    EXPECT_EQ(text(ring.content()), "efgh");
    // start is a slot in the buffer, oldest an offset in the stream: g and h overwrite c and d in
    // slots 0 and 1, so reading begins at slot 2, while the oldest byte is number 8 - 4 = 4.
    EXPECT_EQ(ring.start(), 2u);
    EXPECT_EQ(ring.oldest(), 4u);

    struct Case {
        std::uint64_t asked;
        std::uint64_t from;
        std::string bytes;
    };
    // Offsets 4 to 7 are held: 0 is raised to 4, and 9 is lowered to the total, 8, with nothing to
    // replay.
    for (const auto& c : {Case{0, 4, "efgh"}, Case{5, 5, "fgh"}, Case{9, 8, ""}, Case{7, 7, "h"}}) {
        const auto replay = ring.since(c.asked);
        EXPECT_EQ(replay.from, c.from) << c.asked;
        EXPECT_EQ(text(replay.bytes), c.bytes) << c.asked;
    }
}

TEST(TermRing, FillsBeforeWrappingAndTakesOversizedInput) {
    TermRing ring(4);
    ring.append(letters("ab"));
    EXPECT_EQ(ring.since(0).from, 0u);
    EXPECT_EQ(text(ring.since(0).bytes), "ab");
    ring.append(letters("cde"));
    EXPECT_EQ(text(ring.content()), "bcde");
    EXPECT_EQ(ring.start(), 1u);
    ring.append({});
    EXPECT_EQ(ring.total(), 5u);
    ring.append(letters("0123456789"));
    EXPECT_EQ(text(ring.content()), "6789");
    EXPECT_EQ(ring.total(), 15u);
    EXPECT_EQ(ring.held(), 4u);
    EXPECT_THROW(TermRing(0), std::invalid_argument);
}

TEST(TermRing, LargeOutputStaysWithinTheStandardCapacity) {
    TermRing ring;
    Bytes chunk(TermFlow::piece);
    std::uint64_t written = 0;
    for (int i = 0; i < 100; ++i) {
        for (auto& b : chunk)
            b = std::uint8_t(written++ % 251);
        ring.append(chunk);
    }
    EXPECT_EQ(ring.held(), TermRing::standardCapacity);
    const auto replay = ring.since(0);
    ASSERT_EQ(replay.from, written - TermRing::standardCapacity);
    // Each byte was written as its stream offset modulo 251, so a replay that starts or wraps at
    // the wrong place shows up; the stride samples the buffer instead of comparing it all.
    for (std::size_t i = 0; i < replay.bytes.size(); i += 4099)
        ASSERT_EQ(replay.bytes[i], std::uint8_t((replay.from + i) % 251)) << i;
}
