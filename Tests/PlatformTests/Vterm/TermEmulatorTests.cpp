#include "Platform/Vterm/TermEmulator.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace quorvane;
using platform::TermEmulator;

namespace {

void write(TermEmulator& term, const std::string& text) {
    term.feed(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string row(const TermEmulator& term, int r) {
    return term.text(r, 0, r, term.columns());
}

} // namespace

TEST(TermEmulator, DrawsWhatAFullScreenProgramPutsWhereItMovesTheCursor) {
    TermEmulator term(10, 30);
    write(term, "\x1b[?1049h\x1b[2J\x1b[H\x1b[44;97m title \x1b[0m"
                "\x1b[4;5H\x1b[1;31mred\x1b[0m\x1b[6;10H\x1b[7mrev\x1b[27m caf\xc3\xa9 \xe7\x95\x8c!"
                "\x1b[38;2;1;2;3mrgb\x1b[0m\x1b[9;1H");
    EXPECT_TRUE(term.altScreen());
    EXPECT_EQ(row(term, 0), " title");
    const auto title = term.cell(0, 1);
    EXPECT_EQ(title.text, U"t");
    EXPECT_FALSE(title.defaultBackground);
    EXPECT_EQ(row(term, 3), "    red");
    const auto red = term.cell(3, 4);
    EXPECT_TRUE(red.bold);
    EXPECT_FALSE(red.defaultForeground);
    EXPECT_TRUE(term.cell(5, 9).reverse);
    EXPECT_EQ(row(term, 5), "         rev café 界!rgb");
    EXPECT_EQ(term.cell(5, 18).width, 2) << "a wide character takes two cells";
    EXPECT_EQ(term.cell(5, 19).width, 0);
    EXPECT_EQ(term.cell(5, 21).foreground, 0x010203u);
    EXPECT_EQ(term.cursorRow(), 8);
    EXPECT_EQ(term.cursorColumn(), 0);
    // Leaving the full-screen program brings the shell's screen back, empty here.
    write(term, "\x1b[?1049l");
    EXPECT_FALSE(term.altScreen());
    EXPECT_EQ(row(term, 3), "");
}

TEST(TermEmulator, LinesScrolledOffTheTopAreKeptAndComeBackWhenTheScreenGrows) {
    TermEmulator term(3, 10);
    for (int i = 0; i < 6; ++i)
        write(term, "line" + std::to_string(i) + "\r\n");
    EXPECT_EQ(term.scrollback(), 4u);
    EXPECT_EQ(row(term, -1), "line3");
    EXPECT_EQ(row(term, -4), "line0");
    EXPECT_EQ(term.text(-2, 2, 0, 3), "ne2\nline3\nlin");
    term.resize(5, 10);
    EXPECT_EQ(term.scrollback(), 2u);
    EXPECT_EQ(row(term, 0), "line2");
}

TEST(TermEmulator, AnswersTheProgramsQuestionsAndEncodesKeys) {
    TermEmulator term(24, 80);
    Bytes sent;
    term.onInput = [&](Bytes bytes) { sent.insert(sent.end(), bytes.begin(), bytes.end()); };
    write(term, "\x1b[5;7H\x1b[6n");
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "\x1b[5;7R");
    struct Case {
        std::function<void()> press;
        std::string bytes;
    };
    const Case cases[] = {
        {[&] { term.key(TermEmulator::Key::up); }, "\x1b[A"},
        {[&] { term.key(TermEmulator::Key::enter); }, "\r"},
        {[&] {
             term.character(U'c', {false, false, true});
         },
         "\x03"},
        {[&] { term.character(U'é'); }, "\xc3\xa9"},
        {[&] { term.key(TermEmulator::Key::f5); }, "\x1b[15~"},
    };
    for (const auto& c : cases) {
        sent.clear();
        c.press();
        EXPECT_EQ(std::string(sent.begin(), sent.end()), c.bytes);
    }
    // A paste is bracketed only once the program asked for that.
    sent.clear();
    term.paste("ls");
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "ls");
    write(term, "\x1b[?2004h");
    sent.clear();
    term.paste("ls");
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "\x1b[200~ls\x1b[201~");
}

TEST(TermEmulator, BadInputAndBadSizesAreTakenWithoutHarm) {
    // The narrowest grid still has room for a wide character.
    TermEmulator tiny(0, 0);
    EXPECT_EQ(tiny.rows(), 1);
    EXPECT_EQ(tiny.columns(), TermEmulator::minColumns);
    write(tiny, "\xe7\x95\x8c\xe7\x95\x8c");
    EXPECT_EQ(tiny.cell(0, 0).width, 2);
    TermEmulator term(24, 80);
    term.resize(65535, 65535);
    EXPECT_LE(term.rows(), 500);
    term.resize(0, 0);
    EXPECT_EQ(term.rows(), 1);
    term.resize(24, 80);
    write(term,
          std::string("\xff\xfe\xc3(\xe2\x82\x1b[999999;999999H\x1b]8;;\x07\x1b[38;5;999m\x1bP\x1b\\\r\nok"));
    EXPECT_NE(term.text(0, 0, 23, 80).find("ok"), std::string::npos);
    EXPECT_EQ(term.cell(-5, 0), TermEmulator::Cell{});
    EXPECT_EQ(term.cell(0, 500), TermEmulator::Cell{});
}

// Output that once broke the terminal engine: a control sequence with more parameters than it keeps (cut off
// whole, the text after it shown as it is), cut in two by a resize; and a wide character on the edge of a
// scrollback line brought back into a narrower grid.
TEST(TermEmulator, OverlongSequencesAndWideCharactersOnTheEdgeAreTakenWithoutHarm) {
    TermEmulator term(24, 80);
    write(term, "\x1b[" + std::string(40, ':') + "31mok");
    EXPECT_EQ(row(term, 0), "ok");
    EXPECT_TRUE(term.cell(0, 0).defaultForeground);
    write(term, "\x1b%[" + std::string(20, ':') + "c\x1b+\r[" + std::string(20, ';') + "m");
    write(term, "\x1b\xff\xff[" + std::string(20, ':') + "m");
    EXPECT_EQ(row(term, 0), "ok");
    write(term, "\r\n\x1b[" + std::string(18, ';'));
    term.resize(80, 24);
    write(term, "9lthen\x1b[1;31mred");
    EXPECT_EQ(row(term, 1), "thenred");
    EXPECT_FALSE(term.cell(1, 4).defaultForeground);

    // "Repeat the last character" before any was shown (a title is not one) is left out; after one it acts.
    TermEmulator repeating(24, 80);
    write(repeating, std::string("\x1b]0;title\x07\x1b[1b\x1b[3\x10\0bab\x1b[2b", 26));
    EXPECT_EQ(row(repeating, 0), "abbb");

    TermEmulator narrowing(5, 119);
    write(narrowing, "abcd\xe7\x95\x8c"
                     "e\n\n\n\n\n");
    ASSERT_EQ(narrowing.scrollback(), 1u);
    narrowing.resize(29, 5);
    EXPECT_EQ(row(narrowing, 0), "abcd");
    write(narrowing, "\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c\n");

    // A cursor restored on leaving the other screen, then a grid with fewer rows: typing lands on the grid.
    TermEmulator shrinking(24, 2);
    write(shrinking, "abcdefg\x1b[4h\x1b[?1049l");
    shrinking.resize(2, 24);
    write(shrinking, "xy");
    EXPECT_GE(shrinking.cursorRow(), 0);
    EXPECT_LT(shrinking.cursorRow(), 2);
}

// What a shell can print that once broke the engine: a repeat of a wide character that reaches the right edge
// (a write through a null cell), a repeat of a character of no width (a loop for good), and a C1 control
// written as a character (a cursor left of the grid, where erasing the line wrote outside it). Each is fed
// whole and byte by byte, at sizes where the edge falls on either half of a wide character.
TEST(TermEmulator, RepeatsAndC1CharactersAreTakenWithoutHarmAtEverySize) {
    const std::string wide = "\xe7\x95\x8c";
    struct Case {
        std::string output;
        // What the first two rows then read.
        std::string first, second;
    };
    const std::vector<Case> cases = {
        {wide + "\x1b[999C\x1b[b", wide, wide},
        {wide + "\x1b[999C\x1b[3b", wide, wide + wide + wide},
        {"ab\x1b[3b", "abbbb", ""},
        {"\x1b[5b\x1b[0bx\x1b[0b", "xx", ""},
        {"a\x1b[5C\xcc\x81\x1b[3b", "a     \xcc\x81\xcc\x81\xcc\x81\xcc\x81", ""},
        {"AB\xc2\x85\xc2\x85\x1b[K!", "AB\xef\xbf\xbd\xef\xbf\xbd!", ""},
        {"AB\x1b[\xc2\x85\xc2\x85\x1b[K!", "AB\xef\xbf\xbd\xef\xbf\xbd!", ""},
        {"\xc2\x85\x1b[3b\x1b[2K", "", ""},
        // After an escape the engine takes as whole, not as the start of a string.
        {"\x1b^\xc2\x85\x1b_\xc2\x85\x1bX\xc2\x85\x1b[K!", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!", ""},
        // The first byte of one with a control or an escape sequence before its second.
        {std::string("\x1b"
                     "8AB\xc2\0\x85\xc2\x1b[m\x85\x1b[K!",
                     16),
         "AB\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!", ""},
    };
    for (const int columns : {2, 3, 9, 80, 81}) {
        for (const auto& c : cases) {
            for (const bool byteByByte : {false, true}) {
                TermEmulator term(6, columns);
                if (byteByByte)
                    for (const char b : c.output)
                        write(term, std::string(1, b));
                else
                    write(term, c.output);
                const std::string label = ::testing::PrintToString(c.output) + " at " +
                                          std::to_string(columns) +
                                          (byteByByte ? " columns, byte by byte" : " columns");
                EXPECT_GE(term.cursorColumn(), 0) << label;
                EXPECT_LT(term.cursorColumn(), columns) << label;
                EXPECT_GE(term.cursorRow(), 0) << label;
                EXPECT_LT(term.cursorRow(), 6) << label;
                if (columns == 80) {
                    EXPECT_EQ(row(term, 0), c.first) << label;
                    EXPECT_EQ(row(term, 1), c.second) << label;
                }
            }
        }
    }
}

// Left and right margins past the right edge, set so or set at one width and then a narrower grid:
// inserting, deleting and scrolling within them wrote past the edge, and homing the cursor to them put it off
// the grid. A program that sets margins again after the resize gets them.
TEST(TermEmulator, MarginsPastTheRightEdgeAreTakenWithoutHarm) {
    const std::string margins = "\x1b[1;3r\x1b[?6h\x1b[?69h";
    const std::string editing =
        "\x1b[L\x1b[M\x1b[@\x1b[Pabc\x1b[S\x1b[T\x1b[9L\x1b[9M\x1b[9@\x1b[9Pabc\x1b[3S\x1b[3T\x1b[999;999H";
    struct Case {
        int rows, columns;
        std::string before;
        int narrowRows, narrowColumns;
        std::string after;
    };
    const Case cases[] = {
        // What the terminal fuzz target found, step by step.
        {24, 81, margins + "\x1b[3;5s\x1b[9L\x1b[9M", 5, 2, margins + "\x1b[2;5s\x1b[9L\x1b[\xff\xff"},
        {24, 81, "\x1b[?69h\x1b[70;80s", 5, 20, "\x1b[?6h" + editing},
        {24, 81, "\x1b[?69h\x1b[70;80s\x1b[?6h\x1b[5;5H", 24, 60, editing},
        {24, 81, "\x1b[3;9r\x1b[?6h\x1b[?69h\x1b[70;80s\x1b[5;5H", 12, 40, "x" + editing},
        // Without a resize (the size stays): a left margin past the edge, a right one past it.
        {1, 2, "\x1b[?69h\x1b[5s", 1, 2, "\x1b[?6h" + editing},
        {5, 2, "\x1b[?69h\x1b[2;9s\x1b[1;3r", 5, 2, "\x1b[?6h" + editing},
        // The narrowing ends a title the program was writing; what follows it is text, a C1 character too.
        {5, 20, "\x1b]\xc2\x85\r", 50, 2, "\xc2\x85\x1b[K"},
        // A top margin below the bottom of a shorter grid.
        {24, 81, "\x1b[13r", 5, 82, "\x1b[5;1H\n\n"},
        // A cursor saved on the wider grid (on entering the other screen, or by ESC 7), restored on the
        // narrower one: what the fuzz target found with the engine instrumented.
        {24, 80, "\x1b[3;9H\x1b[?1049h", 1, 2, "\x1b[?1049l"},
        {24, 80,
         "\x1b[20;70H\x1b"
         "7",
         5, 10,
         "\x1b"
         "8x"},
    };
    for (const auto& c : cases) {
        const std::string label =
            ::testing::PrintToString(c.before) + " then " + ::testing::PrintToString(c.after);
        TermEmulator term(c.rows, c.columns);
        write(term, c.before);
        term.resize(c.narrowRows, c.narrowColumns);
        EXPECT_LT(term.cursorColumn(), c.narrowColumns) << label;
        EXPECT_LT(term.cursorRow(), c.narrowRows) << label;
        write(term, c.after);
        EXPECT_GE(term.cursorColumn(), 0) << label;
        EXPECT_LT(term.cursorColumn(), c.narrowColumns) << label;
        EXPECT_GE(term.cursorRow(), 0) << label;
        EXPECT_LT(term.cursorRow(), c.narrowRows) << label;
    }

    // The cursor stays where it was across the narrowing, and margins set afterwards act.
    TermEmulator term(24, 81);
    write(term, "\x1b[?69h\x1b[60;80s\x1b[7;12H");
    term.resize(24, 40);
    EXPECT_EQ(term.cursorRow(), 6);
    EXPECT_EQ(term.cursorColumn(), 11);
    write(term, "\x1b[?6h\x1b[?69h\x1b[3;6s\x1b[1;1Hab");
    EXPECT_EQ(row(term, 0), "  ab");
}

// Output and resizes after which a resize never ended (found by the terminal fuzz target, in its steps: the
// first two bytes the size, then a byte whose low two bits say a resize, with two bytes of size, or output,
// with a 16-bit length and the bytes): a line given back from the scrollback as the window grew held the right
// half of a wide character standing alone, and the engine, stepping along the line by each cell's width,
// stayed on that cell of no width. Every resize ends with the cursor on the grid.
TEST(TermEmulator, AResizeEndsWhateverTheScrollbackGivesBack) {
    std::ifstream file(std::string(QUORVANE_TESTDATA) + "/terminal/hangs-libvterm-on-resize.bin", std::ios::binary);
    const std::string steps{std::istreambuf_iterator<char>(file), {}};
    ASSERT_GT(steps.size(), 2u);
    const auto byte = [&](std::size_t i) { return std::uint8_t(steps[i]); };
    TermEmulator term(byte(0) % 70, byte(1) % 250);
    int resizes = 0;
    for (std::size_t at = 2; at < steps.size();) {
        const std::uint8_t step = byte(at++);
        if ((step & 3) == 3) {
            if (at + 2 > steps.size()) break;
            term.resize(byte(at) % 90, byte(at + 1) % 300);
            ++resizes;
            at += 2;
        } else {
            std::size_t length = at + 2 <= steps.size() ? (std::size_t{byte(at)} << 8) | byte(at + 1) : 0;
            at = std::min(at + 2, steps.size());
            length = std::min(length, steps.size() - at);
            write(term, steps.substr(at, length));
            at += length;
        }
        ASSERT_GE(term.cursorRow(), 0);
        ASSERT_LT(term.cursorRow(), term.rows());
        ASSERT_LT(term.cursorColumn(), term.columns());
    }
    EXPECT_GT(resizes, 0);
}

// 244 bytes that crashed the viewer inside the engine at every size the fuzz target and a real shell's `cat`
// met (an escape followed by a byte the engine skips, a sequence with an intermediate byte that the engine
// ends at its next number while the guard took the rest as part of it, then U+0085 and an erase of the line):
// the replacement character is shown and the cursor stays on the grid. After a sequence that the engine ends
// early, what follows is text to the guard as well: a C1 character shows as the replacement, and a repeat
// repeats the character the engine drew.
TEST(TermEmulator, OutputThatCrashedTheEngineIsShownWithTheCursorOnTheGrid) {
    std::ifstream file(std::string(QUORVANE_TESTDATA) + "/terminal/crashes-libvterm-244-bytes.bin",
                       std::ios::binary);
    const std::string crashed{std::istreambuf_iterator<char>(file), {}};
    ASSERT_EQ(crashed.size(), 244u);
    for (const auto& [rows, columns] : {std::pair{23, 86}, {24, 80}, {29, 24}, {50, 200}, {63, 49}}) {
        for (const bool byteByByte : {false, true}) {
            TermEmulator term(rows, columns);
            if (byteByByte)
                for (const char b : crashed)
                    write(term, std::string(1, b));
            else
                write(term, crashed);
            const std::string label = std::to_string(rows) + "x" + std::to_string(columns);
            EXPECT_GE(term.cursorColumn(), 0) << label;
            EXPECT_LT(term.cursorColumn(), columns) << label;
            EXPECT_GE(term.cursorRow(), 0) << label;
            EXPECT_LT(term.cursorRow(), rows) << label;
        }
    }
    struct Case {
        std::string output, first, second;
    };
    const Case cases[] = {
        {"AB\x1b[#8\xc2\x85\x1b[K!", "AB\xef\xbf\xbd!", ""},
        {"AB\x1b\xad[#8\xc2\x85\x1b[K!", "AB\xef\xbf\xbd!", ""},
        {"AB\x1b[1?\xc2\x85\x1b[K!", "AB\xef\xbf\xbd!", ""},
        {"AB\x1b[ 1x\x1b[2bC", "ABxxxC", ""},
        // A character begun before a control and cut short by a plain one after it, the last of the output:
        // the engine made two characters of the one byte, one more than it had room for.
        {"ab\xe2\nA", "ab",
         "  \xef\xbf\xbd"
         "A"},
    };
    for (const auto& c : cases) {
        TermEmulator term(6, 80);
        write(term, c.output);
        EXPECT_EQ(row(term, 0), c.first) << ::testing::PrintToString(c.output);
        EXPECT_EQ(row(term, 1), c.second) << ::testing::PrintToString(c.output);
    }
    // A title whose ending ESC \ is cut between two pieces of output, the ESC ending the first: the engine read
    // the title on past the end of the second piece.
    TermEmulator split(6, 80);
    write(split, "\x1b]0;title\x1b");
    write(split, "\\ok");
    EXPECT_EQ(row(split, 0), "ok");
}
