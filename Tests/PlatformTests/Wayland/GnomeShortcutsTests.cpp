// GNOME's shortcuts as its settings write them, read as what to press: modifiers in order, the key by its
// keysym or (above Tab) by its place, and what a person reads; disabled and unknown ones press nothing.

#include "Platform/Wayland/GnomeShortcuts.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace quorvane::platform {
namespace {

TEST(GnomeShortcuts, ReadAsTheKeysToPress) {
    struct Case {
        const char* accelerator;
        std::vector<std::uint32_t> modifiers;
        std::optional<std::uint32_t> keysym, linuxKey;
        const char* label;
    };
    const std::vector<Case> cases{
        {"<Super>Page_Down", {XKB_KEY_Super_L}, XKB_KEY_Page_Down, std::nullopt, "Super+Page_Down"},
        {"<Control><Alt>Left",
         {XKB_KEY_Control_L, XKB_KEY_Alt_L},
         XKB_KEY_Left,
         std::nullopt,
         "Ctrl+Alt+Left"},
        {"<Primary><Shift>d", {XKB_KEY_Control_L, XKB_KEY_Shift_L}, XKB_KEY_d, std::nullopt, "Ctrl+Shift+d"},
        {"<Alt>Above_Tab", {XKB_KEY_Alt_L}, std::nullopt, KEY_GRAVE, "Alt+Above_Tab"},
        {"<super>TAB", {XKB_KEY_Super_L}, XKB_KEY_Tab, std::nullopt, "Super+TAB"},
        {"F11", {}, XKB_KEY_F11, std::nullopt, "F11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accelerator);
        const auto chord = parseGnomeShortcut(c.accelerator);
        ASSERT_TRUE(chord);
        EXPECT_EQ(chord->modifiers, c.modifiers);
        EXPECT_EQ(chord->keysym, c.keysym);
        EXPECT_EQ(chord->linuxKey, c.linuxKey);
        EXPECT_EQ(chord->label, c.label);
    }
    for (const char* none : {"", "disabled", "<Super>", "<Sprocket>a", "<Super>NoSuchKey", "<Super"})
        EXPECT_FALSE(parseGnomeShortcut(none)) << none;
}

} // namespace
} // namespace quorvane::platform
