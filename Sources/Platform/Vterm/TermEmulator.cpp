#include "Platform/Vterm/TermEmulator.hpp"

#include "Platform/Text.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vterm.h>

namespace quorvane::platform {

struct TermEmulator::Engine {
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    VTermScreenCallbacks callbacks{};
};

namespace {

VTermModifier modifier(TermEmulator::Mods mods) {
    int m = VTERM_MOD_NONE;
    if (mods.shift) m |= VTERM_MOD_SHIFT;
    if (mods.alt) m |= VTERM_MOD_ALT;
    if (mods.control) m |= VTERM_MOD_CTRL;
    return VTermModifier(m);
}

} // namespace

TermEmulator::TermEmulator(int rows, int columns)
    : engine_(std::make_unique<Engine>()), rows_(std::clamp(rows, 1, 500)),
      columns_(std::clamp(columns, minColumns, 500)) {
    engine_->vt = vterm_new(rows_, columns_);
    vterm_set_utf8(engine_->vt, 1);
    vterm_output_set_callback(
        engine_->vt,
        [](const char* s, size_t len, void* user) {
            auto* self = static_cast<TermEmulator*>(user);
            self->pending_.insert(self->pending_.end(), s, s + len);
        },
        this);
    engine_->screen = vterm_obtain_screen(engine_->vt);
    auto& cb = engine_->callbacks;
    cb.damage = [](VTermRect, void*) { return 1; };
    cb.movecursor = [](VTermPos pos, VTermPos, int visible, void* user) {
        auto* self = static_cast<TermEmulator*>(user);
        self->cursorRow_ = pos.row;
        self->cursorColumn_ = pos.col;
        self->cursorVisible_ = visible;
        return 1;
    };
    cb.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
        auto* self = static_cast<TermEmulator*>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) self->cursorVisible_ = value->boolean;
        if (prop == VTERM_PROP_ALTSCREEN) self->altScreen_ = value->boolean;
        return 1;
    };
    // The bell makes no sound.
    cb.bell = [](void*) { return 1; };
    cb.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
        return pushLine(cols, cells, user);
    };
    cb.sb_popline = [](int cols, VTermScreenCell* cells, void* user) { return popLine(cols, cells, user); };
    vterm_screen_set_callbacks(engine_->screen, &cb, this);
    vterm_screen_set_damage_merge(engine_->screen, VTERM_DAMAGE_SCROLL);
    vterm_screen_enable_altscreen(engine_->screen, 1);
    vterm_screen_reset(engine_->screen, 1);
}

TermEmulator::~TermEmulator() {
    vterm_free(engine_->vt);
}

TermEmulator::Cell TermEmulator::convert(const void* raw) const {
    VTermScreenCell c = *static_cast<const VTermScreenCell*>(raw);
    Cell out;
    // The right half of a wide character: nothing of its own.
    if (c.chars[0] == std::uint32_t(-1)) {
        out.width = 0;
        return out;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i)
        out.text += char32_t(c.chars[i]);
    out.width = c.width;
    out.bold = c.attrs.bold;
    out.italic = c.attrs.italic;
    out.underline = c.attrs.underline != 0;
    out.reverse = c.attrs.reverse;
    out.defaultForeground = VTERM_COLOR_IS_DEFAULT_FG(&c.fg);
    out.defaultBackground = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
    vterm_screen_convert_color_to_rgb(engine_->screen, &c.fg);
    vterm_screen_convert_color_to_rgb(engine_->screen, &c.bg);
    out.foreground =
        (std::uint32_t(c.fg.rgb.red) << 16) | (std::uint32_t(c.fg.rgb.green) << 8) | c.fg.rgb.blue;
    out.background =
        (std::uint32_t(c.bg.rgb.red) << 16) | (std::uint32_t(c.bg.rgb.green) << 8) | c.bg.rgb.blue;
    return out;
}

int TermEmulator::pushLine(int columns, const void* cells, void* user) {
    auto* self = static_cast<TermEmulator*>(user);
    const auto* list = static_cast<const VTermScreenCell*>(cells);
    Line line;
    line.reserve(std::size_t(columns));
    for (int i = 0; i < columns; ++i)
        line.push_back(self->convert(&list[i]));
    self->scrollback_.push_back(std::move(line));
    if (self->scrollback_.size() > scrollbackLimit) self->scrollback_.pop_front();
    return 1;
}

int TermEmulator::popLine(int columns, void* cells, void* user) {
    auto* self = static_cast<TermEmulator*>(user);
    if (self->scrollback_.empty()) return 0;
    Line line = std::move(self->scrollback_.back());
    self->scrollback_.pop_back();
    auto* list = static_cast<VTermScreenCell*>(cells);
    // The engine steps along the line by each cell's width: every cell it lands on is one or two wide, and a
    // right half (width 0) stands only where a wide character given back covers it.
    bool rightHalfDue = false;
    for (int i = 0; i < columns; ++i) {
        VTermScreenCell& c = list[i];
        c = VTermScreenCell{};
        c.width = 1;
        vterm_color_indexed(&c.fg, 7);
        c.fg.type = VTermColorType(c.fg.type | VTERM_COLOR_DEFAULT_FG);
        vterm_color_indexed(&c.bg, 0);
        c.bg.type = VTermColorType(c.bg.type | VTERM_COLOR_DEFAULT_BG);
        const bool rightHalf = std::exchange(rightHalfDue, false);
        if (rightHalf) {
            c.chars[0] = std::uint32_t(-1);
            c.width = 0;
            continue;
        }
        if (std::size_t(i) >= line.size()) continue;
        const Cell& kept = line[std::size_t(i)];
        // A wide character of a wider grid that no longer fits on the line, or a right half whose character
        // is not there: left out.
        if (kept.width < 1 || kept.width > 2 || i + kept.width > columns) continue;
        rightHalfDue = kept.width == 2;
        for (std::size_t k = 0; k < kept.text.size() && k < VTERM_MAX_CHARS_PER_CELL; ++k)
            c.chars[k] = kept.text[k];
        c.width = char(kept.width);
        c.attrs.bold = kept.bold;
        c.attrs.italic = kept.italic;
        c.attrs.underline = kept.underline ? 1 : 0;
        c.attrs.reverse = kept.reverse;
        if (!kept.defaultForeground)
            vterm_color_rgb(&c.fg, std::uint8_t(kept.foreground >> 16), std::uint8_t(kept.foreground >> 8),
                            std::uint8_t(kept.foreground));
        if (!kept.defaultBackground)
            vterm_color_rgb(&c.bg, std::uint8_t(kept.background >> 16), std::uint8_t(kept.background >> 8),
                            std::uint8_t(kept.background));
    }
    return 1;
}

void TermEmulator::flush() {
    if (!pending_.empty() && onInput) onInput(std::exchange(pending_, {}));
    pending_.clear();
}

namespace {

constexpr std::uint8_t escape = 0x1B, cancel = 0x18, substitute = 0x1A, bell = 0x07;
// U+FFFD, what the engine shows for bytes that are not a character.
constexpr std::array<std::uint8_t, 3> replacement = {0xEF, 0xBF, 0xBD};

} // namespace

void TermEmulator::textByte(std::uint8_t c, Bytes& out) {
    if (c < 0x80) {
        partial_.clear();
        lastCharacter_.assign(1, c);
    } else if (c >= 0xC2 && c <= 0xF4) {
        partial_.assign(1, c);
        // Held until the next byte says whether the two are a C1 control written as a character.
        if (c == 0xC2) {
            heldLead_ = true;
            return;
        }
    } else if (c <= 0xBF && !partial_.empty()) {
        partial_.push_back(c);
        const std::size_t length = partial_[0] >= 0xF0 ? 4 : partial_[0] >= 0xE0 ? 3 : 2;
        if (partial_.size() == length) lastCharacter_ = std::exchange(partial_, {});
    } else {
        partial_.clear();
        lastCharacter_.assign(replacement.begin(), replacement.end());
    }
    out.push_back(c);
}

void TermEmulator::repeat(Bytes& out) {
    // Cancelled, then written out as the character that many times: the engine's own repeat writes a wide
    // character past the right edge (through a null cell) and loops for good on a character of no width,
    // while printed characters wrap at the edge as on any terminal. No character yet, or one half written,
    // and nothing is repeated.
    out.push_back(cancel);
    if (lastCharacter_.empty() || !partial_.empty() || heldLead_) return;
    const int times = std::clamp(firstNumber_, 1, columns_);
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), lastCharacter_.begin(), lastCharacter_.end());
}

Bytes TermEmulator::guarded(ByteView bytes) {
    // The engine keeps 16 parameters of a control sequence and writes past them when given more; such a
    // sequence is cancelled (CAN) at its 16th separator and its rest up to the final byte is dropped.
    constexpr int mostSeparators = 15;
    Bytes out;
    out.reserve(bytes.size());
    for (const std::uint8_t c : bytes) {
        if (heldLead_) {
            heldLead_ = false;
            // U+0080 to U+009F: the engine gives such a character a width of -1 and walks the cursor off the
            // left edge, where erasing the line writes outside the grid. Shown as a replacement character.
            if (c >= 0x80 && c <= 0x9F) {
                out.insert(out.end(), replacement.begin(), replacement.end());
                lastCharacter_.assign(replacement.begin(), replacement.end());
                partial_.clear();
                continue;
            }
            // Not followed by a byte that completes it: the engine would keep the lead across a control or
            // an escape sequence and make a C1 control of it with a byte that comes after them.
            if (c < 0x80 || c > 0xBF) {
                out.insert(out.end(), replacement.begin(), replacement.end());
                lastCharacter_.assign(replacement.begin(), replacement.end());
                partial_.clear();
            } else {
                out.push_back(0xC2);
            }
        }
        const bool ends = c == cancel || c == substitute || c == escape;
        switch (sequence_) {
        case SequenceState::text:
            if (c >= 0x20 && c != 0x7F) {
                textByte(c, out);
                continue;
            }
            // The engine starts a character afresh after anything else.
            partial_.clear();
            break;
        case SequenceState::escape:
            // Only a final byte ends an escape: intermediate bytes, control characters and bytes the engine
            // ignores between the escape and the bracket still make a control sequence of it.
            if (c == '[') {
                sequence_ = SequenceState::inside;
                part_ = SequencePart::leader;
                separators_ = 0;
                plainSequence_ = true;
                firstNumber_ = 0;
            } else if (c == ']' || c == 'P') {
                // Only these two start a string in the engine; after any other final byte (the application
                // and privacy message starters too) what follows is text again, C1 characters included.
                sequence_ = SequenceState::string;
            } else if (ends || (c >= 0x30 && c <= 0x7E)) {
                sequence_ = SequenceState::text;
            }
            break;
        case SequenceState::string:
            // A title or other text for the terminal itself, shown nowhere on the grid.
            if (c == bell || c == cancel || c == substitute) sequence_ = SequenceState::text;
            break;
        case SequenceState::inside:
            if (part_ == SequencePart::leader && c >= 0x3C && c <= 0x3F) {
                plainSequence_ = false;
            } else if (c >= 0x30 && c <= 0x3F && (part_ == SequencePart::intermediates || c >= 0x3C)) {
                // The engine ends a sequence at a number or separator after an intermediate byte, and at a
                // leader byte after the start, as one it does not know: what follows is text again.
                sequence_ = SequenceState::text;
            } else if (c == ';' || c == ':') {
                part_ = SequencePart::parameters;
                if (++separators_ > mostSeparators) {
                    out.push_back(cancel);
                    sequence_ = SequenceState::skipping;
                    continue;
                }
            } else if (c >= '0' && c <= '9') {
                part_ = SequencePart::parameters;
                // The first parameter: how many times a repeat repeats, or where a left margin falls.
                if (separators_ == 0) firstNumber_ = std::min(firstNumber_ * 10 + (c - '0'), 100000);
            } else if (c >= 0x40 && c <= 0x7E) {
                sequence_ = SequenceState::text;
                if (c == 'b' && plainSequence_) {
                    repeat(out);
                    continue;
                }
                // Margins whose left one is past the right edge are ignored, as a terminal does: the engine
                // takes them and puts the cursor off the grid when it goes to them.
                if (c == 's' && plainSequence_ && firstNumber_ > columns_) {
                    out.push_back(cancel);
                    continue;
                }
            } else if (ends || c >= 0x80) {
                // The engine ends a sequence at any byte above 0x7F too, taking it as the final byte.
                sequence_ = SequenceState::text;
            } else if (c >= 0x20 && c < 0x30) {
                // Intermediate bytes make it another sequence; control characters act on their own and leave
                // it as it is.
                part_ = SequencePart::intermediates;
                plainSequence_ = false;
            }
            break;
        case SequenceState::skipping:
            if (ends) {
                sequence_ = SequenceState::text;
                break;
            }
            // Control characters still act, as they would inside the sequence.
            if (c >= 0x40) sequence_ = SequenceState::text;
            if (c >= 0x20) continue;
            break;
        }
        if (c == escape) sequence_ = SequenceState::escape;
        out.push_back(c);
    }
    return out;
}

void TermEmulator::feed(ByteView bytes) {
    if (bytes.empty()) return;
    const Bytes safe = guarded(bytes);
    vterm_input_write(engine_->vt, reinterpret_cast<const char*>(safe.data()), safe.size());
    vterm_screen_flush_damage(engine_->screen);
    // Answers to the program's questions (cursor position, device attributes).
    flush();
    if (onChange) onChange();
}

void TermEmulator::resize(int rows, int columns) {
    rows = std::clamp(rows, 1, 500);
    columns = std::clamp(columns, minColumns, 500);
    if (rows == rows_ && columns == columns_) return;
    const bool narrower = columns < columns_, shorter = rows < rows_;
    rows_ = rows;
    columns_ = columns;
    vterm_set_size(engine_->vt, rows, columns);
    VTermState* state = vterm_obtain_state(engine_->vt);
    VTermPos at{};
    vterm_state_get_cursorpos(state, &at);
    // The engine keeps left and right margins set for a wider grid, and inserting, deleting, scrolling and
    // the cursor then reach past the right edge: they are reset on a narrowing, as a terminal's margins are
    // on a resize. So are top and bottom ones on a shortening: the engine keeps a top one past the new bottom
    // and scrolls a region of negative height. That moves the cursor to the top of the scrolling region (its
    // home), so it is put back.
    int home = 0;
    if (narrower || shorter) {
        const std::string margins = std::string(narrower ? "\x1b[s" : "") + (shorter ? "\x1b[r" : "");
        vterm_input_write(engine_->vt, margins.data(), margins.size());
        VTermPos reset{};
        vterm_state_get_cursorpos(state, &reset);
        home = reset.row;
    }
    // A shrink can leave a cursor restored from before it (say, on leaving the other screen) above the top
    // of the grid, where the next character would be written outside it: it is put back on the grid.
    if (narrower || shorter || at.row < 0 || at.row >= rows || at.col < 0 || at.col >= columns) {
        const int row = std::max(std::clamp(at.row, 0, rows - 1) - home, 0);
        const auto place = "\x1b[" + std::to_string(row + 1) + ";" +
                           std::to_string(std::clamp(at.col, 0, columns - 1) + 1) + "H";
        vterm_input_write(engine_->vt, place.data(), place.size());
        // These end, for the engine, any sequence the program was in the middle of, and the input filter
        // follows: left in it, the filter would pass on as part of a sequence what the engine now puts on the
        // grid, a C1 control among it that walks the cursor off the left edge. The rest of one being dropped
        // is still dropped.
        if (sequence_ != SequenceState::skipping) sequence_ = SequenceState::text;
        partial_.clear();
    }
    vterm_screen_flush_damage(engine_->screen);
    if (onChange) onChange();
}

TermEmulator::Cell TermEmulator::cell(int row, int column) const {
    if (column < 0 || column >= columns_) return {};
    if (row < 0) {
        const auto back = std::size_t(-row);
        if (back > scrollback_.size()) return {};
        const Line& line = scrollback_[scrollback_.size() - back];
        return std::size_t(column) < line.size() ? line[std::size_t(column)] : Cell{};
    }
    if (row >= rows_) return {};
    VTermScreenCell c;
    if (!vterm_screen_get_cell(engine_->screen, VTermPos{row, column}, &c)) return {};
    return convert(&c);
}

std::string TermEmulator::text(int fromRow, int fromColumn, int toRow, int toColumn) const {
    std::string out;
    for (int row = fromRow; row <= toRow; ++row) {
        const int first = row == fromRow ? std::max(0, fromColumn) : 0;
        const int last = row == toRow ? std::min(columns_, toColumn) : columns_;
        std::string line;
        for (int column = first; column < last; ++column) {
            const Cell c = cell(row, column);
            if (c.width == 0) continue;
            if (c.text.empty()) {
                line += ' ';
                continue;
            }
            for (char32_t ch : c.text)
                line += Text::utf8(ch);
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line;
        if (row != toRow) out += '\n';
    }
    return out;
}

void TermEmulator::key(Key key, Mods mods) {
    static constexpr VTermKey table[] = {
        VTERM_KEY_ENTER, VTERM_KEY_TAB,  VTERM_KEY_BACKSPACE, VTERM_KEY_ESCAPE,  VTERM_KEY_UP,
        VTERM_KEY_DOWN,  VTERM_KEY_LEFT, VTERM_KEY_RIGHT,     VTERM_KEY_INS,     VTERM_KEY_DEL,
        VTERM_KEY_HOME,  VTERM_KEY_END,  VTERM_KEY_PAGEUP,    VTERM_KEY_PAGEDOWN};
    const auto index = std::size_t(key);
    if (index < std::size(table))
        vterm_keyboard_key(engine_->vt, table[index], modifier(mods));
    else
        vterm_keyboard_key(engine_->vt, VTermKey(VTERM_KEY_FUNCTION(int(index - std::size(table)) + 1)),
                           modifier(mods));
    flush();
}

void TermEmulator::character(char32_t c, Mods mods) {
    vterm_keyboard_unichar(engine_->vt, std::uint32_t(c), modifier(mods));
    flush();
}

void TermEmulator::paste(const std::string& text) {
    vterm_keyboard_start_paste(engine_->vt);
    flush();
    if (onInput) onInput(Bytes(text.begin(), text.end()));
    vterm_keyboard_end_paste(engine_->vt);
    flush();
}

} // namespace quorvane::platform
