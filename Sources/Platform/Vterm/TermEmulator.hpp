#pragma once

#include "Platform/Bytes.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::platform {

// Modifier keys held with a key.
struct TermMods {
    bool shift = false, alt = false, control = false;
};

// A terminal emulator without a window: output bytes in, a grid of cells and a scrollback out, keys in and
// the bytes they mean to the remote program out. Not thread-safe: one owner thread.
class TermEmulator {
public:
    static constexpr std::size_t scrollbackLimit = 10000;

    struct Cell {
        // Up to six code points (a base and its combining marks); empty for a blank.
        std::u32string text;
        int width = 1;
        std::uint32_t foreground = 0; // 0xRRGGBB
        std::uint32_t background = 0;
        bool defaultForeground = true;
        bool defaultBackground = true;
        bool bold = false;
        bool italic = false;
        bool underline = false;
        bool reverse = false;
        bool operator==(const Cell&) const = default;
    };
    using Line = std::vector<Cell>;

    enum class Key {
        enter,
        tab,
        backspace,
        escape,
        up,
        down,
        left,
        right,
        insert,
        del,
        home,
        end,
        pageUp,
        pageDown,
        f1,
        f2,
        f3,
        f4,
        f5,
        f6,
        f7,
        f8,
        f9,
        f10,
        f11,
        f12
    };
    using Mods = TermMods;
    // A wide character takes two cells: a narrower grid has no room for one.
    static constexpr int minColumns = 2;

    TermEmulator(int rows, int columns);
    ~TermEmulator();
    TermEmulator(const TermEmulator&) = delete;
    TermEmulator& operator=(const TermEmulator&) = delete;

    // Output of the remote program, any bytes at all.
    void feed(ByteView bytes);
    // At least one row of minColumns; lines pushed off the top go to the scrollback and come back when the
    // grid grows.
    void resize(int rows, int columns);
    int rows() const { return rows_; }
    int columns() const { return columns_; }

    // Row 0 is the top of the screen; -1 the newest scrollback line.
    Cell cell(int row, int column) const;
    std::size_t scrollback() const { return scrollback_.size(); }
    int cursorRow() const { return cursorRow_; }
    int cursorColumn() const { return cursorColumn_; }
    bool cursorVisible() const { return cursorVisible_; }
    bool altScreen() const { return altScreen_; }
    // The text of a span of rows (scrollback rows negative), trailing blanks cut, lines joined by "\n";
    // `fromColumn` of the first and `toColumn` (exclusive) of the last row.
    std::string text(int fromRow, int fromColumn, int toRow, int toColumn) const;

    void key(Key key, Mods mods = {});
    void character(char32_t c, Mods mods = {});
    // Sent bracketed when the program asked for that.
    void paste(const std::string& text);

    // Bytes for the remote program: typed keys and the emulator's own answers.
    std::function<void(Bytes)> onInput;
    // Something on screen changed.
    std::function<void()> onChange;

private:
    struct Engine;
    static int pushLine(int columns, const void* cells, void* user);
    static int popLine(int columns, void* cells, void* user);
    Cell convert(const void* cell) const;
    void flush();
    // The bytes the engine may be given: a control sequence with more parameters than it keeps is cut off,
    // a repeat is written out as the characters it repeats, and a C1 control written as a character shows
    // as a replacement character.
    Bytes guarded(ByteView bytes);
    void textByte(std::uint8_t c, Bytes& out);
    void repeat(Bytes& out);

    std::unique_ptr<Engine> engine_;
    int rows_;
    int columns_;
    std::deque<Line> scrollback_;
    int cursorRow_ = 0;
    int cursorColumn_ = 0;
    bool cursorVisible_ = true;
    bool altScreen_ = false;
    Bytes pending_;
    // Where the guard is in the output: after an escape, inside a string for the terminal (a title), inside
    // a control sequence (with its separators so far, whether it has only numbers, and its first number), or
    // skipping the rest of one that was cut off.
    enum class SequenceState { text, escape, string, inside, skipping };
    SequenceState sequence_ = SequenceState::text;
    // Inside a control sequence: its leader bytes, its numbers and separators, or its intermediate bytes.
    enum class SequencePart { leader, parameters, intermediates };
    SequencePart part_ = SequencePart::leader;
    int separators_ = 0;
    bool plainSequence_ = false;
    int firstNumber_ = 0;
    // The last whole character shown (its bytes), the bytes of one begun, and a first byte of two held back
    // until the second says what they are.
    Bytes lastCharacter_;
    Bytes partial_;
    bool heldLead_ = false;
};

} // namespace quorvane::platform
