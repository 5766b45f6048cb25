/*
 * Checks the binary layouts of cursor positions and shapes, and the text thrown when a payload
 * ends inside a field. A position takes 13 bytes; a shape has 20 fixed bytes, after which the rest
 * is the picture.
 */
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/Cursor.hpp"
#include "Support/Payloads.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

TEST(CursorPosition, EncodesFloatsAsBigEndianBitPatterns) {
    const CursorPosition p{0.5f, 0.25f, true, 7};
    const Bytes expected{0x3F, 0, 0, 0, 0x3E, 0x80, 0, 0, 0x01, 0, 0, 0, 7};
    EXPECT_EQ(p.encoded(), expected);
    EXPECT_EQ(CursorPosition::decode(expected), p);
}

TEST(CursorPosition, TakesAnyNonZeroVisibleByteAndIgnoresTrailingBytes) {
    // 0x3F800000 is 1.0, the visible byte is 2, and 0, 0, 1, 0 is shape 256; the last two bytes
    // lie past the 13 that are read.
    const Bytes payload{0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 1, 0, 0xEE, 0xFF};
    const auto p = CursorPosition::decode(payload);
    EXPECT_TRUE(p.visible);
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(p.shape, 256u);
    EXPECT_FALSE(CursorPosition::decode(CursorPosition{0, 0, false, 1}.encoded()).visible);
}

TEST(CursorShape, RoundTripsAndAllowsAnEmptyPicture) {
    const CursorShape s{42, 16, 24.5f, 1, 2.25f, Bytes{0x89, 'P', 'N', 'G'}};
    const auto bytes = s.encoded();
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(CursorShape::decode(bytes), s);

    // The fixed part alone, with no byte left for a picture.
    const auto bare = CursorShape::decode(Bytes(20, 0));
    EXPECT_TRUE(bare.png.empty());
}

TEST(CursorPayloads, ShortPayloadsThrowTheTruncationError) {
    struct Case {
        std::function<void()> decode;
        const char* error;
    };
    // Twelve bytes give two floats and the visible byte, 4 + 4 + 1, and leave 3 for the shape
    // number.
    const Case cases[] = {
        {[] { CursorPosition::decode(Bytes(12, 0)); }, "truncated: wanted 4 bytes, have 3"},
        {[] { CursorPosition::decode(Bytes{}); }, "truncated: wanted 4 bytes, have 0"},
        {[] { CursorPosition::decode(Bytes(8, 0)); }, "truncated: wanted 1 bytes, have 0"},
        {[] { CursorShape::decode(Bytes(19, 0)); }, "truncated: wanted 4 bytes, have 3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.decode), c.error);
}
