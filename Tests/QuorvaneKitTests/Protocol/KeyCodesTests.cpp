#include "QuorvaneKit/Protocol/KeyCodes.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(KeyCodes, HidUsagesMapToMacKeys) {
    struct Case {
        std::int64_t usage;
        std::optional<std::uint16_t> code;
    };
    const std::vector<Case> cases{
        {4, 0},   // A
        {5, 11},  // B
        {22, 1},  // S
        {29, 6},  // Z
        {30, 18}, // 1
        {34, 23}, // 5 (not 22: the Mac row is out of order here)
        {35, 22}, // 6
        {39, 29}, // 0
        {40, KeyCodes::returnKey},
        {41, KeyCodes::escape},
        {42, KeyCodes::deleteKey},
        {43, KeyCodes::tab},
        {44, KeyCodes::space},
        {49, 42}, // backslash
        {53, 50}, // grave accent
        {57, KeyCodes::capsLock},
        {58, 122}, // F1
        {68, 103}, // F11
        {69, 111}, // F12
        {76, 117}, // forward delete
        {79, KeyCodes::right},
        {80, KeyCodes::left},
        {81, KeyCodes::down},
        {82, KeyCodes::up},
        {100, 10}, // ISO section key
        {224, KeyCodes::control},
        {225, KeyCodes::shift},
        {226, KeyCodes::option},
        {227, KeyCodes::command},
        {228, 62},
        {229, 60},
        {230, 61},
        {231, 54},
        // No entry.
        {0, std::nullopt},
        {3, std::nullopt},
        {-4, std::nullopt},
        {50, std::nullopt},  // non-US hash
        {70, std::nullopt},  // print screen
        {73, std::nullopt},  // insert
        {88, std::nullopt},  // keypad Enter
        {104, std::nullopt}, // F13
        {232, std::nullopt},
        {256 + 4, std::nullopt},
        {std::int64_t(1) << 40, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyCodes::mac(c.usage), c.code) << c.usage;
}

TEST(KeyCodes, TableHasEightyThreeEntriesWithDistinctCodes) {
    std::set<std::uint16_t> codes;
    int entries = 0;
    for (std::int64_t usage = 0; usage < 256; ++usage) {
        if (auto code = KeyCodes::mac(usage)) {
            ++entries;
            codes.insert(*code);
        }
    }
    EXPECT_EQ(entries, 83);
    EXPECT_EQ(codes.size(), 83u); // left and right modifiers differ
}
