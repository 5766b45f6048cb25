#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::platform {

class Defaults;

// A rectangle of the shared screen in pixels, y growing downward.
struct ScreenArea {
    double x = 0, y = 0, width = 0, height = 0;
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    bool contains(double px, double py) const {
        return !isEmpty() && px >= x && px < x + width && py >= y && py < y + height;
    }
    bool operator==(const ScreenArea&) const = default;
};

// Buttons as the display server numbers them.
namespace PointerButtons {
inline constexpr int left = 1, middle = 2, right = 3, wheelUp = 4, wheelDown = 5, wheelLeft = 6,
                     wheelRight = 7, back = 8, forward = 9;
}

// Posts pointer and key events on the served display as if they came from its own devices. Calls are
// serialised inside; a lost display turns every call into nothing.
class InputPoster {
public:
    virtual ~InputPoster() = default;
    // Where the pointer is now, or none when it cannot be read.
    virtual std::optional<std::pair<double, double>> pointer() = 0;
    // The whole screen.
    virtual ScreenArea screen() = 0;
    // Where one display (an output by its identifier) stands on the screen now, read from the server at the
    // call, so that a display resized a moment ago maps by its new size; none when it is not shown or cannot
    // be read.
    virtual std::optional<ScreenArea> display(std::uint32_t id) {
        (void)id;
        return std::nullopt;
    }
    virtual void moveTo(int x, int y) = 0;
    // A move by whole pixels from wherever the pointer is (for apps that hold the pointer).
    virtual void moveBy(int dx, int dy) = 0;
    virtual void button(int button, bool down) = 0;
    virtual void key(std::uint8_t keycode, bool down) = 0;
    // Whether a key may be posted by the symbol it types (the display finds the key for it), whatever the
    // keyboard layout; then symbol() posts it.
    virtual bool postsSymbols() const { return false; }
    virtual void symbol(std::uint32_t keysym, bool down) {
        (void)keysym;
        (void)down;
    }
    // Sends what was posted; posting calls only queue.
    virtual void flush() = 0;
    // Whether scrolling may be posted in pixels (scrollBy), not only as wheel clicks.
    virtual bool scrollsInPixels() const { return false; }
    // Scrolls by pixels, positive down and to the right; `ended` closes the gesture.
    virtual void scrollBy(double dx, double dy, bool ended) {
        (void)dx;
        (void)dy;
        (void)ended;
    }
};

// What the current keyboard layout needs to type one symbol: a key, with Shift and/or the third-level
// shift (AltGr) held.
struct KeyStroke {
    std::uint8_t keycode = 0;
    bool shift = false;
    bool level3 = false;
    bool operator==(const KeyStroke&) const = default;
};

// The current keyboard layout of the display, kept up to date with layout changes.
class KeyboardMap {
public:
    virtual ~KeyboardMap() = default;
    // The cheapest way to type a keysym on the current layout (plain before Shift before AltGr).
    virtual std::optional<KeyStroke> stroke(std::uint32_t keysym) = 0;
    // Whether the layout has a key for `keysym` at all (some a key code of X cannot name).
    virtual bool types(std::uint32_t keysym) { return stroke(keysym).has_value(); }
    // A key the layout leaves empty, remapped to type `keysym` until restoreSpares(); none when every spare
    // is in use.
    virtual std::optional<std::uint8_t> borrowSpare(std::uint32_t keysym) = 0;
    // Empties every borrowed key again.
    virtual void restoreSpares() = 0;
    virtual bool hasBorrowedSpares() const = 0;
};

// Whether the pointer's cursor shows (an app that holds the pointer usually hides it).
class CursorVisibility {
public:
    virtual ~CursorVisibility() = default;
    // None when it cannot be told.
    virtual std::optional<bool> cursorVisible() = 0;
};

// All three over one connection to an X display.
class XInput : public InputPoster, public KeyboardMap, public CursorVisibility {
public:
    // For a connection that posts keys, whose held keys the caller repeats itself: switches the server's own
    // repeat off for the keys it posts until the last such connection ends, which puts the display's setting
    // back as it found it. Answers the display's key repeat as its keyboard controls set it before that
    // (`xset r rate`): the delay before the first repeat and the interval between repeats, in seconds; both
    // zero when repeat is switched off; none when it cannot be read.
    virtual std::optional<std::pair<double, double>> takeOverRepeat() = 0;
    // While this connection holds the repeat: whether the server goes on repeating held keys all the same,
    // its keyboards taking no change of their controls (Xvfb).
    virtual bool repeatsByItself() = 0;
    // Ends this connection's hold on the server's repeat before the connection itself ends (which would do
    // it too): a session gives the display's setting back as it ends, so that what the user sets once it
    // has ended stays as set.
    virtual void giveBackRepeat() = 0;
    // Connects to `display` (empty: $DISPLAY); null, with one log line, when there is no display or it
    // lacks the XTEST or XKB extension.
    static std::shared_ptr<XInput> connect(const std::string& display = {});

    // Where the repeat a display had is recorded while it is switched off for posted keys, so that a run
    // that ended without putting it back (a crash) leaves the next one what to put back. Set once at start.
    static void recordRepeatIn(std::shared_ptr<Defaults> record);
    // Puts back on `display` (empty: $DISPLAY) the repeat an earlier run recorded and did not put back, with
    // one log line; true when there was one. For the copy that serves, at its start.
    static bool putBackLeftRepeat(const std::string& display = {});
};

} // namespace quorvane::platform
