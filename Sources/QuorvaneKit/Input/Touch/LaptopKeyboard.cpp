/*
 * Builds the rows of keys for the four eras, works out where the keys lie for a given size, and
 * turns touches on them into presses. rows() holds the built tables, and keys(), height() and
 * layout() read them without changing them. A key taken from there goes to press(), which passes
 * its code through withFn() when Fn is on. Fingers and FnLatch are plain values kept by their
 * owner. Fingers::keyPressed() has to come while the modifiers are still held, since up() decides
 * from its mark whether a release counts as a tap.
 */
#include "QuorvaneKit/Input/Touch/LaptopKeyboard.hpp"

#include "Platform/Text.hpp"

#include <initializer_list>
#include <numeric>
#include <tuple>
#include <utility>

namespace quorvane {

namespace LaptopKeyboard {

namespace {

using M = InputEvent::KeyModifiers;

// Indexed by the value of Era and matched by position with allEras, so the three orders must
// change together.
constexpr std::array<std::string_view, 4> eraNames{"clamshell", "polycarbonate", "chiclet", "modern"};

// Characters a screen reader does not read well by themselves.
const std::map<std::string, std::string>& spokenNames() {
    static const std::map<std::string, std::string> names = {
        {"`", "Grave accent"}, {"-", "Hyphen"},    {"=", "Equals"}, {"[", "Left bracket"},
        {"]", "Right bracket"}, {"\\", "Backslash"}, {";", "Semicolon"}, {"'", "Apostrophe"},
        {",", "Comma"},        {".", "Period"},    {"/", "Slash"},
    };
    return names;
}

// Lets a row give a legend or symbol to some eras only; the others get an empty optional.
std::optional<std::string> when(bool yes, std::string text) {
    if (!yes) return std::nullopt;
    return text;
}

// A plain key (not a character key) with the given fields; the rest as most keys have them.
Key plain(std::string id, std::optional<std::uint16_t> code, std::string legend, Align align, std::string spoken,
          std::optional<std::string> small = std::nullopt, Kind kind = Kind::key()) {
    Key k;
    k.id = std::move(id);
    k.code = code;
    k.kind = kind;
    k.legend = std::move(legend);
    k.small = std::move(small);
    k.align = align;
    k.spoken = std::move(spoken);
    return k;
}

Slot slot(double width, Key key) { return {width, {std::move(key)}}; }

// Letter keys, one per letter paired with a code in order.
void addLetters(std::vector<Slot>& slots, std::string_view letters, std::initializer_list<std::uint16_t> codes) {
    // Letters and codes pair up by position, and the loop ends with the shorter list, so a letter
    // without a code is dropped silently. Codes do not simply rise along a row: t is 17 and y is
    // 16.
    auto code = codes.begin();
    for (std::size_t i = 0; i < letters.size() && code != codes.end(); ++i, ++code) {
        const std::string letter(1, letters[i]);
        // The id stays lower case, while the legend and the spoken name are upper case.
        Key k = plain(letter, *code, platform::Text::uppercased(letter), Align::centre,
                      platform::Text::uppercased(letter));
        k.character = true;
        slots.push_back(slot(1, std::move(k)));
    }
}

// A key typing `character`, and `shifted` with shift.
void addCharacter(std::vector<Slot>& slots, std::string character, std::string shifted, std::uint16_t code) {
    const auto named = spokenNames().find(character);
    // Digits have no entry in the table and are spoken as they stand.
    const std::string spoken = named != spokenNames().end() ? named->second : character;
    // Both characters share one code. The shifted one is kept just as the small legend, so shift
    // itself has to reach the host as a modifier.
    Key k = plain(character, code, character, Align::centre, spoken, std::move(shifted));
    k.character = true;
    slots.push_back(slot(1, std::move(k)));
}

Row functionRow(Era era) {
    const bool modern = era == Era::modern;
    const bool flat = era == Era::chiclet || modern;
    // Only the modern era has a function row of full height; at a row height of 40 the others get
    // 0.6 of it, 24 points.
    Row row{modern ? 1.0 : halfRow, {}};
    row.slots.push_back(slot(1.5, plain("esc", 53, "esc", Align::left, "Escape")));
    static const std::array<std::pair<const char*, const char*>, 12> media = {{
        {"sun.min", "brightness down"},
        {"sun.max", "brightness up"},
        {"rectangle.3.group", "Mission Control"},
        {"square.grid.3x3", "Launchpad"},
        {"light.min", "keyboard light down"},
        {"light.max", "keyboard light up"},
        {"backward.fill", "previous"},
        {"playpause.fill", "play or pause"},
        {"forward.fill", "next"},
        {"speaker.slash.fill", "mute"},
        {"speaker.wave.1.fill", "volume down"},
        {"speaker.wave.3.fill", "volume up"},
    }};
    static const std::array<const char*, 4> oldSymbols = {"sun.min", "sun.max", "speaker.wave.1",
                                                         "speaker.wave.3"};
    for (std::size_t i = 0; i < functionCodes.size(); ++i) {
        const std::string name = "F" + std::to_string(i + 1);
        Key k;
        if (flat) {
            // Flat keys show a pictogram, so the F name moves to the small legend and the spoken
            // name carries both, as in "F1, brightness down".
            k = plain("f" + std::to_string(i + 1), functionCodes[i], "", Align::centre,
                      name + ", " + media[i].second, name);
            k.symbol = media[i].first;
        } else {
            k = plain("f" + std::to_string(i + 1), functionCodes[i], name, Align::centre, name);
            // Only F1 to F4 have an old symbol; the bound keeps the later keys from reading past
            // the array.
            if (era == Era::polycarbonate && i < oldSymbols.size()) k.symbol = oldSymbols[i];
        }
        // Without a power key the twelve keys share its unit: 12 times 13/12 is 13, the same as
        // twelve single units and the power key. With esc at 1.5 both rows come to 14.5 units.
        row.slots.push_back(slot(flat ? 1.0 : 13.0 / 12.0, std::move(k)));
    }
    // This key has no code and is of the lock kind, so press() returns none for it.
    if (flat) row.slots.push_back(slot(1.0, plain("power", std::nullopt, "", Align::centre, "Lock", {}, Kind::lock())));
    return row;
}

Row numberRow(Era era) {
    Row row{1.0, {}};
    static const std::array<std::tuple<const char*, const char*, std::uint16_t>, 13> keys = {{
        {"`", "~", 50},
        {"1", "!", 18},
        {"2", "@", 19},
        {"3", "#", 20},
        {"4", "$", 21},
        {"5", "%", 23},
        {"6", "^", 22},
        {"7", "&", 26},
        {"8", "*", 28},
        {"9", "(", 25},
        {"0", ")", 29},
        {"-", "_", 27},
        {"=", "+", 24},
    }};
    for (const auto& [c, s, code] : keys)
        addCharacter(row.slots, c, s, code);
    // Thirteen single units and this 1.5 make the 14.5 units that the other rows also add up to.
    row.slots.push_back(
        slot(1.5, plain("delete", 51, "delete", Align::right, "Delete", when(era == Era::modern, "\u232B"))));
    return row;
}

Row tabRow(Era era) {
    Row row{1.0, {}};
    row.slots.push_back(slot(1.5, plain("tab", 48, "tab", Align::left, "Tab", when(era == Era::modern, "\u21E5"))));
    addLetters(row.slots, "qwertyuiop", {12, 13, 14, 15, 17, 16, 32, 34, 31, 35});
    addCharacter(row.slots, "[", "{", 33);
    addCharacter(row.slots, "]", "}", 30);
    addCharacter(row.slots, "\\", "|", 42);
    return row;
}

Row capsRow(Era era) {
    const bool modern = era == Era::modern;
    Row row{1.0, {}};
    // Caps lock carries a code, but its own kind makes press() return none, so whoever handles the
    // touch must deal with it separately.
    row.slots.push_back(slot(1.75, plain("caps-lock", 57, "caps lock", Align::left, "Caps Lock",
                                         when(modern, "\u21EA"), Kind::capsLock())));
    addLetters(row.slots, "asdfghjkl", {0, 1, 2, 3, 5, 4, 38, 40, 37});
    addCharacter(row.slots, ";", ":", 41);
    addCharacter(row.slots, "'", "\"", 39);
    // The second character after the arrow is a variation selector that asks for the plain text
    // form instead of an emoji.
    row.slots.push_back(
        slot(1.75, plain("return", 36, "return", Align::right, "Return", when(modern, "\u21A9\uFE0E"))));
    return row;
}

Row shiftRow(Era era) {
    // Both shift keys set the same modifier bit and differ in id, code and alignment.
    const auto shiftKey = [&](std::string id, std::uint16_t code, Align align) {
        return slot(2.25, plain(std::move(id), code, "shift", align, "Shift", when(era == Era::modern, "\u21E7"),
                                Kind::modifier(M::shift)));
    };
    Row row{1.0, {}};
    row.slots.push_back(shiftKey("left-shift", 56, Align::left));
    addLetters(row.slots, "zxcvbnm", {6, 7, 8, 9, 11, 45, 46});
    addCharacter(row.slots, ",", "<", 43);
    addCharacter(row.slots, ".", ">", 47);
    addCharacter(row.slots, "/", "?", 44);
    row.slots.push_back(shiftKey("right-shift", 60, Align::right));
    return row;
}

Row bottomRow(Era era) {
    const bool modern = era == Era::modern;
    const bool flat = era == Era::chiclet || modern;
    Row row{1.0, {}};
    Key fn = plain("fn", 63, "fn", Align::left, "Function", {}, Kind::fn());
    fn.symbol = when(modern, "globe");
    row.slots.push_back(slot(1.0, fn));
    row.slots.push_back(slot(1.0, plain("left-control", 59, "control", Align::left, "Control",
                                        when(modern, "\u2303"), Kind::modifier(M::control))));
    row.slots.push_back(slot(1.0, plain("left-option", 58, "option", Align::left, "Option", when(modern, "\u2325"),
                                        Kind::modifier(M::option))));
    // Older eras show the glyph alone in the centre; flat ones show the word, with the glyph as
    // the small legend.
    const auto command = [&](std::string id, std::uint16_t code, Align flatAlign) {
        return slot(1.25, plain(std::move(id), code, flat ? "command" : "\u2318", flat ? flatAlign : Align::centre,
                                "Command", when(flat, "\u2318"), Kind::modifier(M::command)));
    };
    row.slots.push_back(command("left-command", 55, Align::left));
    Key space = plain("space", 49, "", Align::centre, "Space");
    // plain() leaves this false, and the space bar is the one character key not made by
    // addLetters() or addCharacter().
    space.character = true;
    row.slots.push_back(slot(5.0, space));
    row.slots.push_back(command("right-command", 54, Align::right));
    // Either key takes one unit, so the row stays at 14.5 units whichever the era has.
    if (flat)
        row.slots.push_back(slot(1.0, plain("right-option", 61, "option", Align::right, "Option",
                                            when(modern, "\u2325"), Kind::modifier(M::option))));
    else
        row.slots.push_back(slot(1.0, plain("enter", 76, "enter", Align::right, "Enter")));
    Key left = plain("left", 123, "\u25C0", Align::centre, "Left arrow");
    Key right = plain("right", 124, "\u25B6", Align::centre, "Right arrow");
    // On flat keyboards the side arrows are half keys level with the down arrow; on older ones
    // they fill their slots.
    left.place = right.place = flat ? Place::bottom : Place::full;
    Key up = plain("up", 126, "\u25B2", Align::centre, "Up arrow");
    up.place = Place::top;
    Key down = plain("down", 125, "\u25BC", Align::centre, "Down arrow");
    down.place = Place::bottom;
    row.slots.push_back(slot(1.0, left));
    // Two keys in one slot get the same x and width from layout(), so their places must differ or
    // they would overlap.
    row.slots.push_back({1.0, {up, down}});
    row.slots.push_back(slot(1.0, right));
    return row;
}

std::vector<Row> build(Era era) {
    return {functionRow(era), numberRow(era), tabRow(era), capsRow(era), shiftRow(era), bottomRow(era)};
}

} // namespace

std::string_view rawValue(Era era) { return eraNames[static_cast<std::size_t>(era)]; }

std::optional<Era> eraNamed(std::string_view rawValue) {
    for (std::size_t i = 0; i < eraNames.size(); ++i)
        if (eraNames[i] == rawValue) return allEras[i];
    return std::nullopt;
}

Era eraForLook(std::string_view look) {
    if (look == "clamshell") return Era::clamshell;
    if (look == "titanium" || look == "snow" || look == "onyx") return Era::polycarbonate;
    if (look == "modern") return Era::modern;
    return Era::chiclet;
}

double Row::units() const {
    return std::accumulate(slots.begin(), slots.end(), 0.0, [](double sum, const Slot& s) { return sum + s.width; });
}

const std::vector<Row>& rows(Era era) {
    // The first call builds all four eras, in the order of Era because the value is used as the
    // index. The returned reference stays valid for the rest of the program.
    static const std::array<std::vector<Row>, 4> all = {build(Era::clamshell), build(Era::polycarbonate),
                                                        build(Era::chiclet), build(Era::modern)};
    return all[static_cast<std::size_t>(era)];
}

std::vector<Key> keys(Era era) {
    std::vector<Key> out;
    for (const auto& row : rows(era))
        for (const auto& s : row.slots)
            out.insert(out.end(), s.keys.begin(), s.keys.end());
    return out;
}

double height(Era era, double rowHeight, double gap) {
    const auto& all = rows(era);
    double sum = 0;
    for (const auto& row : all)
        sum += row.height;
    // Gaps lie between rows only. With a row height of 40 and a gap of 6, modern gives 240 + 30 =
    // 270, and the other eras 5.6 * 40 + 30 = 254.
    return rowHeight * sum + gap * (static_cast<double>(all.size()) - 1);
}

std::vector<Frame> layout(Era era, double width, double rowHeight, double gap) {
    std::vector<Frame> frames;
    double y = 0;
    for (const auto& row : rows(era)) {
        const double h = rowHeight * row.height;
        const double n = static_cast<double>(row.slots.size());
        const double total = row.units();
        // A row 40 high gives halves of 19, with the stack gap of 2 between them.
        const double half = (h - stackGap) * 0.5;
        double x = 0;
        for (const auto& s : row.slots) {
            // Gaps come off before the width is shared out, so each row ends at the full width but
            // its unit depends on its slot count. At width 632 and gap 4, the number row's 14
            // slots give (632 - 52) / 14.5 = 40 per unit, while the bottom row's 10 slots give
            // about 41.1.
            const double w = (width - gap * (n - 1)) / total * s.width;
            for (const auto& key : s.keys) {
                switch (key.place) {
                case Place::full: frames.push_back({key, x, y, w, h}); break;
                case Place::top: frames.push_back({key, x, y, w, half}); break;
                case Place::bottom: frames.push_back({key, x, y + h - half, w, half}); break;
                }
            }
            x += w + gap;
        }
        y += h + gap;
    }
    return frames;
}

std::optional<Press> press(const Key& key, bool fn) {
    // The kind is tested as well as the code, because modifiers, fn and caps lock have codes too.
    if (key.kind.what != Kind::Case::key || !key.code) return std::nullopt;
    return fn ? withFn(*key.code) : Press::key(*key.code);
}

Press withFn(std::uint16_t code) {
    using Media = InputEvent::MediaKey;
    // Codes without a case pass through unchanged, so a letter sends the same code with Fn as
    // without it.
    switch (code) {
    case 36: return Press::key(76);
    case 51: return Press::key(117);
    case 123: return Press::key(115);
    case 124: return Press::key(119);
    case 125: return Press::key(121);
    case 126: return Press::key(116);
    // These six are F7 to F12 in functionCodes, and their media keys follow the order of the media
    // table in functionRow().
    case 98: return Press::media(Media::previous);
    case 100: return Press::media(Media::playPause);
    case 101: return Press::media(Media::next);
    case 109: return Press::media(Media::mute);
    case 103: return Press::media(Media::volumeDown);
    case 111: return Press::media(Media::volumeUp);
    default: return Press::key(code);
    }
}

std::optional<Kind> Fingers::up(int touch, bool cancelled) {
    const auto it = holding.find(touch);
    if (it == holding.end()) return std::nullopt;
    // Copied first, because erasing the entry ends the life of what the iterator points to.
    const Held held = it->second;
    holding.erase(it);
    // The touch is forgotten even when cancelled or chorded, so a second up() for it returns none.
    if (held.chorded || cancelled) return std::nullopt;
    return held.kind;
}

void Fingers::keyPressed() {
    // Marks only the fingers down at this moment; one that lands later starts unmarked and can
    // still count as a tap.
    for (auto& [touch, held] : holding)
        held.chorded = true;
}

InputEvent::KeyModifiers Fingers::held() const {
    // The union of the held modifiers, so two shift keys count once and letting go of one keeps
    // shift on.
    M out;
    for (const auto& [touch, h] : holding)
        if (h.kind.what == Kind::Case::modifier) out.insert(h.kind.modifiers);
    return out;
}

bool Fingers::fnHeld() const {
    for (const auto& [touch, h] : holding)
        if (h.kind.what == Kind::Case::fn) return true;
    return false;
}

void FnLatch::tap() {
    // The cycle is off, latched, locked, off. If used() ends the latch between two taps, the
    // second tap latches again and does not lock.
    if (locked) {
        clear();
    } else if (latched) {
        // Cleared on locking so that one flag at most is set; used() touches only the latch, so a
        // lock outlasts key presses.
        latched = false;
        locked = true;
    } else {
        latched = true;
    }
}

} // namespace LaptopKeyboard

} // namespace quorvane
