/*
 * Defines two families of 32-bit feature flags as typed option sets, each flag a constant holding
 * a single bit. Both structs only declare their constants; the values follow as inline
 * definitions, where the type is complete. The two families number their bits independently, so a
 * raw value means nothing until it is known which set it belongs to.
 */
#pragma once

#include "QuorvaneKit/Base/OptionSet.hpp"

namespace quorvane {

// What a peer announces it can do, exchanged in the hello and its acknowledgement. A feature is used only
// when the peer announced the bit it needs; unknown bits are carried and ignored.
struct Capabilities : OptionSet<Capabilities, std::uint32_t> {
    using OptionSet::OptionSet;
    // Declared without values because the struct is still incomplete here and cannot construct a
    // member of its own type. A new flag needs a name here and a definition below.
    static const Capabilities hevc, h264, ltrRecovery, input, liveResize, localCursor, audio, clipboard,
        hostActions, chroma444, fec, quality, dock, dockSwap, files, filesFromHost, terminal, appList,
        systemActions, richClipboard, devicePermissions, secondDisplay, fileSearch, windowFrames, windowFill,
        windowFillPointer, textTapped, lockScreenText, passwordPromptText, windowBar, appMenus;
};

// Each constant takes one bit that no other constant of this set uses. Peers exchange these
// values, so renumbering one would change what an announced bit means to the other side.
inline constexpr Capabilities Capabilities::hevc{0x1u};
inline constexpr Capabilities Capabilities::h264{0x2u};
inline constexpr Capabilities Capabilities::ltrRecovery{0x4u};
inline constexpr Capabilities Capabilities::input{0x8u};
inline constexpr Capabilities Capabilities::liveResize{0x10u};
inline constexpr Capabilities Capabilities::localCursor{0x20u};
inline constexpr Capabilities Capabilities::audio{0x40u};
inline constexpr Capabilities Capabilities::clipboard{0x80u};
inline constexpr Capabilities Capabilities::hostActions{0x100u};
inline constexpr Capabilities Capabilities::chroma444{0x200u};
inline constexpr Capabilities Capabilities::fec{0x400u};
inline constexpr Capabilities Capabilities::quality{0x800u};
inline constexpr Capabilities Capabilities::dock{0x1000u};
inline constexpr Capabilities Capabilities::dockSwap{0x2000u};
inline constexpr Capabilities Capabilities::files{0x4000u};
inline constexpr Capabilities Capabilities::filesFromHost{0x8000u};
inline constexpr Capabilities Capabilities::terminal{0x10000u};
inline constexpr Capabilities Capabilities::appList{0x20000u};
inline constexpr Capabilities Capabilities::systemActions{0x40000u};
// A bit apart from clipboard at 0x80: a set can hold either without the other, so test for the one
// the feature needs.
inline constexpr Capabilities Capabilities::richClipboard{0x80000u};
// 0x100000 is not assigned.
inline constexpr Capabilities Capabilities::devicePermissions{0x200000u};
inline constexpr Capabilities Capabilities::secondDisplay{0x400000u};
inline constexpr Capabilities Capabilities::fileSearch{0x800000u};
inline constexpr Capabilities Capabilities::windowFrames{0x1000000u};
inline constexpr Capabilities Capabilities::windowFill{0x2000000u};
inline constexpr Capabilities Capabilities::windowFillPointer{0x4000000u};
inline constexpr Capabilities Capabilities::textTapped{0x8000000u};
inline constexpr Capabilities Capabilities::lockScreenText{0x10000000u};
inline constexpr Capabilities Capabilities::passwordPromptText{0x20000000u};
inline constexpr Capabilities Capabilities::windowBar{0x40000000u};
// This is the top bit of the 32-bit value; a further shift would not fit.
inline constexpr Capabilities Capabilities::appMenus{0x80000000u};

// Newer features' bits.
struct MoreCapabilities : OptionSet<MoreCapabilities, std::uint32_t> {
    using OptionSet::OptionSet;
    // These values overlap the first set: 0x1 is gameController here but hevc in Capabilities.
    // Keep the raw numbers of the two sets apart.
    static const MoreCapabilities gameController, privacyMode, sessionEndChoice, ownDisplay, pointerLock,
        secureTextFocus;
};

inline constexpr MoreCapabilities MoreCapabilities::gameController{0x1u};
inline constexpr MoreCapabilities MoreCapabilities::privacyMode{0x2u};
inline constexpr MoreCapabilities MoreCapabilities::sessionEndChoice{0x4u};
inline constexpr MoreCapabilities MoreCapabilities::ownDisplay{0x8u};
// 0x10, 0x20 and 0x40 are not assigned.
inline constexpr MoreCapabilities MoreCapabilities::pointerLock{0x80u};
inline constexpr MoreCapabilities MoreCapabilities::secureTextFocus{0x100u};

} // namespace quorvane
