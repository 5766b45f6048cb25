/*
 * Checks the messages that ask for an app's menu, return its items and press one of them, and the
 * text shown for a menu shortcut. An item is addressed by a path of indexes from the top of the
 * menu. Messages must survive JSON unchanged and throw when malformed. MenuShortcut works on its
 * own and joins modifier signs with a key name.
 */
#include "QuorvaneKit/Protocol/AppMenuMessages.hpp"
#include "Support/Payloads.hpp"

#include <functional>
#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

TEST(AppMenuMessages, JsonPayloadsRoundTrip) {
    expectRoundTrip(MenuAsk{7, 512, {0, 3}});
    expectRoundTrip(MenuAsk{8, {}, {}});
    expectRoundTrip(MenuItems{7,
                              true,
                              "Notes",
                              512,
                              {2},
                              {MenuItem{"Save", true, {}, "\u21E7\u2318S", false, false},
                               MenuItem{"", false, {}, {}, false, true},
                               MenuItem{"Recent", true, "\u2713", {}, true, false}}});
    expectRoundTrip(MenuItems{9, false, "", 0, {1}, {}});
    expectRoundTrip(MenuPress{-1, {2, 0, 5}, "Export…"});
}

TEST(AppMenuMessages, AbsentOptionalsAreLeftOut) {
    EXPECT_EQ(jsonOf(MenuAsk{1, {}, {}}), R"({"path":[],"seq":1})");
    EXPECT_EQ(read<MenuAsk>(R"({"seq":1,"path":[]})"), (MenuAsk{1, {}, {}}));
    // The three flags are written even when false, because reading an item requires them; the
    // optional texts are left out.
    EXPECT_EQ(jsonOf(MenuItem{"Copy", true}),
              R"({"enabled":true,"separator":false,"submenu":false,"title":"Copy"})");
}

TEST(AppMenuMessages, MalformedJsonIsRefused) {
    // Besides missing keys and wrong types, some rows test ranges: pid 2147483648 is one above the
    // largest 32-bit signed value, and the path index 18446744073709551615 does not fit a signed
    // 64-bit number. Both must throw instead of wrapping to a negative value.
    const std::function<void()> cases[] = {
        [] { read<MenuAsk>(R"({"seq":1})"); },
        [] { read<MenuAsk>(R"({"seq":1,"path":[0.5]})"); },
        [] { read<MenuAsk>(R"({"seq":1,"path":["0"]})"); },
        [] { read<MenuAsk>(R"({"seq":1,"pid":2147483648,"path":[]})"); },
        [] { read<MenuAsk>(R"({"seq":1,"path":[18446744073709551615]})"); },
        [] { read<MenuItem>(R"({"title":"a","enabled":true,"submenu":false})"); },
        [] { read<MenuItem>(R"({"title":"a","enabled":true,"submenu":false,"separator":false,"mark":1})"); },
        [] { read<MenuItems>(R"({"seq":1,"found":true,"app":"A","pid":1,"path":[]})"); },
        [] { read<MenuItems>(R"({"seq":1,"found":"yes","app":"A","pid":1,"path":[],"items":[]})"); },
        [] {
            read<MenuItems>(R"({"seq":1,"found":true,"app":"A","pid":1,"path":[],"items":[{"title":"x"}]})");
        },
        [] { read<MenuPress>(R"({"pid":1,"path":[0]})"); },
        [] { read<MenuPress>(R"({"path":[0],"title":"x"})"); },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_THROW(cases[i](), json::JsonError) << "case " << i;
}

// The key name comes from the first usable source: glyph, then character, then virtual key. If
// none yields a name the result is nothing, even when modifiers are given.
TEST(MenuShortcut, FormatsKeyEquivalents) {
    using Opt = std::optional<std::int64_t>;
    struct Case {
        std::optional<std::string> character;
        // Modifiers are bits: 1 adds shift, 2 and 4 add option and control, 16 adds the globe, and
        // 8 takes command away. Absent or 0 therefore means command alone, and 24, which is 16 +
        // 8, gives just the globe. The signs have a fixed order: globe, control, option, shift,
        // command.
        Opt modifiers, virtualKey, glyph;
        std::optional<std::string> text;
    };
    // Function keys arrive as private characters counting up from U+F704 for F1, so U+F726, 34
    // further on, is F35. A control character or invalid UTF-8 gives no shortcut, while an empty
    // character falls through to the key code. The literal for 01 and a is split because \x01a
    // would be read as a single hex escape.
    const Case cases[] = {
        {"s", 1, {}, {}, "\u21E7\u2318S"},
        {"q", {}, {}, {}, "\u2318Q"},
        {"q", 6, {}, {}, "\u2303\u2325\u2318Q"},
        {"f", 24, {}, {}, "\U0001F310\uFE0EF"},
        {{}, 8, {}, 27, "\u238B"},
        {"x", 0, {}, 27, "\u2318\u238B"}, // the glyph wins over the character
        {"x", {}, {}, 0, "\u2318X"},      // glyph 0 means none
        {"x", {}, {}, 500, "\u2318X"},    // an unknown glyph falls through to the character
        {" ", {}, {}, {}, "\u2318Space"},
        {"\r", {}, {}, {}, "\u2318\u21A9\uFE0E"},
        {"\uF704", {}, {}, {}, "\u2318F1"},
        {"\uF726", {}, {}, {}, "\u2318F35"},
        {"\uF7FF", {}, {}, {}, std::nullopt},
        {"\x01", {}, {}, {}, std::nullopt},
        {"ab", {}, {}, {}, "\u2318AB"},
        {"\x01"
         "a",
         {},
         {},
         {},
         std::nullopt},
        {"\u00DF", {}, {}, {}, "\u2318SS"},
        {"\xFF", {}, {}, {}, std::nullopt},
        {"x", {}, 122, {}, "\u2318X"}, // a character wins over the key code
        {{}, {}, 122, {}, "\u2318F1"},
        {"", {}, 36, {}, "\u2318\u21A9\uFE0E"},
        {{}, {}, 0, {}, std::nullopt},
        {{}, {}, {}, {}, std::nullopt},
        {{}, 31, 49, 112, "\U0001F310\uFE0E\u2303\u2325\u21E7F2"},
        {{}, {}, {}, 137, "\u2318F15"},
        {{}, {}, {}, 143, "\u2318F16"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MenuShortcut::format(c.character, c.modifiers, c.virtualKey, c.glyph), c.text)
            << c.character.value_or("-") << " " << c.modifiers.value_or(-1) << " "
            << c.virtualKey.value_or(-1) << " " << c.glyph.value_or(-1);
}
