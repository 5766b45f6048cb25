/*
 * Pins how Text counts, cuts, validates, folds, composes, orders and splits UTF-8, with non-ASCII
 * input spelled as bytes so that combining and composed forms stay distinct.
 */
#include "Platform/Text.hpp"

#include <gtest/gtest.h>

using namespace quorvane::platform;

TEST(Text, CountsAndCutsUserPerceivedCharacters) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // one emoji
    EXPECT_EQ(Text::characterCount("abc"), 3u);
    // Three emoji held by two zero-width joiners, 18 bytes, count as one, and the x makes 2.
    EXPECT_EQ(Text::characterCount(family + "x"), 2u);
    EXPECT_EQ(Text::prefixCharacters(family + "xyz", 2), family + "x");
    // The accent is its own code point, so a cut by code points would leave a bare e.
    EXPECT_EQ(Text::prefixCharacters("e\xCC\x81t\xC3\xA9", 1), "e\xCC\x81");
}

TEST(Text, ValidatesFoldsAndNormalises) {
    EXPECT_TRUE(Text::isValidUtf8("caf\xC3\xA9"));
    EXPECT_FALSE(Text::isValidUtf8("\xC0\xAF"));     // overlong
    EXPECT_FALSE(Text::isValidUtf8("\xED\xA0\x80")); // surrogate
    EXPECT_FALSE(Text::isValidUtf8("\xE2\x82"));     // cut short
    // The literal is split because \x9F would otherwise take the E as another hex digit.
    EXPECT_EQ(Text::folded("Stra\xC3\x9F"
                           "E"),
              "strasse");
    EXPECT_EQ(Text::normalized("e\xCC\x81"), "\xC3\xA9");
    // Byte order would put file10 first; the digits must compare as numbers.
    EXPECT_LT(Text::compareForSorting("file2", "file10"), 0);
    EXPECT_LT(Text::compareForSorting("apple", "Banana"), 0);
}

TEST(Text, SplitsIntoCharactersAtByteOffsets) {
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string text = "a\r\n" + family + "e\xCC\x81\n";
    const auto parts = Text::characters(text);
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0], "a");
    EXPECT_EQ(parts[1], "\r\n");
    EXPECT_EQ(parts[2], family);
    EXPECT_EQ(parts[3], "e\xCC\x81");
    EXPECT_EQ(parts[4], "\n");
    EXPECT_TRUE(Text::characters("").empty());
}
