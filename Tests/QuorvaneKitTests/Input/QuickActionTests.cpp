/*
 * Checks quick actions, which are named shortcuts or texts: how they are labelled, which input
 * events they send, when they can be used and how they are stored. The ready-made libraries for
 * Mac and PC hosts are tested through the same calls, with the host kind choosing between them.
 * Label style and available ids both depend on that kind, so many cases are run for the two sides.
 * The last test covers reordering pinned ids while some of them are hidden.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Input/QuickAction.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using M = InputEvent::KeyModifiers;
using E = InputEvent;

TEST(QuickAction, KeysLabels) {
    EXPECT_EQ(QuickAction::withKey("x", "n", M(0x0F), 126).keysLabel(), "⌃⌥⇧⌘↑");
    EXPECT_EQ(QuickAction::withKey("x", "n", M(0x0F), 200).keysLabel(), "⌃⌥⇧⌘key 200");
    // As a Linux desktop names them: Command is the Super key there.
    const struct {
        // Modifiers come out as Ctrl, Alt, Shift, Super whatever order they were combined in, so
        // command with control reads "Ctrl+Super". Characters are shown in capitals, and key 55 on
        // its own is the Super key itself, not a modifier in front of one.
        QuickAction action;
        const char* label;
    } linux[] = {
        {QuickAction::withKey("x", "n", M(0), 200), "key 200"},
        {QuickAction::withKey("x", "n", M(0x0F), 126), "Ctrl+Alt+Shift+Super+Up"},
        {QuickAction::withCharacter("x", "n", M::command | M::control, "c"), "Ctrl+Super+C"},
        {QuickAction::withKey("x", "n", M(0), 55), "Super"},
        {QuickAction::withKey("x", "n", M::option, 118), "Alt+F4"},
        {QuickAction::withKey("x", "n", M::control | M::shift, 53), "Ctrl+Shift+Esc"},
    };
    for (const auto& c : linux)
        EXPECT_EQ(c.action.linuxKeysLabel(), c.label);
    // A ready-made action of a Linux host, or any action on one, is labelled so.
    const auto lock = *CommonShortcuts::common("common.pc.lockScreen", std::string("pc"));
    // No host kind is passed, yet the label is in PC style, because the id belongs to the PC
    // library. With another id the same shortcut gets Mac symbols unless the kind is given.
    EXPECT_EQ(lock.keysLabel(), "Super+L");
    auto own = lock;
    own.id = "own";
    EXPECT_EQ(own.keysLabel(), "⌘L");
    EXPECT_EQ(own.keysLabel(std::string("pc")), "Super+L");
    // Typed text has no keys to show. The ready-made actions below must all have a label, so none
    // of them may be plain typing.
    EXPECT_EQ(QuickAction::typing("t", "n", "hello").keysLabel(), "");
    for (const auto& a : CommonShortcuts::all())
        EXPECT_FALSE(a.keysLabel().empty()) << a.id;
    // The search compares bytes, not characters. The symbols are multi-byte UTF-8 and share bytes
    // with others such as the arrow "↑", so a PC label containing an arrow would fail as well.
    for (const auto& a : CommonShortcuts::pc())
        EXPECT_EQ(a.keysLabel().find_first_of("⌃⌥⇧⌘"), std::string::npos) << a.id;
    EXPECT_EQ(CommonShortcuts::all().size(), 26u);
}

TEST(QuickAction, Events) {
    const auto switchWindow = *CommonShortcuts::common("common.switchWindow", std::nullopt);
    // A character with a modifier is one event, whereas a key code needs a separate press and
    // release, both carrying the modifiers.
    EXPECT_EQ(switchWindow.events(), std::vector<E>{E::character("`", M::command)});
    const auto spotlight = *CommonShortcuts::common("common.spotlight", std::nullopt);
    EXPECT_EQ(spotlight.events(),
              (std::vector<E>{E::key(49, true, M::command), E::key(49, false, M::command)}));
    // A bare character is sent as text, which keeps its case. With Shift it becomes a character
    // event in lower case, and the modifier supplies the capital.
    EXPECT_EQ(QuickAction::withCharacter("o", "n", M(0), "A").events(), std::vector<E>{E::text("A")});
    EXPECT_EQ(QuickAction::withCharacter("o", "n", M::shift, "A").events(),
              std::vector<E>{E::character("a", M::shift)});
    // A character action holding two characters sends nothing.
    EXPECT_TRUE(QuickAction::withCharacter("o", "n", M(0), "ab").events().empty());
    // The line break splits the text and is sent as a press and release of Return, key 36.
    EXPECT_EQ(QuickAction::typing("o", "n", "a\nb").events(),
              (std::vector<E>{E::text("a"), E::key(36, true), E::key(36, false), E::text("b")}));
    EXPECT_EQ(spotlight.systemAction(), std::nullopt);
    EXPECT_EQ(CommonShortcuts::common("common.missionControl", std::nullopt)->systemAction(),
              SystemAction::missionControl);
}

TEST(QuickAction, Usable) {
    // A name made of spaces or tabs counts as blank, but a line break does not.
    EXPECT_FALSE(QuickAction::withKey("o", "   ", M(0), 1).isUsable());
    EXPECT_FALSE(QuickAction::withKey("o", "\t ", M(0), 1).isUsable());
    EXPECT_TRUE(QuickAction::withKey("o", "\n", M(0), 1).isUsable());
    EXPECT_FALSE(QuickAction::withCharacter("o", "n", M(0), "ab").isUsable());
    EXPECT_TRUE(QuickAction::withCharacter("o", "n", M(0), "é").isUsable());
    // One visible character is enough, however it is encoded: this one is a thumb plus a skin
    // tone, two code points in all.
    EXPECT_TRUE(QuickAction::withCharacter("o", "n", M(0), "👍🏽").isUsable());
    EXPECT_FALSE(QuickAction::typing("o", "n", "").isUsable());
    EXPECT_TRUE(QuickAction::typing("o", "n", " ").isUsable());
}

TEST(QuickAction, JsonRoundTripAndBadDocuments) {
    auto a = QuickAction::withKey("id", "name", M::command, 53);
    // The text plays no part in a key action, but storing must not lose it.
    a.text = "kept";
    EXPECT_EQ(QuickAction::fromJson(a.toJson()), a);
    // Members are written in alphabetical order, and unset ones are left out instead of being
    // stored as null.
    EXPECT_EQ(json::writeText(QuickAction::typing("i", "n", "t").toJson()),
              R"({"id":"i","kind":"text","modifiers":0,"name":"n","text":"t"})");
    // An unknown kind, a missing name or modifiers, a modifier value of 300, more than a byte
    // holds, and a non-object must all throw.
    for (const char* bad :
         {R"({"id":"i","name":"n","kind":"macro","modifiers":0})",
          R"({"id":"i","kind":"text","modifiers":0})", R"({"id":"i","name":"n","kind":"text"})",
          R"({"id":"i","name":"n","kind":"text","modifiers":300})", R"([])"})
        EXPECT_THROW(QuickAction::fromJson(json::parse(std::string_view(bad))), json::JsonError) << bad;
}

TEST(CommonShortcuts, HostKindChoosesTheLibrary) {
    // Comparing addresses shows that the very same library is returned and not a copy. The host
    // kind is matched without regard to case.
    EXPECT_EQ(&CommonShortcuts::all(std::string("PC")), &CommonShortcuts::pc());
    // Anything that is not exactly "pc" gets the Mac library: a longer word, an empty kind, 17
    // letters, or a space in between.
    for (const KindText& mac : {KindText("pcs"), KindText(), KindText("abcdefghijklmnopq"), KindText("p c")})
        EXPECT_EQ(&CommonShortcuts::all(mac), &CommonShortcuts::all());
    // An id is looked up in the chosen library alone, so a Mac id is not found for a PC host.
    EXPECT_FALSE(CommonShortcuts::common("common.copy", std::string("pc")));
    EXPECT_EQ(CommonShortcuts::common("common.copy", std::string("mac"))->name, "Copy");
    EXPECT_EQ(CommonShortcuts::pinnedAtFirst(std::string("pc")).front(), "common.pc.activities");
    // Every pinned id is one of the library's.
    for (const auto& id : CommonShortcuts::pinnedAtFirst(std::string("pc")))
        EXPECT_TRUE(CommonShortcuts::common(id, std::string("pc"))) << id;
    // Workspaces and the desktop are the host's own actions where it has them.
    EXPECT_EQ(CommonShortcuts::common("common.pc.workspaceLeft", std::string("pc"))->systemAction(),
              SystemAction::spaceLeft);
}

TEST(QuickPins, MovingAmongShownIds) {
    const std::vector<std::string> ids{"a", "b", "c", "d"};
    const auto notB = [](const std::string& id) { return id != "b"; };
    // Positions count the shown ids alone: a, c, d. Moving the first to the end gives c, d, a, and
    // the hidden b keeps its second place in the full list, hence c, b, d, a.
    EXPECT_EQ(QuickPins::moving(ids, notB, {0}, 3), (std::vector<std::string>{"c", "b", "d", "a"}));
    // An index past the shown ids is ignored, and a target that is too large means the end.
    EXPECT_EQ(QuickPins::moving(ids, notB, {0, 7}, 99), (std::vector<std::string>{"c", "b", "d", "a"}));
    EXPECT_EQ(QuickPins::moving(ids, notB, {2}, 0), (std::vector<std::string>{"d", "b", "a", "c"}));
    const std::vector<std::string> axb{"a", "x", "b"};
    EXPECT_EQ(QuickPins::moving(
                  axb, [](const std::string& id) { return id != "x"; }, {1}, 0),
              (std::vector<std::string>{"b", "x", "a"}));
}

} // namespace
} // namespace quorvane
