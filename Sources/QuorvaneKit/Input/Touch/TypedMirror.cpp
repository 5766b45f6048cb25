/*
 * Keeps a copy of a text field and works out the backspaces and text that bring the host in line
 * with it. Edits go through `change`, which updates the UTF-16 units, the decoded text, the mark
 * and the caret together; `sync` then compares the committed text with what was last recorded as
 * typed. `sync` records the new text at once, so the keys it returns must be sent, in order, or
 * later differences start from the wrong text.
 */
#include "QuorvaneKit/Input/Touch/TypedMirror.hpp"

#include "Platform/Text.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace quorvane {

namespace {

namespace Text = platform::Text;

// U+FFFD takes one UTF-16 unit, just like the lone surrogate it stands in for, so decoding does
// not shift any offset.
constexpr char32_t replacement = 0xFFFD;

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool isSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

std::u16string utf16(const std::string& text) {
    std::u16string out;
    for (char32_t c : Text::scalars(text)) {
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper bits 0x3D give 0xD83D and the lower ten bits 0x200
            // give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// The scalar that starts at `i` and the units it takes; a lone surrogate reads as U+FFFD.
std::optional<std::pair<char32_t, std::size_t>> scalarAt(const std::u16string& units, std::size_t i) {
    if (i >= units.size()) return std::nullopt;
    const char16_t u = units[i];
    if (isHigh(u) && i + 1 < units.size() && isLow(units[i + 1]))
        return std::pair{0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00),
                         std::size_t{2}};
    return std::pair{isSurrogate(u) ? replacement : char32_t(u), std::size_t{1}};
}

// The scalar that ends at `i` (just before it) and the units it takes.
std::optional<std::pair<char32_t, std::size_t>> scalarEnding(const std::u16string& units, std::size_t i) {
    if (i == 0 || i > units.size()) return std::nullopt;
    // Steps back over a whole pair, so that walking backwards does not stop between its halves.
    if (i >= 2 && isLow(units[i - 1]) && isHigh(units[i - 2])) return scalarAt(units, i - 2);
    return scalarAt(units, i - 1);
}

// The units decoded, a lone surrogate as U+FFFD.
std::string decoded(const std::u16string& units) {
    std::vector<char32_t> scalars;
    for (std::size_t i = 0; i < units.size();) {
        const auto [c, n] = *scalarAt(units, i);
        scalars.push_back(c);
        i += n;
    }
    return Text::fromScalars(scalars);
}

std::size_t utf16Length(std::string_view text) {
    std::size_t n = 0;
    for (char32_t c : Text::scalars(text))
        n += c >= 0x10000 ? 2 : 1;
    return n;
}

bool sameCharacter(std::string_view a, std::string_view b) {
    // The byte comparison settles the usual case cheaply. Normalizing lets two encodings of the
    // same accented letter match, so they cause no retyping.
    return a == b || Text::normalized(a) == Text::normalized(b);
}

bool isApostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// The range limited to text of `n` units, as the offsets it runs from and up to.
std::pair<std::size_t, std::size_t> clamped(TypedMirror::Range range, std::size_t n) {
    const std::size_t lo = std::min(range.location, n);
    // The sum is tested by subtraction because adding could wrap round. With 5 units, location 3
    // and length 10 give 3 to 5, and location 9 gives the empty range 5 to 5.
    const std::size_t end = range.length > std::numeric_limits<std::size_t>::max() - range.location
                                ? std::numeric_limits<std::size_t>::max()
                                : range.location + range.length;
    return {lo, std::clamp(end, lo, n)};
}

} // namespace

void TypedMirror::change(Range range, const std::string& text, bool marking) {
    const auto [lo, hi] = clamped(range, units_.size());
    const std::u16string inserted = utf16(text);
    units_.replace(lo, hi - lo, inserted);
    doc_ = decoded(units_);
    const std::size_t c = inserted.size();
    // Marking with empty text leaves no mark, so a mark set here is never empty.
    if (marking && c > 0)
        marked_ = Range{lo, c};
    else
        marked_.reset();
    selection = {lo + c, 0};
}

TypedMirror::Keys TypedMirror::replace(Range range, const std::string& text, bool marking) {
    change(range, text, marking);
    return sync();
}

TypedMirror::Keys TypedMirror::insert(const std::string& text, bool marking) {
    // The range is passed by value, so `change` can reset the mark and move the selection while
    // using it.
    change(marked_ ? *marked_ : selection, text, marking);
    return sync();
}

TypedMirror::Keys TypedMirror::unmark() {
    // The text stays in place; without its mark, `sync` counts it as committed and types it.
    marked_.reset();
    return sync();
}

TypedMirror::Keys TypedMirror::sync() {
    std::string committed = doc_;
    // Marked text is cut out of a copy, so the mirror still shows it while the host does not get
    // it. Marking over text already typed therefore sends backspaces for that text.
    if (marked_) {
        const auto [lo, hi] = clamped(*marked_, units_.size());
        std::u16string rest = units_;
        rest.erase(lo, hi - lo);
        committed = decoded(rest);
    }
    const auto typed = Text::characters(onMac_);
    const auto wanted = Text::characters(committed);
    std::size_t p = 0;
    // Only the common beginning is kept, since backspaces remove from the end. Going from "helo"
    // to "hello" keeps "hel", then sends one backspace and "lo".
    while (p < typed.size() && p < wanted.size() && sameCharacter(typed[p], wanted[p]))
        ++p;
    Keys keys;
    keys.backspaces = static_cast<int>(typed.size() - p);
    for (std::size_t i = p; i < wanted.size(); ++i)
        keys.text += wanted[i];
    onMac_ = std::move(committed);
    return keys;
}

std::optional<TypedMirror::Keys> TypedMirror::deleteBackward() {
    if (selection.length > 0) {
        deleteRange(selection);
        return sync();
    }
    const std::size_t caret = selection.location;
    if (caret == 0 || caret > units_.size()) return std::nullopt;
    // The user-perceived character that holds the unit before the caret. `doc_` has one scalar per
    // unit or pair of `units_`, so offsets counted over it are offsets into `units_`.
    std::size_t start = 0;
    for (std::string_view character : Text::characters(doc_)) {
        const std::size_t end = start + utf16Length(character);
        // For "a" followed by a two-unit emoji and the caret at 3, unit 2 lies in the character
        // from 1 to 3, so both units go. A caret inside a character also removes the whole of it.
        if (caret - 1 < end) {
            deleteRange({start, end - start});
            return sync();
        }
        start = end;
    }
    deleteRange({caret - 1, 1});
    return sync();
}

void TypedMirror::deleteRange(Range range) {
    const auto bounds = clamped(range, units_.size());
    const std::size_t lo = bounds.first, hi = bounds.second;
    const std::size_t d = hi - lo;
    std::optional<Range> keptMark;
    if (marked_) {
        // Maps an old offset to its place after the deletion: those up to `lo` stay, those from
        // `hi` on move back by `d`, and those between fall to `lo`. A mark from 2 to 5 with 3 to 4
        // deleted becomes 2 to 4.
        auto moved = [&](std::size_t e) { return e <= lo ? e : e >= hi ? e - d : lo; };
        const std::size_t from = moved(marked_->location);
        const std::size_t to = moved(marked_->location + marked_->length);
        if (from < to) keptMark = Range{from, to - from};
    }
    change({lo, d}, "", false);
    // Set after `change`, which clears the mark; otherwise `sync` would type text still being
    // composed.
    marked_ = keptMark;
}

std::optional<TypedMirror::Word> TypedMirror::wordBeforeCaret() const {
    const std::size_t caret = selection.location;
    if (marked_ || selection.length != 0 || caret == 0 || caret > units_.size()) return std::nullopt;
    if (const auto next = scalarAt(units_, caret); next && Text::isLetterOrMark(next->first))
        return std::nullopt;
    std::size_t start = caret;
    std::size_t i = caret;
    while (const auto before = scalarEnding(units_, i)) {
        if (Text::isLetterOrMark(before->first)) {
            i -= before->second;
            // `start` moves only on letters and marks, so a leading apostrophe stays out: "'tis"
            // gives "tis", while "don't" comes back whole.
            start = i;
            continue;
        }
        if (!isApostrophe(before->first)) break;
        // A run of apostrophes belongs to the word only with a letter or mark right before it.
        std::size_t j = i;
        while (const auto a = scalarEnding(units_, j)) {
            if (!isApostrophe(a->first)) break;
            j -= a->second;
        }
        const auto beforeRun = scalarEnding(units_, j);
        if (!beforeRun || !Text::isLetterOrMark(beforeRun->first)) break;
        i = j;
    }
    if (start == caret) return std::nullopt;
    // The loop steps over apostrophes right at the caret too, so "dogs'" gets this far and is
    // turned down here.
    const auto last = scalarEnding(units_, caret);
    if (!last || !Text::isLetterOrMark(last->first)) return std::nullopt;
    return Word{{start, caret - start}, decoded(units_.substr(start, caret - start))};
}

} // namespace quorvane
