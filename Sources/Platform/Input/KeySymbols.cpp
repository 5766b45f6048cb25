/*
 * Turns Mac key codes, media keys and single Unicode scalars into keysyms. A key code is looked up
 * in a table built at compile time, which also decides whether the key is known at all; a switch
 * then replaces the single table entry with a list of candidates for keys that have a substitute.
 * Media keys map one to one, and scalars go through xkbcommon after control characters are sorted
 * out. Nothing here keeps state between calls, so the functions need no order or locking.
 */
#include "Platform/Input/KeySymbols.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <array>

namespace quorvane::platform::KeySymbols {

namespace {

// Mac key position to keysym, indexed by key code; 0 where the key has none.
constexpr std::array<std::uint32_t, 128> table = [] {
    std::array<std::uint32_t, 128> t{};
    // The position in the string is the key code: code 0 is a, code 8 is c. Plain characters can
    // serve as keysyms because printable ASCII has the same values there.
    const char letters[] = "asdfhgzxc";
    for (int i = 0; i < 9; ++i)
        t[i] = static_cast<unsigned char>(letters[i]);
    t[9] = 'v';
    t[10] = XKB_KEY_less; // the extra key of ISO keyboards
    t[11] = 'b', t[12] = 'q', t[13] = 'w', t[14] = 'e', t[15] = 'r', t[16] = 'y', t[17] = 't';
    // The codes follow key positions, not digits, so 22 is 6 and 23 is 5; sorting these would swap
    // keys.
    t[18] = '1', t[19] = '2', t[20] = '3', t[21] = '4', t[22] = '6', t[23] = '5', t[24] = '=', t[25] = '9';
    t[26] = '7', t[27] = '-', t[28] = '8', t[29] = '0', t[30] = ']', t[31] = 'o', t[32] = 'u', t[33] = '[';
    t[34] = 'i', t[35] = 'p', t[36] = XKB_KEY_Return, t[37] = 'l', t[38] = 'j', t[39] = '\'', t[40] = 'k';
    t[41] = ';', t[42] = '\\', t[43] = ',', t[44] = '/', t[45] = 'n', t[46] = 'm', t[47] = '.';
    t[48] = XKB_KEY_Tab, t[49] = XKB_KEY_space, t[50] = '`', t[51] = XKB_KEY_BackSpace;
    t[52] = XKB_KEY_KP_Enter, t[53] = XKB_KEY_Escape;
    t[54] = XKB_KEY_Super_R, t[55] = XKB_KEY_Super_L, t[56] = XKB_KEY_Shift_L, t[57] = XKB_KEY_Caps_Lock;
    t[58] = XKB_KEY_Alt_L, t[59] = XKB_KEY_Control_L, t[60] = XKB_KEY_Shift_R, t[61] = XKB_KEY_Alt_R;
    t[62] = XKB_KEY_Control_R;
    // Codes skipped from here on, such as 63 and 66, keep the 0 from the initializer and so count
    // as unknown.
    t[64] = XKB_KEY_F17, t[65] = XKB_KEY_KP_Decimal, t[67] = XKB_KEY_KP_Multiply, t[69] = XKB_KEY_KP_Add;
    t[71] = XKB_KEY_Clear, t[72] = XKB_KEY_XF86AudioRaiseVolume, t[73] = XKB_KEY_XF86AudioLowerVolume;
    t[74] = XKB_KEY_XF86AudioMute, t[75] = XKB_KEY_KP_Divide, t[76] = XKB_KEY_KP_Enter;
    t[78] = XKB_KEY_KP_Subtract, t[79] = XKB_KEY_F18, t[80] = XKB_KEY_F19, t[81] = XKB_KEY_KP_Equal;
    t[82] = XKB_KEY_KP_0, t[83] = XKB_KEY_KP_1, t[84] = XKB_KEY_KP_2, t[85] = XKB_KEY_KP_3;
    t[86] = XKB_KEY_KP_4, t[87] = XKB_KEY_KP_5, t[88] = XKB_KEY_KP_6, t[89] = XKB_KEY_KP_7;
    t[90] = XKB_KEY_F20, t[91] = XKB_KEY_KP_8, t[92] = XKB_KEY_KP_9;
    t[96] = XKB_KEY_F5, t[97] = XKB_KEY_F6, t[98] = XKB_KEY_F7, t[99] = XKB_KEY_F3, t[100] = XKB_KEY_F8;
    t[101] = XKB_KEY_F9, t[103] = XKB_KEY_F11, t[105] = XKB_KEY_F13, t[106] = XKB_KEY_F16;
    t[107] = XKB_KEY_F14, t[109] = XKB_KEY_F10, t[111] = XKB_KEY_F12, t[113] = XKB_KEY_F15;
    t[114] = XKB_KEY_Insert, t[115] = XKB_KEY_Home, t[116] = XKB_KEY_Prior, t[117] = XKB_KEY_Delete;
    t[118] = XKB_KEY_F4, t[119] = XKB_KEY_End, t[120] = XKB_KEY_F2, t[121] = XKB_KEY_Next,
    t[122] = XKB_KEY_F1;
    t[123] = XKB_KEY_Left, t[124] = XKB_KEY_Right, t[125] = XKB_KEY_Down, t[126] = XKB_KEY_Up;
    return t;
}();

} // namespace

std::vector<std::uint32_t> forMacKey(std::uint16_t code) {
    // The size test must come first, since a code of 128 or more would index past the table. Code
    // 200 stops there; code 63 is in range but holds 0, and both give an empty list.
    if (code >= table.size() || table[code] == 0) return {};
    // A key listed here still needs a nonzero table entry, or the check above returns before its
    // case is reached.
    switch (code) {
    case 61: // right Option
        return {XKB_KEY_Alt_R, XKB_KEY_ISO_Level3_Shift, XKB_KEY_Alt_L};
    case 54:
        return {XKB_KEY_Super_R, XKB_KEY_Super_L};
    case 60:
        return {XKB_KEY_Shift_R, XKB_KEY_Shift_L};
    case 62:
        return {XKB_KEY_Control_R, XKB_KEY_Control_L};
    case 52:
    case 76:
        return {XKB_KEY_KP_Enter, XKB_KEY_Return};
    case 10:
        return {XKB_KEY_less, XKB_KEY_section};
    default:
        return {table[code]};
    }
}

std::uint32_t forMedia(Media key) {
    switch (key) {
    case Media::playPause:
        return XKB_KEY_XF86AudioPlay;
    case Media::next:
        return XKB_KEY_XF86AudioNext;
    case Media::previous:
        return XKB_KEY_XF86AudioPrev;
    case Media::mute:
        return XKB_KEY_XF86AudioMute;
    case Media::volumeDown:
        return XKB_KEY_XF86AudioLowerVolume;
    case Media::volumeUp:
        return XKB_KEY_XF86AudioRaiseVolume;
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return XKB_KEY_XF86AudioPlay;
}

std::optional<std::uint32_t> forScalar(char32_t scalar) {
    switch (scalar) {
    // Line ends and tab have to be caught before the range test below, which refuses everything
    // under 0x20.
    case U'\n':
    case U'\r':
        return XKB_KEY_Return;
    case U'\t':
        return XKB_KEY_Tab;
    default:
        break;
    }
    if (scalar < 0x20 || scalar == 0x7f || (scalar >= 0xd800 && scalar <= 0xdfff) || scalar > 0x10ffff)
        return std::nullopt;
    // Latin-1 characters keep their value (U+0061 gives 0x61); a character with no keysym of its
    // own gets 0x01000000 plus its code, so U+1F600 gives 0x0101f600.
    const auto sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(scalar));
    if (sym == XKB_KEY_NoSymbol) return std::nullopt;
    return sym;
}

} // namespace quorvane::platform::KeySymbols
