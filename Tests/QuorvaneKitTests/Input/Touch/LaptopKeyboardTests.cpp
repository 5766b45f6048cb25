/*
 * Checks the drawn laptop keyboard from its key tables through to the presses it sends. Each era's
 * rows of slots and keys are tested first, then the frames that layout computes from them for a
 * given width, row height and gap, and then what a key sends with and without fn. The last two
 * tests drive small state holders step by step: one remembers which fingers rest on modifier keys,
 * the other latches or locks fn. In those two, each expectation depends on the calls before it.
 */
#include "QuorvaneKit/Input/Touch/LaptopKeyboard.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvane {
namespace {

namespace LK = LaptopKeyboard;
using LaptopM = InputEvent::KeyModifiers;

// Finds a key by id with a linear search and returns the first match, so it relies on ids being
// unique within an era. The result refers into the table that LK::rows gives, so that table must
// outlive the call.
const LK::Key& laptopKey(LK::Era era, std::string_view id) {
    // Static because the function returns a reference: a plain local would dangle when no key
    // matches.
    static const LK::Key none;
    for (const auto& row : LK::rows(era))
        for (const auto& s : row.slots)
            for (const auto& k : s.keys)
                if (k.id == id) return k;
    // A non-fatal failure, so the test goes on with a blank key and also reports the comparisons
    // that follow. The fatal macros can't be used in a function that returns a value.
    ADD_FAILURE() << "no key " << id;
    return none;
}

TEST(LaptopKeyboard, Eras) {
    // Raw names must survive the round trip back to their era.
    for (const auto era : LK::allEras)
        EXPECT_EQ(LK::eraNamed(LK::rawValue(era)), era);
    // Names are matched with their case: the capital letter makes this unknown.
    EXPECT_EQ(LK::eraNamed("Modern"), std::nullopt);
    struct Case {
        std::string look;
        LK::Era era;
    };
    // Three looks share the polycarbonate keys, while "plain", which names no era, gets the
    // chiclet ones.
    for (const auto& c : std::vector<Case>{{"clamshell", LK::Era::clamshell},
                                           {"titanium", LK::Era::polycarbonate},
                                           {"snow", LK::Era::polycarbonate},
                                           {"onyx", LK::Era::polycarbonate},
                                           {"modern", LK::Era::modern},
                                           {"plain", LK::Era::chiclet},
                                           {"", LK::Era::chiclet}})
        EXPECT_EQ(LK::eraForLook(c.look), c.era) << c.look;
}

TEST(LaptopKeyboard, RowsOfEveryEra) {
    for (const auto era : LK::allEras) {
        const auto& rows = LK::rows(era);
        // Fatal on purpose: counts below has six entries and is indexed by row, so a seventh row
        // would read past its end.
        ASSERT_EQ(rows.size(), 6u);
        const bool flat = era == LK::Era::chiclet || era == LK::Era::modern;
        // Keys per row, not slots. The totals are 78 for the flat eras and 77 for the others,
        // whose top row has one key fewer.
        const std::vector<std::size_t> counts = {flat ? 14u : 13u, 14, 14, 13, 12, 11};
        // Declared outside the row loop, so an id repeated in a different row is caught too.
        std::set<std::string> ids;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // Equal unit totals are what let rows with different numbers of keys end at the same
            // right edge.
            EXPECT_DOUBLE_EQ(rows[r].units(), LK::rowUnits) << LK::rawValue(era) << " row " << r;
            std::size_t n = 0;
            for (const auto& s : rows[r].slots)
                for (const auto& k : s.keys) {
                    ++n;
                    // insert gives false in second when the id was already present.
                    EXPECT_TRUE(ids.insert(k.id).second) << k.id;
                    EXPECT_FALSE(k.spoken.empty()) << k.id;
                    // Power alone has no key code. The test asks has_value because 0 is a real
                    // code, that of "a".
                    EXPECT_EQ(k.code.has_value(), k.id != "power") << k.id;
                }
            EXPECT_EQ(n, counts[r]) << LK::rawValue(era) << " row " << r;
        }
        // Despite its name halfRow is 0.6 of a row: the layout test gets 24 from a row height of
        // 40.
        EXPECT_EQ(rows[0].height, era == LK::Era::modern ? 1.0 : LK::halfRow);
        const auto all = LK::keys(era);
        // The flat list must hold the same number of keys as the rows, in reading order from esc
        // to right.
        EXPECT_EQ(all.size(), ids.size());
        EXPECT_EQ(all.front().id, "esc");
        EXPECT_EQ(all.back().id, "right");
    }
}

TEST(LaptopKeyboard, KeysAsEachEraDrawsThem) {
    using E = LK::Era;
    const LK::Key& a = laptopKey(E::clamshell, "a");
    // Compares the whole key, so a new field or a changed default shows up here. The code is 0,
    // which must not be taken for a missing one.
    EXPECT_EQ(a, (LK::Key{"a", 0, LK::Kind::key(), "A", {}, {}, LK::Align::centre, LK::Place::full, true, "A"}));
    // The shifted sign goes in small, and the spoken name is a word where the legend is only a
    // sign.
    EXPECT_EQ(laptopKey(E::chiclet, "/"),
              (LK::Key{"/", 44, LK::Kind::key(), "/", "?", {}, LK::Align::centre, LK::Place::full, true, "Slash"}));
    EXPECT_EQ(laptopKey(E::chiclet, "1").spoken, "1");
    EXPECT_EQ(laptopKey(E::modern, "2").small, "@");
    EXPECT_EQ(laptopKey(E::modern, "'").small, "\"");

    EXPECT_EQ(laptopKey(E::clamshell, "f3").legend, "F3");
    EXPECT_EQ(laptopKey(E::clamshell, "f3").symbol, std::nullopt);
    // Symbols depend on both era and key: here f3 has one and f5 has none.
    EXPECT_EQ(laptopKey(E::polycarbonate, "f3").symbol, "speaker.wave.1");
    EXPECT_EQ(laptopKey(E::polycarbonate, "f5").symbol, std::nullopt);
    const LK::Key& f8 = laptopKey(E::chiclet, "f8");
    // With a pictogram as the main marking, the legend is empty, the F number moves to small, and
    // the spoken text joins the two.
    EXPECT_EQ(f8.legend, "");
    EXPECT_EQ(f8.small, "F8");
    EXPECT_EQ(f8.symbol, "playpause.fill");
    EXPECT_EQ(f8.spoken, "F8, play or pause");
    EXPECT_EQ(f8.code, 100);
    EXPECT_EQ(laptopKey(E::modern, "power").kind, LK::Kind::lock());

    // Small pictograms beside the words only on the modern keys.
    EXPECT_EQ(laptopKey(E::modern, "return").small, "\u21A9\uFE0E");
    EXPECT_EQ(laptopKey(E::chiclet, "return").small, std::nullopt);
    EXPECT_EQ(laptopKey(E::modern, "fn").symbol, "globe");
    EXPECT_EQ(laptopKey(E::chiclet, "fn").symbol, std::nullopt);
    EXPECT_EQ(laptopKey(E::modern, "left-shift").kind, LK::Kind::modifier(LaptopM::shift));
    EXPECT_EQ(laptopKey(E::modern, "right-shift").align, LK::Align::right);

    // The older command key has the sign alone, centred. The newer one has the word as its legend,
    // the sign in small, and is aligned right.
    const LK::Key& oldCommand = laptopKey(E::polycarbonate, "right-command");
    EXPECT_EQ(oldCommand.legend, "\u2318");
    EXPECT_EQ(oldCommand.small, std::nullopt);
    EXPECT_EQ(oldCommand.align, LK::Align::centre);
    const LK::Key& newCommand = laptopKey(E::chiclet, "right-command");
    EXPECT_EQ(newCommand.legend, "command");
    EXPECT_EQ(newCommand.small, "\u2318");
    EXPECT_EQ(newCommand.align, LK::Align::right);
    EXPECT_EQ(laptopKey(E::clamshell, "enter").code, 76);
    EXPECT_EQ(laptopKey(E::modern, "right-option").kind, LK::Kind::modifier(LaptopM::option));
    EXPECT_EQ(laptopKey(E::clamshell, "left").place, LK::Place::full);
    // From here the left arrow is only a half-height key in the lower part of its slot, which the
    // layout test measures.
    EXPECT_EQ(laptopKey(E::chiclet, "left").place, LK::Place::bottom);
    EXPECT_TRUE(laptopKey(E::modern, "space").character);
    EXPECT_TRUE(laptopKey(E::modern, "space").repeats());
    // Holding a modifier or caps lock must not produce repeated presses, unlike space.
    EXPECT_FALSE(laptopKey(E::modern, "left-option").repeats());
    EXPECT_FALSE(laptopKey(E::modern, "caps-lock").repeats());
}

TEST(LaptopKeyboard, Layout) {
    // Gaps come off the width before it is divided into units. Fourteen slots leave 13 gaps of 4,
    // so a unit is 508 / 14.5, about 35.03, and esc at 1.5 units is about 52.55 wide.
    const double unit = (560.0 - 4 * 13) / 14.5;
    const auto frames = LK::layout(LK::Era::modern, 560, 40, 4);
    EXPECT_EQ(frames.size(), LK::keys(LK::Era::modern).size());
    auto frame = [&](std::string_view id) {
        for (const auto& f : frames)
            if (f.key.id == id) return f;
        ADD_FAILURE() << id;
        return LK::Frame{};
    };
    const auto esc = frame("esc");
    EXPECT_DOUBLE_EQ(esc.width, 1.5 * unit);
    EXPECT_EQ(esc.x, 0);
    EXPECT_EQ(esc.y, 0);
    EXPECT_EQ(esc.height, 40);
    EXPECT_DOUBLE_EQ(frame("f1").x, 1.5 * unit + 4);
    const auto up = frame("up"), down = frame("down"), left = frame("left");
    // Five full rows of 40, each followed by a gap of 4, put the bottom row at 220.
    const double bottomY = 5 * 44;
    EXPECT_EQ(up.y, bottomY);
    // The two stacked arrows share a row height of 40 with 2 between them: (40 - 2) / 2 = 19, so
    // the lower one starts at 21.
    EXPECT_EQ(up.height, 19);
    EXPECT_EQ(down.y, bottomY + 21);
    EXPECT_EQ(down.height, 19);
    EXPECT_EQ(up.x, down.x);
    EXPECT_EQ(left.y, down.y);
    EXPECT_EQ(left.height, 19);
    // The last key of every row ends at the full width.
    const double bottomUnit = (560.0 - 4 * 9) / 14.5;
    // The position is a sum of rounded widths and gaps, hence a tolerance instead of exact
    // equality.
    EXPECT_NEAR(frame("right").x + frame("right").width, 560, 1e-9);
    // The bottom row has 11 keys in 10 slots, because up and down share one. That makes 9 gaps and
    // a wider unit than in the top row.
    EXPECT_DOUBLE_EQ(frame("right").width, bottomUnit);
    EXPECT_NEAR(frame("delete").x + frame("delete").width, 560, 1e-9);
    EXPECT_EQ(LK::height(LK::Era::modern, 40, 4), 6 * 40 + 5 * 4);
    // The top row counts as 0.6, so this is 224 for the rows plus 20 for the gaps.
    EXPECT_DOUBLE_EQ(LK::height(LK::Era::clamshell, 40, 4),
                     5.6 * 40 + 5 * 4);

    // A short function row moves every row below it up.
    const auto old = LK::layout(LK::Era::clamshell, 560, 40, 4);
    EXPECT_EQ(old.front().height, 24);
    // Index 13 is the first key of the second row, as this era has 13 keys in its top row. Its y
    // is 24 plus the gap of 4.
    EXPECT_EQ(old[13].key.id, "`");
    EXPECT_EQ(old[13].y, 28);
}

TEST(LaptopKeyboard, Presses) {
    using Media = InputEvent::MediaKey;
    const auto era = LK::Era::modern;
    // These keys send no press of their own, whatever fn does.
    for (const char* id : {"left-shift", "caps-lock", "fn", "power", "left-command"}) {
        EXPECT_EQ(LK::press(laptopKey(era, id), false), std::nullopt) << id;
        EXPECT_EQ(LK::press(laptopKey(era, id), true), std::nullopt) << id;
    }
    struct Case {
        std::string id;
        LK::Press plain, withFn;
    };
    // With fn, a key turns into a media press, changes its code or stays as it was. Return goes
    // from 36 to 76, the code of the clamshell's enter key, while "a" and f1 are unaffected.
    const std::vector<Case> cases = {
        {"a", LK::Press::key(0), LK::Press::key(0)},
        {"f8", LK::Press::key(100), LK::Press::media(Media::playPause)},
        {"f7", LK::Press::key(98), LK::Press::media(Media::previous)},
        {"f9", LK::Press::key(101), LK::Press::media(Media::next)},
        {"f10", LK::Press::key(109), LK::Press::media(Media::mute)},
        {"f11", LK::Press::key(103), LK::Press::media(Media::volumeDown)},
        {"f12", LK::Press::key(111), LK::Press::media(Media::volumeUp)},
        {"f1", LK::Press::key(122), LK::Press::key(122)},
        {"return", LK::Press::key(36), LK::Press::key(76)},
        {"delete", LK::Press::key(51), LK::Press::key(117)},
        {"left", LK::Press::key(123), LK::Press::key(115)},
        {"right", LK::Press::key(124), LK::Press::key(119)},
        {"down", LK::Press::key(125), LK::Press::key(121)},
        {"up", LK::Press::key(126), LK::Press::key(116)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LK::press(laptopKey(era, c.id), false), c.plain) << c.id;
        EXPECT_EQ(LK::press(laptopKey(era, c.id), true), c.withFn) << c.id;
    }
}

TEST(LaptopKeyboard, FingersHoldingModifiers) {
    const auto shift = LK::Kind::modifier(LaptopM::shift);
    LK::Fingers f;
    f.down(shift, 1);
    EXPECT_EQ(f.held(), LaptopM::shift);
    // Lifted with no key pressed in between, the touch answers with its kind, so the caller can
    // treat it as a tap.
    EXPECT_EQ(f.up(1, false), shift);
    EXPECT_TRUE(f.isEmpty());

    f.down(shift, 1);
    f.down(LK::Kind::modifier(LaptopM::command), 2);
    // Marks the fingers now down as used in a chord, so lifting touch 1 later answers nothing.
    f.keyPressed();
    f.down(LK::Kind::fn(), 3); // after the key: not part of the chord
    EXPECT_EQ(f.held(), LaptopM::shift | LaptopM::command);
    EXPECT_TRUE(f.fnHeld());
    EXPECT_EQ(f.up(1, false), std::nullopt);
    // Touch 3 landed after the key press, so it is the true argument that silences this lift.
    EXPECT_EQ(f.up(3, true), std::nullopt);
    EXPECT_FALSE(f.fnHeld());
    EXPECT_EQ(f.up(9, false), std::nullopt);
    // The same touch again replaces its record.
    f.down(LK::Kind::capsLock(), 2);
    // Touch 2 held command until now. Its new record drops that modifier and the chord mark too,
    // so the lift below answers again.
    EXPECT_TRUE(f.held().isEmpty());
    EXPECT_EQ(f.up(2, false), LK::Kind::capsLock());
    f.down(shift, 4);
    f.clear();
    EXPECT_EQ(f, LK::Fingers{});
}

TEST(LaptopKeyboard, FnLatch) {
    LK::FnLatch latch;
    // Taps cycle through latched, locked and off.
    const std::vector<std::pair<bool, bool>> states = {{true, false}, {false, true}, {false, false}};
    for (const auto& [latched, locked] : states) {
        latch.tap();
        EXPECT_EQ(latch, (LK::FnLatch{latched, locked}));
    }
    latch.tap();
    // Using a key releases a latched fn, but after two taps it is locked and stays on.
    latch.used();
    EXPECT_FALSE(latch.on());
    latch.tap();
    latch.tap();
    latch.used();
    EXPECT_TRUE(latch.on());
    latch.clear();
    EXPECT_FALSE(latch.on());
}

} // namespace
} // namespace quorvane
