/*
 * Turns key numbers from Linux, X and Qt into Mac key codes by lookup alone, with no changing
 * state. X keycodes are shifted to scancodes and share the scancode table, while Qt's key numbers
 * go through a mapping of their own. A number without an entry yields an empty optional, which
 * callers must tell apart from code 0, a real key.
 */
#include "Client/Views/KeyTable.hpp"

#include <Qt>

#include <array>
#include <utility>

namespace quorvane::client::KeyTable {

namespace {

// Marks a gap in the table. Zero cannot, since scancode 30 maps to code 0.
constexpr std::uint16_t none = 0xFFFF;

// evdev scancode → Mac key code.
constexpr std::pair<std::uint16_t, std::uint16_t> evdev[] = {
    {1, 53},    {2, 18},    {3, 19},    {4, 20},    {5, 21},    {6, 23},    {7, 22},    {8, 26},
    {9, 28},    {10, 25},   {11, 29},   {12, 27},   {13, 24},   {14, 51},   {15, 48},   {16, 12},
    {17, 13},   {18, 14},   {19, 15},   {20, 17},   {21, 16},   {22, 32},   {23, 34},   {24, 31},
    {25, 35},   {26, 33},   {27, 30},   {28, 36},   {29, 59},   {30, 0},    {31, 1},    {32, 2},
    {33, 3},    {34, 5},    {35, 4},    {36, 38},   {37, 40},   {38, 37},   {39, 41},   {40, 39},
    {41, 50},   {42, 56},   {43, 42},   {44, 6},    {45, 7},    {46, 8},    {47, 9},    {48, 11},
    {49, 45},   {50, 46},   {51, 43},   {52, 47},   {53, 44},   {54, 60},   {55, 67},   {56, 58},
    {57, 49},   {58, 57},   {59, 122},  {60, 120},  {61, 99},   {62, 118},  {63, 96},   {64, 97},
    {65, 98},   {66, 100},  {67, 101},  {68, 109},  {69, 71},   {71, 89},   {72, 91},   {73, 92},
    {74, 78},   {75, 86},   {76, 87},   {77, 88},   {78, 69},   {79, 83},   {80, 84},   {81, 85},
    {82, 82},   {83, 65},   {86, 10},   {87, 103},  {88, 111},  {89, 94},   {96, 76},   {97, 62},
    {98, 75},   {100, 61},  {102, 115}, {103, 126}, {104, 116}, {105, 123}, {106, 124}, {107, 119},
    {108, 125}, {109, 121}, {110, 114}, {111, 117}, {113, 74},  {114, 73},  {115, 72},  {117, 81},
    {121, 95},  {124, 93},  {125, 55},  {126, 54},  {183, 105}, {184, 107}, {185, 113}, {186, 106},
    {187, 64},  {188, 79},  {189, 80},  {190, 90},
};

// Built at compile time, so a pair with a scancode of 256 or more would not compile. Of two pairs
// with the same scancode the later one wins silently.
constexpr std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> t{};
    t.fill(none);
    for (auto [from, to] : evdev)
        t[from] = to;
    return t;
}();

} // namespace

std::optional<std::uint16_t> fromEvdev(std::uint32_t scancode) {
    // The size test comes first, as it keeps the index in range.
    if (scancode >= table.size() || table[scancode] == none) return std::nullopt;
    return table[scancode];
}

std::optional<std::uint16_t> fromXKeycode(std::uint32_t keycode) {
    // The subtraction is unsigned: keycode 7 would wrap to 4294967295. Keycode 38 becomes scancode
    // 30 and gives 0.
    if (keycode < 8) return std::nullopt;
    return fromEvdev(keycode - 8);
}

std::optional<std::uint16_t> fromQtKey(int key) {
    // In the order of Qt's consecutive letter keys: S is 18 after A, and entry 18 is 1, the same
    // as scancode 31 gives.
    static constexpr std::uint16_t letters[26] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                                  45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
    static constexpr std::uint16_t digits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return letters[key - Qt::Key_A];
    // Qt gives keypad digits the same key numbers as the top row, so keypad 1 comes out as 18
    // here, but as 83 through its scancode 79.
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return digits[key - Qt::Key_0];
    switch (key) {
    case Qt::Key_Return:
        return 36;
    case Qt::Key_Enter:
        return 76;
    case Qt::Key_Tab:
        return 48;
    case Qt::Key_Space:
        return 49;
    case Qt::Key_Backspace:
        return 51;
    case Qt::Key_Escape:
        return 53;
    case Qt::Key_Meta:
        return 55;
    case Qt::Key_Super_L:
        return 55;
    case Qt::Key_Super_R:
        return 54;
    // Qt's Shift and Control carry no side, so the left key's code stands for both: right Shift
    // gives 56 here, but 60 through its scancode 54.
    case Qt::Key_Shift:
        return 56;
    case Qt::Key_CapsLock:
        return 57;
    case Qt::Key_Alt:
        return 58;
    case Qt::Key_AltGr:
        return 61;
    case Qt::Key_Control:
        return 59;
    case Qt::Key_Left:
        return 123;
    case Qt::Key_Right:
        return 124;
    case Qt::Key_Down:
        return 125;
    case Qt::Key_Up:
        return 126;
    case Qt::Key_Home:
        return 115;
    case Qt::Key_End:
        return 119;
    case Qt::Key_PageUp:
        return 116;
    case Qt::Key_PageDown:
        return 121;
    case Qt::Key_Delete:
        return 117;
    case Qt::Key_Minus:
        return 27;
    case Qt::Key_Equal:
        return 24;
    case Qt::Key_BracketLeft:
        return 33;
    case Qt::Key_BracketRight:
        return 30;
    case Qt::Key_Semicolon:
        return 41;
    case Qt::Key_Apostrophe:
        return 39;
    case Qt::Key_QuoteLeft:
        return 50;
    case Qt::Key_Backslash:
        return 42;
    case Qt::Key_Comma:
        return 43;
    case Qt::Key_Period:
        return 47;
    case Qt::Key_Slash:
        return 44;
    default:
        break;
    }
    // F5 is 4 after F1, so entry 4 gives 96. F21 and above have no code here.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F20) {
        static constexpr std::uint16_t fn[20] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                                 103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
        return fn[key - Qt::Key_F1];
    }
    // Shifted symbols such as Key_Exclam end here too, as the cases above name unshifted US
    // characters.
    return std::nullopt;
}

} // namespace quorvane::client::KeyTable
