/*
 * Turns input events into tagged binary payloads and back, and splits text into events that fit
 * the wire limits. `encoded` visits the variant and writes a tag, then that case's fields;
 * `decode` switches on the tag and reads the fields in the same order, so the two must change
 * together. Malformed payloads end in a WireError, while well-formed ones with an unknown value
 * yield no event. `typingEvents` builds on `textEvents`, and both size their pieces with the same
 * limit that the writer and reader apply to long texts.
 */
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/KeyCodes.hpp"

#include <bit>

namespace quorvane {

namespace {

// These numbers are the wire format itself and do not follow the order of the variant. Renumbering
// one would make peers read the payload as another event; a new event needs a new number here and
// a branch in both `encoded` and `decode`.
enum Tag : std::uint8_t {
    pointerMoveTag = 1,
    buttonTag = 2,
    scrollTag = 3,
    keyTag = 4,
    pointerAbsoluteTag = 5,
    textTag = 6,
    characterTag = 7,
    mediaKeyTag = 8,
    magnifyTag = 9,
    smartMagnifyTag = 10,
    rotateTag = 11,
    lockScreenTextTag = 12,
    passwordPromptTextTag = 13,
    gamepadTag = 14,
    gamepadGoneTag = 15,
};

// The raw bits are sent, so every value comes back bit for bit, infinities and NaN included.
// Neither side checks the range of a float.
void putFloat(ByteWriter& w, float v) {
    w.u32(std::bit_cast<std::uint32_t>(v));
}
float readFloat(ByteReader& r) {
    return std::bit_cast<float>(r.u32());
}
void putFlag(ByteWriter& w, bool v) {
    w.u8(v ? 1 : 0);
}

// Cutting comes before the length is written, so the length counts the bytes that really follow.
// At most 2000 bytes remain, which fits the 16-bit length and passes the limit in `readLongText`.
void putLongText(ByteWriter& w, Tag tag, const std::string& text) {
    const Bytes cut = InputEvent::utf8Prefix(text, InputEvent::maxTextBytes);
    w.u8(tag);
    w.u16(static_cast<std::uint16_t>(cut.size()));
    w.bytes(cut);
}

// The length is judged before the bytes are read, so an over-long claim is refused whatever follows.
std::string readLongText(ByteReader& r, const char* error) {
    const std::uint16_t length = r.u16();
    if (length > InputEvent::maxTextBytes) throw WireError(error);
    ByteView bytes = r.view(length);
    std::string text(bytes.begin(), bytes.end());
    if (!platform::Text::isValidUtf8(text)) throw WireError(error);
    return text;
}

// A cast would accept any byte and make a value that is no enumerator, so the range is tested
// first. The bounds are the first and last enumerators and must move when a phase is added.
std::optional<InputEvent::ScrollPhase> readScrollPhase(std::uint8_t raw) {
    if (raw < 1 || raw > 6) return std::nullopt;
    return static_cast<InputEvent::ScrollPhase>(raw);
}

// The values are listed one by one because a range from 1 to 4 would let 3 through, which is no
// phase.
std::optional<InputEvent::GesturePhase> readGesturePhase(std::uint8_t raw) {
    if (raw != 1 && raw != 2 && raw != 4) return std::nullopt;
    return static_cast<InputEvent::GesturePhase>(raw);
}

std::optional<InputEvent::MediaKey> readMediaKey(std::uint8_t raw) {
    if (raw < 1 || raw > 6) return std::nullopt;
    return static_cast<InputEvent::MediaKey>(raw);
}

// Brings back the sign that `encoded` cast away: -1 travels as 0xFFFF and becomes -1 again.
std::int16_t readStick(ByteReader& r) {
    return static_cast<std::int16_t>(r.u16());
}

// Joins the lambdas into one visitor with an overload per event type. A type added to the variant
// without a lambda in `encoded` therefore fails to compile instead of going unsent.
template <class... F> struct Overload : F... { using F::operator()...; };
// clang before 17 does not deduce aggregate template arguments on its own.
template <class... F> Overload(F...) -> Overload<F...>;

} // namespace

// When the text is too long, `text[cut]` is the first byte to be dropped. While that is a
// continuation byte (binary 10xxxxxx) the cut lies inside a sequence and moves back. For "aé",
// bytes 61 C3 A9, and a limit of 2, A9 moves the cut to 1, C3 stops it, and "a" remains. The
// result is empty when the first sequence alone exceeds the limit.
Bytes InputEvent::utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return Bytes(text.begin(), text.end());
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut));
}

Bytes InputEvent::encoded() const {
    ByteWriter w(16);
    std::visit(Overload{
                   [&](const PointerMove& e) {
                       w.u8(pointerMoveTag);
                       putFloat(w, e.dx);
                       putFloat(w, e.dy);
                   },
                   [&](const Button& e) {
                       w.u8(buttonTag);
                       w.u8(e.button);
                       putFlag(w, e.down);
                       w.u8(e.clicks);
                   },
                   [&](const Scroll& e) {
                       w.u8(scrollTag);
                       putFloat(w, e.dx);
                       putFloat(w, e.dy);
                       w.u8(static_cast<std::uint8_t>(e.phase));
                   },
                   [&](const Key& e) {
                       w.u8(keyTag);
                       w.u16(e.code);
                       putFlag(w, e.down);
                       w.u8(e.modifiers.rawValue);
                   },
                   [&](const PointerAbsolute& e) {
                       w.u8(pointerAbsoluteTag);
                       putFloat(w, e.x);
                       putFloat(w, e.y);
                   },
                   [&](const Text& e) { putLongText(w, textTag, e.text); },
                   [&](const Character& e) {
                       // The cut to 64 bytes keeps the length within the single byte written for
                       // it. The modifiers go before the length, as `decode` expects.
                       const Bytes cut = utf8Prefix(e.character, maxCharacterBytes);
                       w.u8(characterTag);
                       w.u8(e.modifiers.rawValue);
                       w.u8(static_cast<std::uint8_t>(cut.size()));
                       w.bytes(cut);
                   },
                   [&](const MediaKeyPress& e) {
                       w.u8(mediaKeyTag);
                       w.u8(static_cast<std::uint8_t>(e.key));
                   },
                   [&](const Magnify& e) {
                       w.u8(magnifyTag);
                       putFloat(w, e.delta);
                       w.u8(static_cast<std::uint8_t>(e.phase));
                   },
                   [&](const SmartMagnify&) { w.u8(smartMagnifyTag); },
                   [&](const Rotate& e) {
                       w.u8(rotateTag);
                       putFloat(w, e.degrees);
                       w.u8(static_cast<std::uint8_t>(e.phase));
                   },
                   [&](const LockScreenText& e) { putLongText(w, lockScreenTextTag, e.text); },
                   [&](const PasswordPromptText& e) { putLongText(w, passwordPromptTextTag, e.text); },
                   [&](const Gamepad& e) {
                       // The event takes 16 bytes: tag, pad, four for the buttons, two for each of
                       // the four stick axes and one for each trigger.
                       const GamepadState& s = e.state;
                       w.u8(gamepadTag);
                       w.u8(s.pad);
                       w.u32(s.buttons.rawValue);
                       w.u16(static_cast<std::uint16_t>(s.leftX));
                       w.u16(static_cast<std::uint16_t>(s.leftY));
                       w.u16(static_cast<std::uint16_t>(s.rightX));
                       w.u16(static_cast<std::uint16_t>(s.rightY));
                       w.u8(s.l2);
                       w.u8(s.r2);
                   },
                   [&](const GamepadGone& e) {
                       w.u8(gamepadGoneTag);
                       w.u8(e.pad);
                   },
               },
               kind);
    return w.take();
}

std::optional<InputEvent> InputEvent::decode(ByteView payload) {
    ByteReader r(payload);
    switch (r.u8()) {
    case pointerMoveTag: {
        // Read into a local first because C++ leaves the order of evaluating arguments open: with
        // both reads in the call, dx and dy could be swapped. The other cases with several fields
        // do the same and leave at most one read in the call.
        const float dx = readFloat(r);
        return pointerMove(dx, readFloat(r));
    }
    case buttonTag: {
        const std::uint8_t number = r.u8();
        // Any nonzero byte counts as down, although the writer sends only 1.
        const bool down = r.u8() != 0;
        return button(number, down, r.u8());
    }
    case scrollTag: {
        const float dx = readFloat(r);
        const float dy = readFloat(r);
        const auto phase = readScrollPhase(r.u8());
        // The phase is judged after the whole event has been read, so a payload that ends early
        // throws, while an unknown phase merely yields no event.
        if (!phase) return std::nullopt;
        return scroll(dx, dy, *phase);
    }
    case keyTag: {
        const std::uint16_t code = r.u16();
        const bool down = r.u8() != 0;
        return key(code, down, KeyModifiers(r.u8()));
    }
    case pointerAbsoluteTag: {
        const float x = readFloat(r);
        return pointerAbsolute(x, readFloat(r));
    }
    case textTag:
        return text(readLongText(r, "bad text input"));
    case characterTag: {
        // Peers may send longer characters than we write; up to 255 bytes are taken.
        const KeyModifiers modifiers(r.u8());
        const std::uint8_t length = r.u8();
        ByteView bytes = r.view(length);
        std::string value(bytes.begin(), bytes.end());
        if (!platform::Text::isValidUtf8(value)) throw WireError("bad character input");
        return character(std::move(value), modifiers);
    }
    case mediaKeyTag: {
        const auto key = readMediaKey(r.u8());
        if (!key) return std::nullopt;
        return InputEvent::mediaKey(*key);
    }
    case magnifyTag: {
        const float delta = readFloat(r);
        const auto phase = readGesturePhase(r.u8());
        if (!phase) return std::nullopt;
        return magnify(delta, *phase);
    }
    case smartMagnifyTag:
        return smartMagnify();
    case rotateTag: {
        const float degrees = readFloat(r);
        const auto phase = readGesturePhase(r.u8());
        if (!phase) return std::nullopt;
        return rotate(degrees, *phase);
    }
    case lockScreenTextTag:
        return lockScreenText(readLongText(r, "bad lock screen input"));
    case passwordPromptTextTag:
        return passwordPromptText(readLongText(r, "bad password prompt input"));
    case gamepadTag: {
        const std::uint8_t pad = r.u8();
        const GamepadButtons buttons(r.u32());
        const std::int16_t leftX = readStick(r);
        const std::int16_t leftY = readStick(r);
        const std::int16_t rightX = readStick(r);
        const std::int16_t rightY = readStick(r);
        const std::uint8_t l2 = r.u8();
        const std::uint8_t r2 = r.u8();
        // Checked only after the last field, so a truncated state throws even when its pad number
        // is unknown too.
        if (pad > GamepadState::maxPad) return std::nullopt;
        return gamepad(GamepadState(pad, buttons, leftX, leftY, rightX, rightY, l2, r2));
    }
    case gamepadGoneTag: {
        const std::uint8_t pad = r.u8();
        if (pad > GamepadState::maxPad) return std::nullopt;
        return gamepadGone(pad);
    }
    default:
        // An unknown tag is not an error, so a peer may send a newer kind of event and the caller
        // can skip it.
        return std::nullopt;
    }
}

// Fills each event with as many whole characters as fit. After 1999 ASCII letters, a two-byte "é"
// would make 2001 bytes, so the first event closes at 1999 and "é" opens the second. Empty text
// gives no events.
std::vector<InputEvent> InputEvent::textEvents(std::string_view text) {
    std::vector<InputEvent> events;
    std::string chunk;
    auto add = [&](std::string_view piece) {
        // Every piece handed in is at most maxTextBytes long, so closing the chunk beforehand
        // keeps it within the limit. The test for an empty chunk avoids sending an event without
        // text.
        if (!chunk.empty() && chunk.size() + piece.size() > maxTextBytes) {
            events.push_back(InputEvent::text(std::move(chunk)));
            // A moved-from string has unspecified content, so it is emptied before it is filled
            // again.
            chunk.clear();
        }
        chunk.append(piece);
    };
    for (std::string_view character : platform::Text::characters(text)) {
        // A character longer than one event (a letter under a pile of combining marks) is split between
        // code points rather than cut short by the writer.
        while (character.size() > maxTextBytes) {
            std::size_t piece = utf8Prefix(character, maxTextBytes).size();
            if (piece == 0) piece = maxTextBytes; // not UTF-8 at all: still make progress
            add(character.substr(0, piece));
            character.remove_prefix(piece);
        }
        // What is left of a split character also lands here and can share an event with the
        // characters after it.
        add(character);
    }
    if (!chunk.empty()) events.push_back(InputEvent::text(std::move(chunk)));
    return events;
}

// Collects ordinary characters in `pending` and sends them before each key press, so the host sees
// everything in the order of the text. "ab\ncd" becomes text "ab", Return down, Return up, text
// "cd".
std::vector<InputEvent> InputEvent::typingEvents(std::string_view text) {
    std::vector<InputEvent> events;
    std::string pending;
    auto flush = [&] {
        for (auto& e : textEvents(pending))
            events.push_back(std::move(e));
        pending.clear();
    };
    auto press = [&](std::uint16_t code) {
        // Without this flush the key would overtake the text typed before it. With nothing
        // pending, as between two line breaks, it adds no event.
        flush();
        events.push_back(key(code, true));
        events.push_back(key(code, false));
    };
    for (std::string_view character : platform::Text::characters(text)) {
        // CR LF counts as one user-perceived character, so it is compared as a pair and gives one
        // Return, not two.
        if (character == "\r\n" || character == "\n" || character == "\r")
            press(KeyCodes::returnKey);
        else if (character == "\t")
            press(KeyCodes::tab);
        else
            pending.append(character);
    }
    // Sends the text after the last line break or tab, which no key press has flushed.
    flush();
    return events;
}

} // namespace quorvane
