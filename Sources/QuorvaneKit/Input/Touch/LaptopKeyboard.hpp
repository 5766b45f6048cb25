#pragma once

// An on-screen keyboard a touch client draws like the keyboard of a notebook, in four looks (eras): the six
// rows of keys with their widths, legends, symbols and spoken names; their frames for a given width; what
// each key sends, with or without Fn; and the fingers holding modifier keys and the Fn latch. Key codes are
// the host's virtual key codes.

#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane {

namespace LaptopKeyboard {

enum class Era { clamshell, polycarbonate, chiclet, modern };
inline constexpr std::array<Era, 4> allEras{Era::clamshell, Era::polycarbonate, Era::chiclet, Era::modern};
// The era's name ("clamshell", ...), and the era of a name; none for any other name.
std::string_view rawValue(Era era);
std::optional<Era> eraNamed(std::string_view rawValue);
// The keyboard era drawn with a look ("snow", "modern", ...); unknown looks get chiclet keys.
Era eraForLook(std::string_view look);

// What a key does.
struct Kind {
    enum class Case { modifier, key, capsLock, fn, lock };
    Case what = Case::key;
    InputEvent::KeyModifiers modifiers; // for `modifier` only

    static Kind modifier(InputEvent::KeyModifiers m) { return {Case::modifier, m}; }
    static Kind key() { return {Case::key, {}}; }
    static Kind capsLock() { return {Case::capsLock, {}}; }
    static Kind fn() { return {Case::fn, {}}; }
    static Kind lock() { return {Case::lock, {}}; }
    bool operator==(const Kind&) const = default;
};

// Which part of its slot a key fills, and where its legend sits.
enum class Place { full, top, bottom };
enum class Align { centre, left, right };

struct Key {
    std::string id;                    // unique, lower case ("left-shift")
    std::optional<std::uint16_t> code; // none for the lock key
    Kind kind;
    std::string legend;
    std::optional<std::string> small;  // the shifted character, or a symbol
    std::optional<std::string> symbol; // the name of a pictogram to draw
    Align align = Align::centre;
    Place place = Place::full;
    bool character = false;            // the key types a character
    std::string spoken;                // read out by a screen reader

    bool repeats() const { return kind.what == Kind::Case::key; }
    bool operator==(const Key&) const = default;
};

// One column of a row, `width` key units wide; two keys are stacked halves.
struct Slot {
    double width = 1;
    std::vector<Key> keys;
    bool operator==(const Slot&) const = default;
};

struct Row {
    double height = 1; // a fraction of the row height
    std::vector<Slot> slots;
    double units() const;
    bool operator==(const Row&) const = default;
};

// A key placed on the keyboard, origin at the top left.
struct Frame {
    Key key;
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
};

// What a key press sends: a key code, or a media key.
struct Press {
    struct KeyCode {
        std::uint16_t code = 0;
        bool operator==(const KeyCode&) const = default;
    };
    struct Media {
        InputEvent::MediaKey key = InputEvent::MediaKey::playPause;
        bool operator==(const Media&) const = default;
    };
    std::variant<KeyCode, Media> kind;

    static Press key(std::uint16_t code) { return {KeyCode{code}}; }
    static Press media(InputEvent::MediaKey key) { return {Media{key}}; }
    bool operator==(const Press&) const = default;
};

// The keys fingers hold down now, so that a modifier held through a chord is not also a tap on release.
struct Fingers {
    struct Held {
        Kind kind;
        bool chorded = false;
        bool operator==(const Held&) const = default;
    };
    std::map<int, Held> holding;

    void down(Kind kind, int touch) { holding[touch] = {kind, false}; }
    // The kind of a key held and let go without a key pressed meanwhile; none when cancelled.
    std::optional<Kind> up(int touch, bool cancelled);
    // A key was pressed while the held keys were down.
    void keyPressed();
    void clear() { holding.clear(); }
    InputEvent::KeyModifiers held() const;
    bool fnHeld() const;
    bool isEmpty() const { return holding.empty(); }
    bool operator==(const Fingers&) const = default;
};

// Fn tapped: on for one key, tapped again: on until a third tap.
struct FnLatch {
    bool latched = false;
    bool locked = false;

    bool on() const { return latched || locked; }
    void tap();
    void used() { latched = false; }
    void clear() { latched = locked = false; }
    bool operator==(const FnLatch&) const = default;
};

inline constexpr double minimumWidth = 560; // the narrowest keyboard drawn
inline constexpr double rowUnits = 14.5;    // key units in every row
inline constexpr double halfRow = 0.6;      // height of a short function row
inline constexpr double stackGap = 2;       // points between two stacked half keys
inline constexpr double lockHold = 0.3;     // seconds the lock key is held to act
// F1 to F12.
inline constexpr std::array<std::uint16_t, 12> functionCodes{122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};

// The six rows, top to bottom: function, number, tab, caps, shift and bottom row.
const std::vector<Row>& rows(Era era);
// All keys, row by row, slot by slot.
std::vector<Key> keys(Era era);
double height(Era era, double rowHeight, double gap);
std::vector<Frame> layout(Era era, double width, double rowHeight, double gap);
// What the key sends; none for keys that send no key press of their own (modifiers, caps lock, fn, lock).
std::optional<Press> press(const Key& key, bool fn);
// What a key code sends while Fn is down.
Press withFn(std::uint16_t code);

} // namespace LaptopKeyboard

} // namespace quorvane
