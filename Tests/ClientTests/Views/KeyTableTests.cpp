#include "Client/Views/KeyTable.hpp"

#include <gtest/gtest.h>

#include <QtCore/qnamespace.h>

#include <string>
#include <vector>

using namespace quorvane::client;

namespace {

// The printable keys by position, as evdev numbers them row by row, and the Mac key a Mac keyboard sends
// from the same position. The characters show what each layout types there; the host's layout turns the
// position back into the character.
struct Row {
    std::vector<std::uint32_t> evdev;
    std::vector<std::uint16_t> mac;
    std::string us, de, fr; // one UTF-8 character per key
};

const std::vector<Row> rows = {
    {{41, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
     {50, 18, 19, 20, 21, 23, 22, 26, 28, 25, 29, 27, 24},
     "`1234567890-=",
     "^1234567890ß´",
     "²&é\"'(-è_çà)="},
    {{16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27},
     {12, 13, 14, 15, 17, 16, 32, 34, 31, 35, 33, 30},
     "qwertyuiop[]",
     "qwertzuiopü+",
     "azertyuiop^$"},
    {{30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 43},
     {0, 1, 2, 3, 5, 4, 38, 40, 37, 41, 39, 42},
     "asdfghjkl;'\\",
     "asdfghjklöä#",
     "qsdfghjklmù*"},
    {{86, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53},
     {10, 6, 7, 8, 9, 11, 45, 46, 43, 47, 44},
     "<zxcvbnm,./",
     "<yxcvbnm,.-",
     "<wxcvbn,;:!"},
    {{57}, {49}, " ", " ", " "},
};

std::size_t characters(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

TEST(KeyTable, EveryPrintableKeyOfTheThreeLayoutsHasItsMacPosition) {
    for (const auto& row : rows) {
        ASSERT_EQ(row.evdev.size(), row.mac.size());
        // Every layout types one character at every position of the row.
        EXPECT_EQ(characters(row.us), row.evdev.size());
        EXPECT_EQ(characters(row.de), row.evdev.size());
        EXPECT_EQ(characters(row.fr), row.evdev.size());
        for (std::size_t i = 0; i < row.evdev.size(); ++i) {
            EXPECT_EQ(KeyTable::fromEvdev(row.evdev[i]), row.mac[i]) << "evdev " << row.evdev[i];
            EXPECT_EQ(KeyTable::fromXKeycode(row.evdev[i] + 8), row.mac[i]);
        }
    }
}

TEST(KeyTable, ModifiersEditingKeysAndTheKeypad) {
    struct Case {
        std::uint32_t evdev;
        std::uint16_t mac;
    };
    const Case cases[] = {{125, 55},  {126, 54},  {56, 58},   {100, 61},  {29, 59},   {97, 62},   {42, 56},
                          {54, 60},   {58, 57},   {28, 36},   {96, 76},   {14, 51},   {111, 117}, {1, 53},
                          {15, 48},   {103, 126}, {108, 125}, {105, 123}, {106, 124}, {59, 122},  {88, 111},
                          {183, 105}, {82, 82},   {83, 65},   {55, 67}};
    for (const auto& c : cases)
        EXPECT_EQ(KeyTable::fromEvdev(c.evdev), c.mac) << "evdev " << c.evdev;
    EXPECT_EQ(KeyTable::fromEvdev(0), std::nullopt);
    EXPECT_EQ(KeyTable::fromEvdev(100000), std::nullopt);
    EXPECT_EQ(KeyTable::fromXKeycode(3), std::nullopt);
    EXPECT_EQ(KeyTable::fromQtKey(Qt::Key_A), 0);
    EXPECT_EQ(KeyTable::fromQtKey(Qt::Key_Meta), 55);
    EXPECT_EQ(KeyTable::fromQtKey(Qt::Key_F13), 105);
    EXPECT_EQ(KeyTable::fromQtKey(Qt::Key_Eacute), std::nullopt);
}
