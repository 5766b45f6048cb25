/*
 * Checks the binary form of input events: a tag byte followed by fixed fields, with text carried
 * behind a length. Decoding has three outcomes that the tests keep apart: an event, no event for a
 * well-formed payload with an unknown tag or value, and a WireError for one that is cut short or
 * holds bad text. everyKind() supplies a sample of each event kind to the round-trip and
 * truncation tests. The last tests cover the sending side, where long text is cut or divided
 * without breaking a character's bytes and typed line breaks and tabs become key presses.
 */
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using Mods = InputEvent::KeyModifiers;

namespace {

// Gives the message of the WireError that decoding throws. A payload that decodes to no event also
// returns "no error", because the result itself is not looked at.
std::string inputEventError(const Bytes& payload) {
    try {
        InputEvent::decode(payload);
    } catch (const WireError& e) {
        return e.description();
    }
    return "no error";
}

// The length is written as given and not taken from the body, so a test can announce more bytes
// than it supplies.
Bytes withLength16(std::uint8_t tag, std::uint16_t length, const Bytes& body) {
    ByteWriter w;
    w.u8(tag);
    w.u16(length);
    w.bytes(body);
    return w.take();
}

// The stick and trigger values all differ, so two fields swapped in the encoder or decoder would
// show up.
const GamepadState somePad(2, GamepadButtons{GamepadButtons::south, GamepadButtons::home}, -32767, 32767, 5,
                           -6, 255, 1);

// Holds one event for each alternative of InputEvent::Kind. The empty password text covers a
// length of zero.
std::vector<InputEvent> everyKind() {
    return {
        InputEvent::pointerMove(1.5f, -2.0f),
        InputEvent::button(2, true, 3),
        InputEvent::scroll(-0.25f, 12.0f, InputEvent::ScrollPhase::momentumEnded),
        InputEvent::key(36, false, Mods{Mods::shift, Mods::control}),
        InputEvent::pointerAbsolute(0.0f, 1.0f),
        InputEvent::text("h\xC3\xA9llo\n"),
        InputEvent::character("c", Mods::command),
        InputEvent::mediaKey(InputEvent::MediaKey::volumeUp),
        InputEvent::magnify(0.125f, InputEvent::GesturePhase::began),
        InputEvent::smartMagnify(),
        InputEvent::rotate(-90.0f, InputEvent::GesturePhase::ended),
        InputEvent::lockScreenText("s3cret"),
        InputEvent::passwordPromptText(""),
        InputEvent::gamepad(somePad),
        InputEvent::gamepadGone(3),
    };
}

} // namespace

TEST(InputEvent, EveryKindRoundTrips) {
    const auto events = everyKind();
    // Fails when a kind is added to the variant without a sample in everyKind(), which would
    // otherwise leave it untested.
    ASSERT_EQ(events.size(), std::variant_size_v<InputEvent::Kind>);
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const auto decoded = InputEvent::decode(events[i].encoded());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, events[i]);
    }
}

TEST(InputEvent, BinaryFormIsFixed) {
    struct Case {
        InputEvent event;
        Bytes bytes;
    };
    // The bytes are spelled out because a round trip alone would still pass if encoder and decoder
    // changed together. Numbers are big-endian and floats are IEEE 754 singles: 1.5 is 3F C0 00
    // 00, key 36 is 00 24, and stick value -32767 is 80 01.
    const std::vector<Case> cases{
        {InputEvent::pointerMove(1.5f, -2.0f), {0x01, 0x3F, 0xC0, 0, 0, 0xC0, 0, 0, 0}},
        {InputEvent::button(1, true, 2), {0x02, 1, 1, 2}},
        {InputEvent::scroll(0.0f, 1.0f, InputEvent::ScrollPhase::wheel),
         {0x03, 0, 0, 0, 0, 0x3F, 0x80, 0, 0, 6}},
        {InputEvent::key(36, true, Mods{Mods::command, Mods::repeats}), {0x04, 0x00, 0x24, 0x01, 0x11}},
        {InputEvent::pointerAbsolute(1.0f, 0.0f), {0x05, 0x3F, 0x80, 0, 0, 0, 0, 0, 0}},
        {InputEvent::text("hi"), {0x06, 0, 2, 'h', 'i'}},
        {InputEvent::character("x", Mods::option), {0x07, 0x02, 1, 'x'}},
        {InputEvent::mediaKey(InputEvent::MediaKey::mute), {0x08, 4}},
        {InputEvent::magnify(1.0f, InputEvent::GesturePhase::ended), {0x09, 0x3F, 0x80, 0, 0, 0x04}},
        {InputEvent::smartMagnify(), {0x0A}},
        {InputEvent::rotate(-2.0f, InputEvent::GesturePhase::changed), {0x0B, 0xC0, 0, 0, 0, 0x02}},
        {InputEvent::lockScreenText("a"), {0x0C, 0, 1, 'a'}},
        {InputEvent::passwordPromptText("b"), {0x0D, 0, 1, 'b'}},
        {InputEvent::gamepad(GamepadState(1, GamepadButtons(0x00015001u), -32767, 2, 0, -1, 128, 255)),
         {0x0E, 1, 0x00, 0x01, 0x50, 0x01, 0x80, 0x01, 0x00, 0x02, 0, 0, 0xFF, 0xFF, 0x80, 0xFF}},
        {InputEvent::gamepadGone(2), {0x0F, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.encoded(), c.bytes);
        EXPECT_EQ(InputEvent::decode(c.bytes), c.event);
    }
}

TEST(InputEvent, UnknownThingsDecodeToNoEvent) {
    // These payloads have all the bytes their layout needs and only carry a value with no meaning
    // here, so decode returns nullopt and does not throw. A receiver can then skip the event and
    // carry on.
    const std::vector<Bytes> payloads{
        {0},                                                 // tag 0
        {16},                                                // tag 16
        {0xFF, 1, 2, 3},                                     // tag 255 with a body
        {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0},                   // scroll phase 0
        {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 7},                   // scroll phase 7
        {0x08, 0},                                           // media key 0
        {0x08, 7},                                           // media key 7
        {0x09, 0, 0, 0, 0, 3},                               // gesture phase 3 does not exist
        {0x09, 0, 0, 0, 0, 5},                               // nor 5
        {0x0B, 0, 0, 0, 0, 0},                               // rotate phase 0
        {0x0E, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // pad 4
        {0x0F, 4},                                           // pad 4 went away
        {0x0F, 0xFF},
    };
    for (const auto& p : payloads)
        EXPECT_EQ(InputEvent::decode(p), std::nullopt) << int(p[0]);
}

TEST(InputEvent, DecoderErrors) {
    const Bytes bad{'a', 0xC3, 0x28}; // broken two-byte sequence
    struct Case {
        Bytes payload;
        std::string error;
    };
    // In the truncation messages "have" counts what is left after the fields already read. For 0E
    // 01 00 00 the tag and pad number are gone, the four button bytes are wanted and two remain.
    const std::vector<Case> cases{
        {{}, "truncated: wanted 1 bytes, have 0"},
        {{0x06}, "truncated: wanted 2 bytes, have 0"},
        {{0x06, 0, 3, 'a'}, "truncated: wanted 3 bytes, have 1"},
        {{0x07, 0, 5, 'a'}, "truncated: wanted 5 bytes, have 1"},
        {{0x0E, 1, 0, 0}, "truncated: wanted 4 bytes, have 2"},
        {withLength16(0x06, 2001, Bytes(2001, 'a')), "bad text input"},
        {withLength16(0x06, 2001, {}), "bad text input"}, // the length alone is enough to refuse
        {withLength16(0x06, 3, bad), "bad text input"},
        {withLength16(0x0C, 2001, Bytes(2001, 'a')), "bad lock screen input"},
        {withLength16(0x0C, 3, bad), "bad lock screen input"},
        {withLength16(0x0D, 0xFFFF, {}), "bad password prompt input"},
        {withLength16(0x0D, 3, bad), "bad password prompt input"},
        {{0x07, 0, 3, 'a', 0xC3, 0x28}, "bad character input"},
        {{0x07, 0, 1, 0x80}, "bad character input"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inputEventError(c.payload), c.error) << ::testing::PrintToString(c.payload);
}

TEST(InputEvent, EveryKindCutShortIsATruncation) {
    // Losing the last byte must throw for each kind, and not give an event with a made-up field.
    for (const auto& event : everyKind()) {
        Bytes bytes = event.encoded();
        // An event that is only a tag has no field to cut.
        if (bytes.size() < 2) continue;
        bytes.pop_back();
        // rfind with position 0 tests for a prefix, since the two numbers in the message differ
        // from kind to kind.
        EXPECT_EQ(inputEventError(bytes).rfind("truncated: wanted ", 0), 0u)
            << ::testing::PrintToString(bytes);
    }
}

TEST(InputEvent, DecoderIsLenientWhereThePeerMayDiffer) {
    // Any non-zero flag is true, and bytes after the last field are ignored.
    EXPECT_EQ(InputEvent::decode(Bytes{0x02, 0, 7, 1, 0xAA, 0xBB}), InputEvent::button(0, true, 1));
    // The flag 0x80 has its lowest bit clear and still reads as pressed, so the decoder compares
    // with zero and does not mask.
    EXPECT_EQ(InputEvent::decode(Bytes{0x04, 0, 36, 0x80, 0}), InputEvent::key(36, true));

    // Characters longer than we write are accepted up to the byte's 255.
    Bytes character{0x07, 0x01, 100};
    for (int i = 0; i < 50; ++i)
        character.insert(character.end(), {0xC3, 0xA9});
    // Fifty two-byte letters make the 100 bytes announced, more than the writer would send for one
    // character.
    const auto decoded = InputEvent::decode(character);
    ASSERT_TRUE(decoded && decoded->is<InputEvent::Character>());
    EXPECT_EQ(decoded->as<InputEvent::Character>()->character.size(), 100u);

    // A text of exactly the limit is fine.
    EXPECT_TRUE(InputEvent::decode(withLength16(0x06, 2000, Bytes(2000, 'z'))).has_value());

    // -32768 on any stick reads as -32767.
    const Bytes pad{0x0E, 0, 0, 0, 0, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0, 0};
    EXPECT_EQ(InputEvent::decode(pad),
              InputEvent::gamepad(GamepadState(0, {}, -32767, -32767, -32767, -32767, 0, 0)));
}

TEST(InputEvent, WriterCutsTextsBetweenCodePoints) {
    // The 3 is the tag and the 16-bit length, and 2000 is the most text one event carries.
    EXPECT_EQ(InputEvent::text(std::string(2001, 'a')).encoded().size(), 3u + 2000u);
    EXPECT_EQ(InputEvent::lockScreenText(std::string(5000, 'a')).encoded().size(), 3u + 2000u);

    // "€" is three bytes; 1998 letters and two of them put the 2000-byte cut inside the second.
    const std::string euro = "\xE2\x82\xAC";
    const Bytes cut = InputEvent::text(std::string(1998, 'a') + euro + euro).encoded();
    // The first euro would end at byte 2001, past the limit of 2000, so both euros are left out.
    // The length bytes checked next are 0x07CE = 1998.
    ASSERT_EQ(cut.size(), 3u + 1998u);
    EXPECT_EQ(cut[1], 0x07);
    EXPECT_EQ(cut[2], 0xCE);
    const Bytes cut2 = InputEvent::passwordPromptText(std::string(1999, 'a') + euro).encoded();
    EXPECT_EQ(cut2.size(), 3u + 1999u);
    EXPECT_TRUE(InputEvent::decode(cut).has_value());

    std::string longCharacter;
    for (int i = 0; i < 30; ++i)
        longCharacter += euro; // 90 bytes
    const Bytes c = InputEvent::character(longCharacter).encoded();
    // 21 euros take 63 bytes and a 22nd would make 66, more than the writer allows for a
    // character.
    EXPECT_EQ(c[2], 63); // 21 whole euros
    EXPECT_EQ(c.size(), 3u + 63u);
}

TEST(InputEvent, Utf8PrefixNeverSplitsASequence) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // a é € 😀 : 1+2+3+4 bytes
    struct Case {
        std::size_t limit;
        std::size_t length;
    };
    // Sequences end at bytes 1, 3, 6 and 10. A limit between two of them falls back to the lower
    // one, so 5 gives 3 and 9 gives 6, while a limit past the end returns the whole text.
    for (auto [limit, length] :
         std::vector<Case>{{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}})
        EXPECT_EQ(InputEvent::utf8Prefix(text, limit).size(), length) << limit;
}

TEST(InputEvent, TextEventsChunkBetweenCharacters) {
    EXPECT_TRUE(InputEvent::textEvents("").empty());

    // 4500 bytes divide into 2000 + 2000 + 500, so chunks are filled before a new one starts.
    const auto events = InputEvent::textEvents(std::string(4500, 'x'));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].as<InputEvent::Text>()->text.size(), 2000u);
    EXPECT_EQ(events[1].as<InputEvent::Text>()->text.size(), 2000u);
    EXPECT_EQ(events[2].as<InputEvent::Text>()->text.size(), 500u);

    // "e" with a combining acute is one character of three bytes: it moves whole to the next event.
    const std::string accented = "e\xCC\x81";
    // The "e" alone would still fit as byte 2000, but its accent would then open the next event,
    // separated from its letter.
    const auto split = InputEvent::textEvents(std::string(1999, 'x') + accented);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].as<InputEvent::Text>()->text, std::string(1999, 'x'));
    EXPECT_EQ(split[1].as<InputEvent::Text>()->text, accented);

    // A single character longer than an event is split between code points, and nothing is lost.
    std::string pile = "e";
    // One letter and 1500 accents of two bytes each form a single character of 3001 bytes, too
    // long for any event to hold whole.
    for (int i = 0; i < 1500; ++i)
        pile += "\xCC\x81";
    std::string joined;
    for (const auto& e : InputEvent::textEvents(pile)) {
        const auto& t = e.as<InputEvent::Text>()->text;
        // An empty chunk would mean the splitter had made no progress.
        EXPECT_FALSE(t.empty());
        EXPECT_LE(t.size(), 2000u);
        joined += t;
        // Each chunk survives encoding unchanged, which shows that the writer does not cut it a
        // second time.
        EXPECT_EQ(InputEvent::decode(e.encoded()), e);
    }
    EXPECT_EQ(joined, pile);
}

TEST(InputEvent, TypingPressesReturnAndTab) {
    // 36 and 48 are the Mac key codes for Return and Tab.
    const auto returnDown = InputEvent::key(36, true);
    const auto returnUp = InputEvent::key(36, false);
    const auto tabDown = InputEvent::key(48, true);
    const auto tabUp = InputEvent::key(48, false);
    struct Case {
        std::string text;
        std::vector<InputEvent> events;
    };
    // "\r\n" counts as one Return, but "\n\r" is two separate line breaks and gives two. Each
    // press is a down event followed by its up event, and the text between presses stays together
    // in one event.
    const std::vector<Case> cases{
        {"", {}},
        {"\t", {tabDown, tabUp}},
        {"a\r\nb", {InputEvent::text("a"), returnDown, returnUp, InputEvent::text("b")}},
        {"\n\r", {returnDown, returnUp, returnDown, returnUp}},
        {"x\ty z", {InputEvent::text("x"), tabDown, tabUp, InputEvent::text("y z")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InputEvent::typingEvents(c.text), c.events) << c.text;
}
