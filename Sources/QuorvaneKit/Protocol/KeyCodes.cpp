/*
 * Maps USB HID keyboard usages to Mac virtual key codes through a 256-entry table indexed by
 * usage. Three source lists are merged into the table at compile time, and `mac` is a bounds check
 * and a lookup.
 */
#include "QuorvaneKit/Protocol/KeyCodes.hpp"

#include <array>
#include <utility>

namespace quorvane::KeyCodes {

namespace {

// Marks a usage without a key. Zero cannot serve, because it is the code of the A key.
constexpr std::uint16_t none = 0xFFFF;

constexpr std::array<std::uint16_t, 26> letters{0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                                45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
// HID orders the digits 1 to 9, then 0.
constexpr std::array<std::uint16_t, 10> digits{18, 19, 20, 21, 23, 22, 26, 28, 25, 29};

// The size must equal the number of pairs: a spare entry would be {0, 0} and give usage 0 the code
// of A.
constexpr std::array<std::pair<std::uint8_t, std::uint16_t>, 47> others{{
    {40, 36},  {41, 53},  {42, 51},  {43, 48},  {44, 49},  {45, 27},  {46, 24},  {47, 33},
    {48, 30},  {49, 42},  {51, 41},  {52, 39},  {53, 50},  {54, 43},  {55, 47},  {56, 44},
    {57, 57},  {58, 122}, {59, 120}, {60, 99},  {61, 118}, {62, 96},  {63, 97},  {64, 98},
    {65, 100}, {66, 101}, {67, 109}, {68, 103}, {69, 111}, {74, 115}, {75, 116}, {76, 117},
    {77, 119}, {78, 121}, {79, 124}, {80, 123}, {81, 125}, {82, 126}, {100, 10}, {224, 59},
    {225, 56}, {226, 58}, {227, 55}, {228, 62}, {229, 60}, {230, 61}, {231, 54},
}};

// Built at compile time, so it is immutable and safe to read from any thread.
constexpr std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> t{};
    t.fill(none);
    for (std::size_t i = 0; i < letters.size(); ++i)
        t[4 + i] = letters[i];
    for (std::size_t i = 0; i < digits.size(); ++i)
        t[30 + i] = digits[i];
    for (auto [usage, code] : others)
        t[usage] = code;
    return t;
}();

} // namespace

// The range is tested on the signed value, before the cast to an index. Usage 40 gives 36, the
// Return key; 50 has no entry and gives nothing, as do -1 and 256.
std::optional<std::uint16_t> mac(std::int64_t hidUsage) {
    if (hidUsage < 0 || hidUsage >= static_cast<std::int64_t>(table.size())) return std::nullopt;
    const std::uint16_t code = table[static_cast<std::size_t>(hidUsage)];
    if (code == none) return std::nullopt;
    return code;
}

} // namespace quorvane::KeyCodes
