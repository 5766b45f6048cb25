/*
 * Checks the app's own on-screen keyboard: which keys its pages hold, how tapped modifiers latch
 * and lock, and what a key finally sends. The modifier test is one running sequence, so each
 * expectation depends on the taps before it. What is held then decides whether a key goes out as
 * plain text or as a shortcut.
 */
#include "QuorvaneKit/Input/Touch/OwnKeyboard.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvane {
namespace {

using OwnM = InputEvent::KeyModifiers;

TEST(OwnKeyboard, Pages) {
    EXPECT_EQ(OwnKeyboard::page(0), OwnKeyboard::Page::letters);
    EXPECT_EQ(OwnKeyboard::page(2), OwnKeyboard::Page::symbols);
    // Indexes outside the pages give no value, on either side, instead of being clamped.
    EXPECT_EQ(OwnKeyboard::page(3), std::nullopt);
    EXPECT_EQ(OwnKeyboard::page(-1), std::nullopt);
    // Keys per row, one entry per page in the order of allPages.
    const std::array<int, 3> keyCounts[] = {{10, 9, 7}, {10, 10, 5}, {10, 10, 5}};
    std::set<std::string> seen;
    for (std::size_t p = 0; p < OwnKeyboard::allPages.size(); ++p) {
        const auto page = OwnKeyboard::allPages[p];
        // The enum values must equal the positions in allPages, because page() is called with a
        // plain number.
        EXPECT_EQ(static_cast<int>(page), static_cast<int>(p));
        const auto& rows = OwnKeyboard::rows(page);
        // Fatal, since the loop below reads rows 0 to 2 without checking.
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t r = 0; r < 3; ++r) {
            EXPECT_EQ(static_cast<int>(rows[r].size()), keyCounts[p][r]) << p << " " << r;
            // The first two rows of the pages never repeat a key.
            if (r < 2) {
                for (const auto& key : rows[r])
                    EXPECT_TRUE(seen.insert(key).second) << key;
            }
        }
    }
    EXPECT_EQ(OwnKeyboard::rows(OwnKeyboard::Page::symbols)[1][7], "€");
    // The third row is shared by these two pages, which is why the uniqueness check above leaves
    // it out.
    EXPECT_EQ(OwnKeyboard::rows(OwnKeyboard::Page::numbers)[2], OwnKeyboard::rows(OwnKeyboard::Page::symbols)[2]);
}

TEST(OwnKeyboard, StickyModifiers) {
    OwnKeyboard::Modifiers m;
    m.tap(OwnM::shift);
    // The pair is latched, then locked. Repeated taps go from off to latched to locked to off.
    EXPECT_EQ(m, (OwnKeyboard::Modifiers{OwnM::shift, {}}));
    m.tap(OwnM::shift);
    EXPECT_EQ(m, (OwnKeyboard::Modifiers{{}, OwnM::shift}));
    m.tap(OwnM::shift);
    EXPECT_EQ(m, OwnKeyboard::Modifiers{});

    // A latched modifier serves one key; a locked one stays.
    m.tap(OwnM::shift);
    m.used();
    EXPECT_TRUE(m.held().isEmpty());
    m.tap(OwnM::shift);
    m.tap(OwnM::shift);
    m.used();
    EXPECT_EQ(m.held(), OwnM::shift);

    // Another modifier latches beside a locked one.
    m.tap(OwnM::command);
    EXPECT_EQ(m, (OwnKeyboard::Modifiers{OwnM::command, OwnM::shift}));
    EXPECT_EQ(m.held(), OwnM::command | OwnM::shift);
    // A pair tapped together moves as one: latched, then locked, then off.
    m.tap(OwnM::command | OwnM::shift);
    // Command was latched and shift locked, so the pair was not yet latched as a whole. The tap
    // latches both and leaves shift's lock in place; only the next one locks the pair.
    EXPECT_EQ(m, (OwnKeyboard::Modifiers{OwnM::command | OwnM::shift, OwnM::shift}));
    m.tap(OwnM::command | OwnM::shift);
    EXPECT_EQ(m, (OwnKeyboard::Modifiers{{}, OwnM::command | OwnM::shift}));
    m.tap(OwnM::command | OwnM::shift);
    EXPECT_EQ(m, OwnKeyboard::Modifiers{});
    m.tap(OwnM::option);
    m.clear();
    EXPECT_EQ(m, OwnKeyboard::Modifiers{});
}

TEST(OwnKeyboard, Sent) {
    using S = OwnKeyboard::Sent;
    struct Case {
        std::string text;
        OwnM held;
        S want;
    };
    // Shift alone uppercases the text, which can make it longer, and leaves "1" as it is. Command,
    // option or control turn the key into a shortcut, which keeps the lowercase letter and carries
    // shift as a modifier. The repeats flag is never passed on and doesn't make a shortcut by
    // itself.
    const std::vector<Case> cases = {
        {"a", {}, S::text("a")},
        {"a", OwnM::shift, S::text("A")},
        {"ß", OwnM::shift, S::text("SS")},
        {"1", OwnM::shift, S::text("1")},
        {"a", OwnM::shift | OwnM::command, S::shortcut("a", OwnM::shift | OwnM::command)},
        {"z", OwnM::option, S::shortcut("z", OwnM::option)},
        {"c", OwnM::control | OwnM::repeats, S::shortcut("c", OwnM::control)},
        {"x", OwnM::repeats, S::text("x")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OwnKeyboard::sent(c.text, c.held), c.want) << c.text << " " << int(c.held.rawValue);
    // Text and a shortcut without modifiers must stay different, though their letter is the same.
    EXPECT_NE(S::text("a"), S::shortcut("a", {}));
}

TEST(OwnKeyboard, Slack) {
    EXPECT_TRUE(OwnKeyboard::inSlack(99.9, 300, 200));
    // The limit is 300 - 200 = 100, and the limit itself is already outside.
    EXPECT_FALSE(OwnKeyboard::inSlack(100, 300, 200));
}

} // namespace
} // namespace quorvane
