/*
 * Checks how control messages become length-prefixed frames and how they are read back.
 * ControlMessage::decode turns a type code and payload into a message, encoded() writes a four
 * byte length and a two byte type before the payload, and ControlFramer::feed cuts a byte stream
 * back into messages, keeping an incomplete frame until more bytes come. The sample table drives
 * the round trip, and frame() builds input apart from the encoder. Bad JSON bodies raise
 * JsonError, bad binary layouts and frame lengths raise WireError.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace control_message_tests {

using namespace quorvane;

namespace {

Bytes hex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Builds the wire form without ControlMessage, so payloads it would not produce can be fed too.
// The length counts the type and the payload but not itself: two payload bytes give a length of 4
// in a frame of 8 bytes.
Bytes frame(std::uint16_t type, ByteView payload) {
    ByteWriter w;
    w.u32(static_cast<std::uint32_t>(payload.size() + 2));
    w.u16(type);
    w.bytes(payload);
    return std::move(w).data();
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The error text a call throws, or "" when it does not throw.
template <class Fn> std::string thrownText(Fn fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

struct Sample {
    std::uint16_t code;
    Bytes payload;
};

Bytes text(std::string_view s) {
    return toBytes(s);
}

// One payload, as a peer would send it, for every code of the message table.
std::vector<Sample> samples() {
    // Binary payloads are big-endian. Code 54, for one, ends its fixed part with a length of 3
    // that matches the three bytes of JPG. The sessionToken of code 2 is the largest 64 bit value,
    // which a detour through double would change. Code 70 is not in the message table. A new
    // message type needs a row here, or the coverage loop of the round-trip test fails.
    return {
        {1,
         text(
             R"({"version":2,"capabilities":255,"clientName":"Air","viewportWidth":2940,"viewportHeight":1912,)"
             R"("scale":2,"fps":60,"sessionChoices":{"blackout":true}})")},
        {2,
         text(R"({"version":2,"capabilities":4097,"hostName":"Studio","sessionToken":18446744073709551615,)"
              R"("mediaPort":47800,"path":"lan","mediaKeyToHost":"AAAA","permissions":{"sound":false}})")},
        {3, text(R"({"reason":"in-use","detail":"Pad is connected."})")},
        {4, text(R"({"seq":7,"clientMicros":123456789012})")},
        {5, text(R"({"seq":7,"clientMicros":123456789012,"hostMicros":5})")},
        {6, text(R"({"reason":"client-quit","detail":""})")},
        {7, text(R"({"codec":"hevc","encoder":"normal","width":1920,"height":1080,"fps":60,"bitrate":1})")},
        {8, text(R"({"width":1920,"height":1080,"scale":2.0,"scalePercent":100})")},
        {9, text(R"({"cursorInVideo":false,"paused":true})")},
        {20, InputEvent::key(53, true).encoded()},
        {21, hex({0x3F, 0, 0, 0, 0x3E, 0x80, 0, 0, 1, 0, 0, 0, 7})},
        {22, cat(hex({0, 0, 0, 9, 0x41, 0x80, 0, 0, 0x41, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), text("PNG"))},
        {23, text(R"({"textFocused":true,"locked":true,"secureText":true})")},
        {24, hex({1, 'h', 'i'})},
        {25, text(R"({"action":"lock"})")},
        {26, text(R"({"watch":true,"haveIcons":["a@1"]})")},
        {27, text(R"({"apps":[{"id":"a","name":"A","running":true,"front":false,"iconKey":"a@"}]})")},
        {28, text(R"({"id":"a","action":"quit"})")},
        {30, text(R"({"id":1,"name":"notes.txt","size":5})")},
        {31, cat(hex({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), text("hello"))},
        {32, text(R"({"id":1})")},
        {33, text(R"({"id":1,"received":5})")},
        {34, text(R"({"id":1,"status":"saved"})")},
        {35, text(R"({"id":1})")},
        {36, text(R"({"id":2,"path":"~"})")},
        {37, text(R"({"id":2,"path":"~","name":"Home","entries":[]})")},
        {38, text(R"({"id":3,"path":"~/notes.txt"})")},
        {39, text(R"({"id":4,"query":"notes"})")},
        {40, text(R"({"columns":80,"rows":24})")},
        {41, text("ls\r")},
        {42, text("\x1b[1mhi")},
        {43, text(R"({"columns":100,"rows":30})")},
        {44, text(R"({"taken":1024})")},
        {45, text(R"({"reason":"exited","status":0})")},
        {61, text(R"({"id":"t1","seconds":600,"from":9})")},
        {46, text(R"({"list":true,"icons":[]})")},
        {47, text(R"({"note":"none"})")},
        {48, text(R"({"id":"com.example.notes"})")},
        {49, text(R"({"seq":1,"which":"front"})")},
        {51, text(R"({"seq":1,"found":false})")},
        {50, text(R"({"action":"missionControl"})")},
        {60, text(R"({"control":true,"clipboardFromMac":false})")},
        {52, text(R"({"on":true,"thumbWidth":240})")},
        {53, text(R"({"seq":1,"windows":[]})")},
        {54, cat(hex({0, 0, 0, 5, 0, 64, 0, 48, 0, 0, 0, 3}), text("JPG"))},
        {55, text(R"({"id":5,"act":"close"})")},
        {56, text(R"({"seq":1,"path":[0,2]})")},
        {57, text(R"({"seq":1,"found":true,"app":"Notes","pid":42,"path":[0],"items":[]})")},
        {58, text(R"({"pid":42,"path":[0,1],"title":"Close"})")},
        {63, text(R"({"pad":1,"left":200,"right":0})")},
        {80, text(R"({"held":true})")},
        {70, hex({1, 2})},
        {62, {}},
    };
}

} // namespace

TEST(ControlMessage, EveryCodeRoundTripsThroughTheFramer) {
    std::set<std::uint16_t> covered;
    for (const auto& sample : samples()) {
        SCOPED_TRACE("code " + std::to_string(sample.code));
        const auto sent = ControlMessage::decode(sample.code, sample.payload);
        EXPECT_EQ(sent.typeCode(), sample.code);
        // Code 70 is the one sample that must fall through to UnknownMessage. If another did, its
        // round trip would still pass and hide that its own codec never ran.
        EXPECT_EQ(sent.is<UnknownMessage>(), sample.code == 70);

        const Bytes wire = sent.encoded();
        // Four length bytes and two type bytes are the least a frame can have. This is an ASSERT
        // because the reads and offsets below rely on them.
        ASSERT_GE(wire.size(), 6u);
        EXPECT_EQ(ByteReader(wire).u32(), wire.size() - 4);

        ControlFramer receiver;
        const auto received = receiver.feed(wire);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0], sent);
        EXPECT_EQ(received[0].encoded(), wire);
        // With room around it for a record's header and tag, the frame is the same.
        const Bytes roomy = sent.encoded(4, 16);
        // The arguments are the room in front and behind: 4 + 16 makes 20 extra bytes, and the
        // frame begins at offset 4. Its length field must not count the room, or the middle would
        // differ from wire.
        ASSERT_EQ(roomy.size(), wire.size() + 20);
        EXPECT_EQ(Bytes(roomy.begin() + 4, roomy.end() - 16), wire);
        EXPECT_EQ(Bytes(roomy.begin(), roomy.begin() + 4), Bytes(4, 0));
        // File data has a fixed binary layout, so its payload must come back byte for byte. The
        // JSON samples stand in no set key order and are not held to that.
        if (sample.code == 31) {
            EXPECT_EQ(Bytes(wire.begin() + 6, wire.end()), sample.payload);
        }
        covered.insert(sample.code);
    }
    // Every case of the message table has a sample.
    for (std::size_t i = 0; i < ControlMessage::codeOf.size(); ++i) {
        // An entry of 0 marks a case with no code of its own and needs no sample. Any other code
        // without one is reported with its index in codeOf.
        const auto code = ControlMessage::codeOf[i];
        EXPECT_TRUE(code == 0 || covered.count(code)) << "index " << i;
    }
}

// Unrecognised input is no error here: it is kept as code plus whole payload and written back
// identical. That goes for unused codes and also for known codes with an unknown first byte, such
// as clipboard kind 5, where the kind byte stays in the payload.
TEST(ControlMessage, WhatThisSideDoesNotKnowIsCarriedUnchanged) {
    struct Case {
        std::uint16_t code;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {70, hex({1, 2})},
        {0, {}},
        {10, hex({9})},
        {29, {}},
        {59, text("{}")},
        {64, {}},
        {79, hex({0})},
        {81, {}},
        {65535, hex({1})},
        {24, hex({0, 'x'})},
        {24, hex({5, 'h', 'i'})},   // clipboard kinds from a newer peer
        {20, hex({0xEE, 1, 2, 3})}, // an input event tag from a newer peer
    };
    for (const auto& c : cases) {
        const Bytes wire = frame(c.code, c.payload);
        ControlFramer framer;
        const auto got = framer.feed(wire);
        ASSERT_EQ(got.size(), 1u) << c.code;
        EXPECT_EQ(got[0], ControlMessage(UnknownMessage{c.code, c.payload})) << c.code;
        EXPECT_EQ(got[0].encoded(), wire) << c.code;
    }
    // Written out to pin the layout: the length 4 is two type bytes plus two payload bytes, and
    // the type is a big-endian 70.
    EXPECT_EQ(ControlMessage(UnknownMessage{70, hex({1, 2})}).encoded(), hex({0, 0, 0, 4, 0, 70, 1, 2}));
    // A close is a close whatever it carries.
    EXPECT_TRUE(ControlMessage::decode(62, hex({1, 2, 3})).is<TermClose>());
    EXPECT_EQ(ControlMessage(TermClose{}).encoded(), hex({0, 0, 0, 2, 0, 62}));
}

// Each bad payload sits in a well-formed frame, so the framer accepts the length and the decoder's
// exception comes out of feed.
TEST(ControlMessage, PayloadsAPeerMustNotSendAreRejected) {
    // The closing brace is left off: the text serves as it stands for the malformed case, and
    // other cases append members before they close it.
    const std::string hello =
        R"({"version":2,"capabilities":0,"clientName":"Air","viewportWidth":1,"viewportHeight":1,"scale":2,"fps":60)";
    std::string deep = hello + R"(,"x":)" + std::string(40, '[') + std::string(40, ']') + "}";
    struct Case {
        const char* what;
        std::uint16_t code;
        Bytes payload;
        std::string error; // exact text for the binary codecs; JSON errors are only checked to be JSON errors
    };
    // Several number cases lie just past the field's range: 4294967296 is 2^32 and
    // 18446744073709551616 is 2^64. The truncation texts count what is left at the failing read:
    // 11 bytes of file data minus a 4 byte id leave 7 where 8 are wanted. The thumbnail's last
    // four bytes, 0, 8, 0, 1, are a length of 524289, refused for its size although no picture
    // bytes follow.
    const std::vector<Case> cases = {
        {"empty JSON", 1, {}, ""},
        {"malformed JSON", 1, text(hello), ""},
        {"not UTF-8", 3, text("{\"reason\":\"\xff\",\"detail\":\"\"}"), ""},
        {"missing required key", 1, text(R"({"version":2,"capabilities":0})"), ""},
        {"required key null", 6, text(R"({"reason":null,"detail":""})"), ""},
        {"wrong kind", 80, text(R"({"held":1})"), ""},
        {"not whole", 4, text(R"({"seq":1.5,"clientMicros":0})"), ""},
        {"past 32 bits", 4, text(R"({"seq":4294967296,"clientMicros":0})"), ""},
        {"negative into unsigned", 5, text(R"({"seq":1,"clientMicros":-1,"hostMicros":0})"), ""},
        {"past 64 bits", 2,
         text(R"({"version":2,"capabilities":0,"hostName":"h","sessionToken":18446744073709551616,)"
              R"("mediaPort":1,"path":"lan"})"),
         ""},
        {"past 8 bits", 63, text(R"({"pad":1,"left":256,"right":0})"), ""},
        {"nested too deep", 1, text(deep), ""},
        {"not an object", 25, text(R"(["lock"])"), ""},
        {"empty clipboard", 24, {}, "truncated: wanted 1 bytes, have 0"},
        {"short cursor position", 21, Bytes(12, 0), "truncated: wanted 4 bytes, have 3"},
        {"short cursor shape", 22, Bytes(19, 0), "truncated: wanted 4 bytes, have 3"},
        {"short file data", 31, Bytes(11, 0), "truncated: wanted 8 bytes, have 7"},
        {"oversized thumbnail", 54, hex({0, 0, 0, 1, 0, 1, 0, 1, 0, 8, 0, 1}),
         "window thumbnail of 524289 bytes: larger than 524288"},
        {"empty input event", 20, {}, "truncated: wanted 1 bytes, have 0"},
    };
    for (const auto& c : cases) {
        ControlFramer framer;
        if (c.error.empty()) {
            EXPECT_THROW(framer.feed(frame(c.code, c.payload)), json::JsonError) << c.what;
        } else {
            EXPECT_THROW(framer.feed(frame(c.code, c.payload)), WireError) << c.what;
            EXPECT_EQ(thrownText([&] { ControlMessage::decode(c.code, c.payload); }), c.error) << c.what;
        }
    }
    // Unknown keys are ignored and null is absent.
    const auto read = ControlMessage::decode(1, text(hello + R"(,"scalePercent":null,"future":{"a":[1]}})"));
    ASSERT_TRUE(read.is<Hello>());
    // Null in an optional member reads as nullopt, whereas the null in a required member above is
    // refused.
    EXPECT_EQ(read.as<Hello>()->scalePercent, std::nullopt);
}

// Encoding throws instead of giving out a frame whose JSON would be invalid or whose length the
// receiver would refuse. JSON has no form for NaN or infinity, and its strings must be UTF-8.
TEST(ControlMessage, APayloadThatCannotBeWrittenIsNeverFramed) {
    Hello hello;
    hello.version = Wire::protocolVersion;
    hello.clientName = "Air";
    hello.scale = std::nan("");
    EXPECT_THROW(ControlMessage(hello).encoded(), json::JsonError);
    // The scale is made valid again so that the broken name alone can cause the next throw.
    hello.scale = 2;
    hello.clientName = std::string("Air\xff", 4);
    EXPECT_THROW(ControlMessage(hello).encoded(), json::JsonError);
    EXPECT_THROW(ControlMessage(Viewport{2, 2, INFINITY, 100}).encoded(), json::JsonError);

    // A frame the peer would refuse for its length is refused here already.
    const std::size_t largest = ControlFramer::maxMessage - 2;
    // largest is the payload room left after the two type bytes. The clipboard kind takes one byte
    // of it, so an image of largest - 1 bytes fills the frame exactly; the extra 4 is the length
    // prefix.
    EXPECT_EQ(ControlMessage(ClipboardContent(ClipboardContent::Kind::image, Bytes(largest - 1, 7)))
                  .encoded()
                  .size(),
              ControlFramer::maxMessage + 4);
    EXPECT_EQ(
        thrownText([&] {
            // One byte more: 4194302 image bytes, one kind byte and two type bytes make 4194305.
            ControlMessage(ClipboardContent(ClipboardContent::Kind::image, Bytes(largest, 7))).encoded();
        }),
        "bad control message length 4194305");
}

TEST(ControlFramer, FramesSplitOrJoinedAnyWayComeOutWholeAndInOrder) {
    const Bytes ping = ControlMessage(Ping{1, 2}).encoded();
    const Bytes bye = ControlMessage(Bye{Bye::clientQuit, ""}).encoded();
    {
        ControlFramer framer;
        // The cuts fall first inside the length, after 2 bytes, and then inside the type, after 5.
        EXPECT_TRUE(framer.feed(ByteView(ping).first(2)).empty());
        EXPECT_TRUE(framer.feed(ByteView(ping).subspan(2, 3)).empty());
        const auto got = framer.feed(ByteView(ping).subspan(5));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], ControlMessage(Ping{1, 2}));
        EXPECT_EQ(framer.buffered(), 0u);
    }
    {
        ControlFramer framer;
        const auto both = framer.feed(cat(ping, bye));
        ASSERT_EQ(both.size(), 2u);
        EXPECT_TRUE(both[0].is<Ping>());
        EXPECT_TRUE(both[1].is<Bye>());

        const Bytes stream = cat(cat(ping, bye), ping);
        // Two whole frames and half of the third, so one feed must both hand out messages and keep
        // a remainder.
        const std::size_t half = ping.size() + bye.size() + ping.size() / 2;
        const auto first = framer.feed(ByteView(stream).first(half));
        EXPECT_EQ(first.size(), 2u);
        EXPECT_EQ(framer.buffered(), ping.size() / 2);
        const auto rest = framer.feed(ByteView(stream).subspan(half));
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_TRUE(rest[0].is<Ping>());
    }
    {
        // Byte by byte.
        ControlFramer framer;
        std::vector<ControlMessage> got;
        // b lives for one turn of the loop, so the framer must have taken the byte into its own
        // buffer when feed returns.
        for (auto b : cat(bye, ping))
            for (auto& m : framer.feed(ByteView(&b, 1)))
                got.push_back(std::move(m));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(got[0].is<Bye>());
    }
}

// feedInPlace can return a FileData whose bytes point into the caller's HeldBytes, which spares a
// copy of the piece. That needs the whole frame in one slice; a frame split over two feeds has to
// be joined in the framer's buffer.
TEST(ControlFramer, AFilePieceCutFromAHeldBlockStaysInItWhileOthersAreCopied) {
    const FileData piece{3, 4096, Bytes(1000, 0x5A)};
    const Bytes stream = cat(cat(ControlMessage(piece).encoded(), ControlMessage(Ping{1, 2}).encoded()),
                             ControlMessage(piece).encoded());
    const HeldBytes block(stream);
    // Compares addresses, since equal contents would not show whether the bytes were copied.
    const auto inBlock = [&](const FileData& d) {
        return d.bytes.data() >= block.begin() && d.bytes.data() + d.bytes.size() <= block.end();
    };
    // The first piece and the ping whole, the second piece cut short.
    const std::size_t cut = stream.size() - 500;
    ControlFramer framer;
    // slice takes an offset and a length. This one stops 500 bytes before the end, inside the 1000
    // byte body of the second piece, and the next slice supplies those 500.
    const auto whole = framer.feedInPlace(block.slice(0, cut));
    ASSERT_EQ(whole.size(), 2u);
    ASSERT_TRUE(whole[0].is<FileData>());
    EXPECT_EQ(*whole[0].as<FileData>(), piece);
    EXPECT_TRUE(inBlock(*whole[0].as<FileData>()));
    EXPECT_EQ(whole[1], ControlMessage(Ping{1, 2}));
    // A frame pieced together from two feeds is the framer's copy, as it must be: its buffer is used again.
    const auto rest = framer.feedInPlace(block.slice(cut, 500));
    ASSERT_EQ(rest.size(), 1u);
    ASSERT_TRUE(rest[0].is<FileData>());
    EXPECT_EQ(*rest[0].as<FileData>(), piece);
    EXPECT_FALSE(inBlock(*rest[0].as<FileData>()));
}

// A frame length must lie between 2, room for the type alone, and 4194304. A value outside cannot
// be skipped, as the start of the next frame is then unknown, so the framer stays failed.
TEST(ControlFramer, LengthsOutOfRangeEndTheStream) {
    struct Case {
        Bytes bytes;
        std::string error;
    };
    // Lengths are judged as soon as their four bytes are there: the first and third cases hold
    // nothing more. 0, 0x40, 0, 1 is 0x400001, or 4194305, one past the limit.
    const std::vector<Case> cases = {
        {hex({0, 0, 0, 1}), "bad control message length 1"},
        {hex({0, 0, 0, 0, 0, 4}), "bad control message length 0"},
        {hex({0, 0x40, 0, 1}), "bad control message length 4194305"},
        {hex({0xFF, 0xFF, 0xFF, 0xFF, 0, 1}), "bad control message length 4294967295"},
    };
    for (const auto& c : cases) {
        ControlFramer framer;
        EXPECT_EQ(thrownText([&] { framer.feed(c.bytes); }), c.error);
        // The framer is done: further bytes meet the same error.
        EXPECT_EQ(thrownText([&] { framer.feed(ControlMessage(Ping{}).encoded()); }), c.error);
    }
    // The largest length is taken and waits for its payload.
    ControlFramer framer;
    // 0x400000 is 4194304, the limit itself. Type 24 and one payload byte bring the count to 7,
    // and all of them stay buffered, prefix included.
    EXPECT_TRUE(framer.feed(hex({0, 0x40, 0, 0, 0, 24, 1})).empty());
    EXPECT_EQ(framer.buffered(), 7u);

    // A bad frame after good ones throws, and the good ones of that call are not handed out.
    ControlFramer other;
    const Bytes stream = cat(ControlMessage(Ping{}).encoded(), hex({0, 0, 0, 1}));
    EXPECT_THROW(other.feed(stream), WireError);
}

TEST(ControlFramer, AFourMebibyteFrameArrivesInPieces) {
    const ControlMessage big(
        ClipboardContent(ClipboardContent::Kind::image, Bytes(ControlFramer::maxMessage - 3, 0xAB)));
    const Bytes wire = big.encoded();
    ASSERT_EQ(wire.size(), ControlFramer::maxMessage + 4u);
    ControlFramer framer;
    std::vector<ControlMessage> got;
    for (std::size_t at = 0; at < wire.size(); at += 65536) {
        // The wire is 4194308 bytes: 64 pieces of 65536 and a last one of 4, for which min
        // shortens the span so that it does not run past the end.
        auto piece = ByteView(wire).subspan(at, std::min<std::size_t>(65536, wire.size() - at));
        for (auto& m : framer.feed(piece))
            got.push_back(std::move(m));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], big);
}

} // namespace control_message_tests
