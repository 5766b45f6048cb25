/*
 * Tests the big-endian reader and writer for wire data, the monotonic clock, and the comparison of
 * 32-bit serial numbers that wrap around.
 */
#include "QuorvaneKit/Base/Wire.hpp"
#include "Support/Payloads.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

TEST(ByteCodec, ReadsAndWritesBigEndian) {
    // One, two, four and eight bytes are written, 15 in total. 47800 is 0xBAB8, hence the two
    // leading zeros in its four bytes.
    ByteWriter w(15);
    w.u8(0xAB);
    w.u16(258);
    w.u32(47800);
    w.u64(0x0102030405060708ull);
    EXPECT_EQ(w.data(), (Bytes{0xAB, 1, 2, 0, 0, 0xBA, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}));
    ByteReader r(w.data());
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u16(), 258);
    EXPECT_EQ(r.u32(), 47800u);
    EXPECT_EQ(r.u64(), 0x0102030405060708ull);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.rest(), Bytes{});
}

TEST(ByteCodec, ReaderOverASliceStartsAtTheSlice) {
    Bytes big{9, 9, 1, 2, 3, 4};
    ByteReader r(ByteView(big).subspan(2));
    EXPECT_EQ(r.bytes(2), (Bytes{1, 2}));
    EXPECT_EQ(r.rest(), (Bytes{3, 4}));
}

TEST(ByteCodec, ShortReadsThrowAndLeaveThePositionAlone) {
    Bytes three{1, 2, 3};
    ByteReader r(three);
    EXPECT_EQ(errorOf([&] { r.u32(); }), "truncated: wanted 4 bytes, have 3");
    // A negative count must be refused as it is; turned into an unsigned size it would be huge.
    EXPECT_EQ(errorOf([&] { r.bytes(-1); }), "truncated: wanted -1 bytes, have 3");
    EXPECT_EQ(r.bytes(0), Bytes{});
    // All three bytes are still there after the two failed reads.
    EXPECT_EQ(r.bytes(3), (Bytes{1, 2, 3}));
    EXPECT_EQ(errorOf([&] { r.u8(); }), "truncated: wanted 1 bytes, have 0");
}

TEST(ByteCodec, MonotonicClockNeverDecreases) {
    auto a = monotonicMicros();
    auto b = monotonicMicros();
    EXPECT_LE(a, b);
}

TEST(SerialNumbers, CompareAcrossTheWrap) {
    // Order follows the shorter way round: from 0xFFFFFFFF to 0 is one step forward, and from
    // 0xFFFFFFFE to 2 is four.
    EXPECT_TRUE(serialLess(0xFFFFFFFFu, 0u));
    EXPECT_TRUE(serialLess(0xFFFFFFF0u, 5u));
    EXPECT_FALSE(serialLess(5u, 0xFFFFFFF0u));
    EXPECT_FALSE(serialLess(7u, 7u));
    EXPECT_EQ(serialDistance(0xFFFFFFFEu, 2u), 4);
    EXPECT_EQ(serialMax(0xFFFFFFFEu, 1u), 1u);
}
