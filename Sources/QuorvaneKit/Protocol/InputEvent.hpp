#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Base/OptionSet.hpp"
#include "QuorvaneKit/Protocol/GamepadState.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane {

// One unit of remote input from the client to the host: the payload of the `input` control message, in a
// compact big-endian binary form (a tag byte, then the fields).
class InputEvent {
public:
    // Held modifier keys as the wire carries them. These bits are not the event-flag masks of posted
    // events nor the local-input gate's bits: map member by member, never by raw value.
    struct KeyModifiers : OptionSet<KeyModifiers, std::uint8_t> {
        using OptionSet::OptionSet;
        static const KeyModifiers command, option, control, shift, repeats;
    };

    enum class ScrollPhase : std::uint8_t {
        began = 1,
        changed = 2,
        ended = 3,
        momentum = 4,
        momentumEnded = 5,
        wheel = 6
    };
    // There is no raw value 3.
    enum class GesturePhase : std::uint8_t { began = 1, changed = 2, ended = 4 };
    enum class MediaKey : std::uint8_t {
        playPause = 1,
        next = 2,
        previous = 3,
        mute = 4,
        volumeDown = 5,
        volumeUp = 6
    };

    // The longest text, lock-screen text and password-prompt text in UTF-8 bytes.
    static constexpr std::size_t maxTextBytes = 2000;
    // The longest character text the writer sends.
    static constexpr std::size_t maxCharacterBytes = 64;

    struct PointerMove {
        float dx = 0, dy = 0;
        bool operator==(const PointerMove&) const = default;
    };
    // Button 0 is the primary, 1 the secondary, 2 and up further buttons.
    struct Button {
        std::uint8_t button = 0;
        bool down = false;
        std::uint8_t clicks = 0;
        bool operator==(const Button&) const = default;
    };
    struct Scroll {
        float dx = 0, dy = 0;
        ScrollPhase phase = ScrollPhase::wheel;
        bool operator==(const Scroll&) const = default;
    };
    // `code` is a Mac virtual key code.
    struct Key {
        std::uint16_t code = 0;
        bool down = false;
        KeyModifiers modifiers;
        bool operator==(const Key&) const = default;
    };
    // Fractions of the shared display: 0 left or top, 1 right or bottom.
    struct PointerAbsolute {
        float x = 0, y = 0;
        bool operator==(const PointerAbsolute&) const = default;
    };
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    // The key that makes this character on the host's own layout, pressed with the modifiers.
    struct Character {
        std::string character;
        KeyModifiers modifiers;
        bool operator==(const Character&) const = default;
    };
    struct MediaKeyPress {
        MediaKey key = MediaKey::playPause;
        bool operator==(const MediaKeyPress&) const = default;
    };
    struct Magnify {
        float delta = 0;
        GesturePhase phase = GesturePhase::changed;
        bool operator==(const Magnify&) const = default;
    };
    struct SmartMagnify {
        bool operator==(const SmartMagnify&) const = default;
    };
    struct Rotate {
        float degrees = 0;
        GesturePhase phase = GesturePhase::changed;
        bool operator==(const Rotate&) const = default;
    };
    struct LockScreenText {
        std::string text;
        bool operator==(const LockScreenText&) const = default;
    };
    struct PasswordPromptText {
        std::string text;
        bool operator==(const PasswordPromptText&) const = default;
    };
    struct Gamepad {
        GamepadState state;
        bool operator==(const Gamepad&) const = default;
    };
    struct GamepadGone {
        std::uint8_t pad = 0;
        bool operator==(const GamepadGone&) const = default;
    };

    using Kind =
        std::variant<PointerMove, Button, Scroll, Key, PointerAbsolute, Text, Character, MediaKeyPress,
                     Magnify, SmartMagnify, Rotate, LockScreenText, PasswordPromptText, Gamepad, GamepadGone>;

    Kind kind;

    template <class Case>
    requires std::is_constructible_v<Kind, Case&&> InputEvent(Case&& value)
        : kind(std::forward<Case>(value)) {}

    static InputEvent pointerMove(float dx, float dy) { return PointerMove{dx, dy}; }
    static InputEvent button(std::uint8_t button, bool down, std::uint8_t clicks) {
        return Button{button, down, clicks};
    }
    static InputEvent scroll(float dx, float dy, ScrollPhase phase) { return Scroll{dx, dy, phase}; }
    static InputEvent key(std::uint16_t code, bool down, KeyModifiers modifiers = {}) {
        return Key{code, down, modifiers};
    }
    static InputEvent pointerAbsolute(float x, float y) { return PointerAbsolute{x, y}; }
    static InputEvent text(std::string text) { return Text{std::move(text)}; }
    static InputEvent character(std::string character, KeyModifiers modifiers = {}) {
        return Character{std::move(character), modifiers};
    }
    static InputEvent mediaKey(MediaKey key) { return MediaKeyPress{key}; }
    static InputEvent magnify(float delta, GesturePhase phase) { return Magnify{delta, phase}; }
    static InputEvent smartMagnify() { return SmartMagnify{}; }
    static InputEvent rotate(float degrees, GesturePhase phase) { return Rotate{degrees, phase}; }
    static InputEvent lockScreenText(std::string text) { return LockScreenText{std::move(text)}; }
    static InputEvent passwordPromptText(std::string text) { return PasswordPromptText{std::move(text)}; }
    static InputEvent gamepad(const GamepadState& state) { return Gamepad{state}; }
    static InputEvent gamepadGone(std::uint8_t pad) { return GamepadGone{pad}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(kind); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&kind); }

    // The binary form. Never fails: over-long texts are cut between code points.
    Bytes encoded() const;
    // One `input` payload. No event when it is well formed but names something unknown (tag, phase, media
    // key, pad number); throws WireError on truncation and on bad or over-long text.
    static std::optional<InputEvent> decode(ByteView payload);

    // The UTF-8 bytes of `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
    static Bytes utf8Prefix(std::string_view text, std::size_t limit);
    // `text` events of at most maxTextBytes each, cut between user-perceived characters.
    static std::vector<InputEvent> textEvents(std::string_view text);
    // Events that type `text`: line breaks and tabs pressed as Return and Tab, the rest as `text` events.
    static std::vector<InputEvent> typingEvents(std::string_view text);

    bool operator==(const InputEvent&) const = default;
};

inline constexpr InputEvent::KeyModifiers InputEvent::KeyModifiers::command{0x01u};
inline constexpr InputEvent::KeyModifiers InputEvent::KeyModifiers::option{0x02u};
inline constexpr InputEvent::KeyModifiers InputEvent::KeyModifiers::control{0x04u};
inline constexpr InputEvent::KeyModifiers InputEvent::KeyModifiers::shift{0x08u};
// On a key-down: the host repeats the key itself while it stays down.
inline constexpr InputEvent::KeyModifiers InputEvent::KeyModifiers::repeats{0x10u};

} // namespace quorvane
