// Writes each fuzz target's seed corpus from valid encodings: fuzz-seeds <folder> makes <folder>/<target>/.

#include "FuzzSupport.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Media/Fragmenter.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"
#include "QuorvaneKit/Pairing/NearbyPairing.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// One target's folder and the number of its next seed. Each maker below takes a Corpus by value
// and main hands it a fresh one, so numbering starts at seed-0 in each folder.
class Corpus {
public:
    Corpus(const fs::path& root, const std::string& name) : folder_(root / name) {
        // Makes missing parent folders as well and accepts a folder that is already there, so the
        // program can be run again on the same root.
        fs::create_directories(folder_);
    }
    void add(ByteView bytes) {
        // Opening truncates, so a later run replaces the seeds with the same numbers. Binary mode
        // keeps a 0x0A byte from being changed on platforms that translate line ends.
        std::ofstream out(folder_ / ("seed-" + std::to_string(next_++)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // For targets that read their first byte as a selector: mode 3 with "ab" is written as the
    // three bytes 03 61 62.
    void add(std::uint8_t mode, ByteView bytes) {
        Bytes all{mode};
        all.insert(all.end(), bytes.begin(), bytes.end());
        add(all);
    }
    void add(std::string_view text) { add(asBytes(text)); }
    void add(std::uint8_t mode, std::string_view text) { add(mode, asBytes(text)); }

private:
    fs::path folder_;
    int next_ = 0;
};

// Every message kind in its default form, where that form can be written.
template <std::size_t... I> std::vector<Bytes> defaultMessages(std::index_sequence<I...>) {
    std::vector<Bytes> out;
    // Called once for each index by the fold below, so the messages come out in the order of the
    // payload variant's alternatives.
    auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
        using Case = std::variant_alternative_t<N, ControlMessage::Payload>;
        // Without this compile-time test, a payload type with no default constructor would stop
        // the whole template from compiling.
        if constexpr (std::is_default_constructible_v<Case>) {
            try {
                // A default form the encoder refuses by throwing is skipped. The result can
                // therefore be shorter than the variant, and a position in it is not the
                // alternative's index.
                out.push_back(ControlMessage(Case{}).encoded());
            } catch (const std::exception&) {
            }
        }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    return out;
}

// Used twice: wrapped in control messages by controlSeeds and in their bare encoding by
// inputEventSeeds, so an event added here reaches both corpora.
std::vector<InputEvent> sampleEvents() {
    return {InputEvent::pointerMove(1.5f, -2.0f),
            InputEvent::button(1, true, 2),
            InputEvent::scroll(0, -3, InputEvent::ScrollPhase::began),
            InputEvent::key(0x24, true, InputEvent::KeyModifiers::shift),
            InputEvent::pointerAbsolute(0.25f, 0.75f),
            InputEvent::text("héllo"),
            InputEvent::character("é", InputEvent::KeyModifiers::option),
            InputEvent::mediaKey(InputEvent::MediaKey::playPause),
            InputEvent::magnify(0.1f, InputEvent::GesturePhase::began),
            InputEvent::smartMagnify(),
            InputEvent::rotate(12, InputEvent::GesturePhase::changed),
            InputEvent::lockScreenText("pw"),
            InputEvent::passwordPromptText("pw"),
            InputEvent::gamepad(GamepadState{}),
            InputEvent::gamepadGone(1)};
}

void controlSeeds(Corpus corpus) {
    // The index sequence comes from the variant's size, so a new message kind gets its seed with
    // no edit here, provided it has a default form that encodes.
    auto frames = defaultMessages(std::make_index_sequence<std::variant_size_v<ControlMessage::Payload>>{});
    Bytes all;
    for (const auto& frame : frames) {
        // The selector follows from the frame's length, so it varies between seeds: a 10-byte
        // frame gets 5. The cast keeps the low eight bits, so a 600-byte frame gets 300 - 256 =
        // 44.
        corpus.add(static_cast<std::uint8_t>(frame.size() / 2), frame);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    for (const auto& event : sampleEvents())
        corpus.add(3, ControlMessage(event).encoded());
    // The frames collected above, back to back in one input, so a reader has to find where each
    // one ends.
    corpus.add(0x80, all);
}

void inputEventSeeds(Corpus corpus) {
    for (const auto& event : sampleEvents())
        corpus.add(event.encoded());
}

// One seed for each of four modes: the request as a handshake message, its plain JSON, the host's
// reply message and that reply's plain JSON. The fixed static and ephemeral keys keep the messages
// the same from run to run.
void handshakeSeeds(Corpus corpus) {
    HandshakeRequest request{HandshakeIntent::pair, "Phone", Bytes(16, 9), "phone"};
    HandshakeReply reply;
    reply.status = HandshakeStatus::ok;
    reply.hostName = "Mac";
    reply.locked = false;
    reply.addresses = std::vector<std::string>{"192.168.1.2", "mac.example.ts.net"};
    Bytes requestJson = json::encodePayload(request);
    Bytes replyJson = json::encodePayload(reply);

    // The device is given the public half of the very key the host below is built from. With
    // another host key, the host could not read the device's message.
    HandshakeInitiator device(DeviceKey(fuzz::clientStaticKey()),
                              DeviceKey(fuzz::hostStaticKey()).publicKeyBytes(), Secure::prologue(),
                              fuzz::clientEphemeralKey());
    HandshakeResponder host(DeviceKey(fuzz::hostStaticKey()), Secure::prologue(), fuzz::hostEphemeralKey());
    // Mode 2 reads the reply to a message 1 carrying "{}", so make exactly that exchange.
    Bytes message1 = device.writeMessage(asBytes(std::string_view("{}")));
    // The host has to take in message 1 before it can write the reply, because the reply's
    // encryption depends on the handshake so far.
    host.readMessage(message1);
    Bytes message2 = host.writeReply(replyJson).message;

    // A second initiator with the same keys, since the first has already written its opening
    // message around another payload and cannot start again.
    HandshakeInitiator other(DeviceKey(fuzz::clientStaticKey()),
                             DeviceKey(fuzz::hostStaticKey()).publicKeyBytes(), Secure::prologue(),
                             fuzz::clientEphemeralKey());
    corpus.add(0, other.writeMessage(requestJson));
    corpus.add(1, requestJson);
    corpus.add(2, message2);
    corpus.add(3, replyJson);
}

// One writer seals the three texts in the order the target's reader will open them, with the same
// key. The empty text matters: sealed, it is still a tag long, while its plain record has length
// zero.
void sealingSeeds(Corpus corpus) {
    StreamCipher writer(fuzz::recordKey());
    Bytes sealed, plain;
    for (std::string_view text : {"first record", "", "third"}) {
        fuzz::appendRecord(sealed, writer.seal(asBytes(text)));
        fuzz::appendRecord(plain, asBytes(text));
    }
    corpus.add(0, sealed);
    // Mode 1 is odd with bit 1 clear, so the target seals these records itself and checks that
    // each one opens to what went in.
    corpus.add(1, plain);
    // Mode 3 is odd with bit 1 set, so the target alters the last sealed record. That is "third",
    // 5 bytes plus the tag, so 3 % size picks byte 3 and the reader must refuse it.
    corpus.add(3, plain);
}

void mediaSeeds(Corpus corpus) {
    Bytes frame(3000);
    // A repeating pattern rather than zeros, so misplaced pieces show: byte 20 is 260 - 256 = 4.
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 13);
    MediaHeader header(42, MediaKind::video);
    header.frameID = 7;
    header.flags = VideoFlags::keyframe;
    std::uint32_t seq = 1;
    auto fragments = Fragmenter::fragment(frame, header, seq);
    auto parity = Fragmenter::parity(frame, header, 2, seq);

    // Everything, in order; then with the first fragment lost so parity repairs it.
    for (bool lose : {false, true}) {
        // Each pass starts a new sealer, so the seed with a loss does not carry on from the
        // records sealed for the complete one.
        PacketSealer sealer(fuzz::recordKey());
        Bytes plain, sealed;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            // The skip comes before both appends, so the plain and the sealed seed lack the same
            // fragment and the sealer never handles it.
            if (lose && i == 0) continue;
            fuzz::appendRecord(plain, fragments[i]);
            fuzz::appendRecord(sealed, sealer.seal(fragments[i]));
        }
        for (const auto& shard : parity) {
            fuzz::appendRecord(plain, shard);
            fuzz::appendRecord(sealed, sealer.seal(shard));
        }
        corpus.add(0, sealed);
        corpus.add(1, plain);
    }
    // A recovery point with a fragment missing.
    header.frameID = 8;
    // The same header object is reused under a new frame number, with its flags replaced rather
    // than added to, so the keyframe flag is gone.
    header.flags = VideoFlags::recoveryPoint;
    auto recovery = Fragmenter::fragment(frame, header, seq);
    Bytes plain;
    // Index 1 exists only if the frame splits into at least two fragments, so the 3000 bytes must
    // stay larger than one fragment holds. No parity goes in, so the missing piece cannot be
    // rebuilt.
    fuzz::appendRecord(plain, recovery[1]);
    corpus.add(1, plain);
}

// Two modes at three sizes make six seeds.
void fecSeeds(Corpus corpus) {
    for (std::uint8_t mode : {0, 1})
        for (std::size_t n : {8, 64, 400}) {
            Bytes b(n);
            // Adding n gives each size its own bytes: the 8-byte input starts with 8, the 64-byte
            // one with 64 and the 400-byte one with 400 - 256 = 144.
            for (std::size_t i = 0; i < n; ++i)
                b[i] = static_cast<std::uint8_t>(i * 31 + n);
            corpus.add(mode, b);
        }
}

void pairingCodeSeeds(Corpus corpus) {
    PairingCode one(DeviceKey(fuzz::hostStaticKey()).publicKeyBytes(), Bytes(16, 5), 47800, "Studio Mac",
                    {"192.168.1.2", "fe80::1%en0", "mac.example.ts.net"});
    // The short end of the format, with an empty name and no addresses, beside the full code above
    // that carries a name and three kinds of address.
    PairingCode bare(DeviceKey(fuzz::hostStaticKey()).publicKeyBytes(), Bytes(16, 0), 1, "", {});
    corpus.add(one.encoded());
    corpus.add(bare.encoded());
}

void nearbySeeds(Corpus corpus) {
    NearbyClient device(fuzz::clientStaticKey(), "Phone");
    NearbyHost host(fuzz::hostStaticKey(), "Studio Mac", 47800, {"192.168.1.2", "10.0.0.3"});
    corpus.add(0, device.hello());
    Bytes head = host.offerHead();
    // This insert takes a count and a value: it appends nonceSize bytes that each hold 3, filling
    // the place of the nonce after the offer's head.
    head.insert(head.end(), NearbyPairing::nonceSize, 3);
    corpus.add(1, head);
    // The lengths are written by hand and must match their texts: 5 for "Phone", 0x0a = 10 for
    // "Studio Mac", 0x0b = 11 for the address. The literal is split before the address because a
    // hex escape would otherwise swallow the digits that follow it.
    corpus.add(2, std::string_view("\x05Phone\x0aStudio Mac\x01\x02\x0b"
                                   "192.168.1.2"));
}

void jsonSeeds(Corpus corpus) {
    for (std::string_view text :
         {R"({"s":"text","i":-9007199254740993,"u":4294967295,"b":255,"d":1.5e300,"t":true,"x":"AAEC/w==",)"
          R"("l":["a","é"],"r":1})",
          R"([1,2.5,null,false,"\u00e9\ud83d\ude00",{"a":{"b":[[]]}}])", R"("")", "18446744073709551615",
          R"({"r":-0})"})
        corpus.add(text);
}

// The emulator's steps (FuzzTerminal.cpp): output as a 16-bit length and its bytes, or a resize.
void addOutput(Bytes& into, std::string_view output) {
    // A step byte with its low two bits clear means output. "ab" becomes 00 00 02 61 62; the
    // length field has 16 bits, so one piece must stay below 65536 bytes.
    into.push_back(0);
    fuzz::appendRecord(into, asBytes(output));
}
// Step 3 has both low bits set, which the target reads as a resize. It takes rows modulo 90 and
// columns modulo 300, so rows from 90 up wrap while a column byte is used as it is.
void addResize(Bytes& into, std::uint8_t rows, std::uint8_t columns) {
    into.insert(into.end(), {3, rows, columns});
}

// A full-screen program, lines that scroll, and output that once broke the engine, at sizes with resizes
// between the pieces.
void terminalSeeds(Corpus corpus) {
    const std::string_view screen =
        "\x1b[?1049h\x1b[2J\x1b[H\x1b[1;32mtop\x1b[0m - 10:00\x1b[5;10H\x1b[7m PID \x1b[27m"
        "\x1b[38;2;255;0;0mred\x1b[48;5;21mblue\x1b[0m caf\xc3\xa9 \xe7\x95\x8c\r\n"
        "\x1b[6n\x1b[c\x1b]0;title\x07\x1b[?2004h\x1b[?1049l";
    // The first two bytes are the starting size, rows then columns. The target takes them modulo
    // 70 and 250, so 24 by 80 stays as written.
    Bytes full{24, 80};
    // The cut at 40 falls inside the cursor move: the first piece ends in ESC [ 5 and the second
    // begins with ;10H. The resize thus arrives while the emulator is in the middle of a sequence.
    addOutput(full, screen.substr(0, 40));
    addResize(full, 10, 30);
    addOutput(full, screen.substr(40));
    corpus.add(full);
    Bytes lines{5, 20};
    for (int i = 0; i < 60; ++i) {
        addOutput(lines, "line " + std::to_string(i) + "\r\n");
        if (i % 20 == 19) addResize(lines, std::uint8_t(3 + i / 20), std::uint8_t(10 + i));
    }
    corpus.add(lines);
    for (std::string_view output : {std::string_view("\xe7\x95\x8c\x1b[999C\x1b[b"),
                                    std::string_view("ab\x1b[5C\xcc\x81\x1b[3b\x1b#6\x1b[99C\x1b[2b"),
                                    std::string_view("AB\xc2\x85\xc2\x85\x1b[K\x1b[4h\x1b[3@\x1b[2P"),
                                    std::string_view("\x1b[1;3r\x1b[?6h\x1b[?69h\x1b[2;5s\x1b[9L\x1b[9M")}) {
        Bytes one{24, 81};
        addOutput(one, output);
        // The same output runs twice, first on a wide screen and then after a shrink to 5 rows and
        // 2 columns, where its wide characters and long cursor moves meet the edge at once.
        addResize(one, 5, 2);
        addOutput(one, output);
        corpus.add(one);
    }
    // What a shell printed that crashed the engine, at two of the sizes it crashed at.
    std::ifstream file(std::string(QUORVANE_TESTDATA) + "/terminal/crashes-libvterm-244-bytes.bin",
                       std::ios::binary);
    // Stream-buffer iterators copy the bytes raw, with whitespace and zero bytes kept, which
    // formatted reading would not do.
    const std::string crashed{std::istreambuf_iterator<char>(file), {}};
    for (const auto& [rows, columns] : {std::pair<std::uint8_t, std::uint8_t>{24, 80}, {63, 49}}) {
        Bytes one{rows, columns};
        addOutput(one, crashed);
        corpus.add(one);
    }
}

// A message as the files and terminal targets take it: a selector byte, then the payload.
void addMessage(Bytes& into, std::uint8_t selector, const ControlMessage& message) {
    // The selector has to suit the message, and nothing here checks it. The terminal target uses
    // it modulo 8 as an index into its codes and takes the top bit as the sender, so 0x80 | 6 is
    // still index 6.
    Bytes record{selector};
    // The payload alone, without the message's code, because the target supplies the code from the
    // selector when it decodes.
    const Bytes payload = message.encodedPayload();
    record.insert(record.end(), payload.begin(), payload.end());
    fuzz::appendRecord(into, record);
}

// Files offered, sent in pieces and ended; a piece out of order, one past the size, a name with a path in
// it, and a file never ended.
void filesSeeds(Corpus corpus) {
    const auto piece = [](std::uint32_t id, std::uint64_t offset, std::string_view text) {
        return FileData{id, offset, Bytes(text.begin(), text.end())};
    };
    Bytes whole;
    // The offered size of 11 is the sum of the pieces, 6 for "hello " and 5 for "world", and the
    // second piece starts at offset 6 where the first stops.
    addMessage(whole, 0, FileOffer{1, "notes.txt", 11, 1700000000.5});
    addMessage(whole, 1, piece(1, 0, "hello "));
    addMessage(whole, 1, piece(1, 6, "world"));
    addMessage(whole, 2, FileEnd{1});
    corpus.add(whole);
    Bytes hostile;
    addMessage(hostile, 0, FileOffer{7, "../../etc/passwd", 4, std::nullopt});
    addMessage(hostile, 0, FileOffer{8, std::string(300, 'n') + ".txt", 3, std::nullopt});
    // Starts at offset 2 though nothing of file 7 has been sent yet.
    addMessage(hostile, 1, piece(7, 2, "ab"));
    // Four bytes for a file offered with a size of 3.
    addMessage(hostile, 1, piece(8, 0, "abcd"));
    addMessage(hostile, 0, FileOffer{9, ".partial", 0, -1e300});
    addMessage(hostile, 2, FileEnd{9});
    // The largest 64-bit size, so adding anything to it would overflow.
    addMessage(hostile, 0, FileOffer{10, "big", 0xFFFFFFFFFFFFFFFF, std::nullopt});
    addMessage(hostile, 5, FileCancel{7});
    addMessage(hostile, 3, FileAck{1, 5});
    addMessage(hostile, 4, FileResult{1, "saved", std::nullopt, std::string("x")});
    addMessage(hostile, 6, FileListRequest{2, "/"});
    corpus.add(hostile);
}

// The terminal's messages each way: output and acknowledgements, a resume from an offset, a keep notice and
// an ending (a selector's top bit: sent by the host).
void termFlowSeeds(Corpus corpus) {
    const auto bytes = [](std::string_view text) { return TermBytes{Bytes(text.begin(), text.end())}; };
    Bytes exchange{40};
    addMessage(exchange, 0x80 | 6, TermKept{"KEPT0123456789abcdefgh", 3600, 0});
    for (int i = 0; i < 8; ++i) {
        addMessage(exchange, 1, TermInput{bytes(std::string(4000, char('a' + i)))});
        addMessage(exchange, 0x80 | 2, TermOutput{bytes(std::string(4000, char('a' + i)))});
        // Acknowledgements count from the start rather than per message, so they run 4000, 8000
        // and on to 32000.
        addMessage(exchange, 4, TermAck{std::uint64_t(4000 * (i + 1))});
    }
    // Uses the id the target gives its own kept shell, and an offset inside the 32000 bytes the
    // loop produced.
    addMessage(exchange, 0, TermOpen{120, 40, true, std::string("KEPT"), std::uint64_t(9000)});
    addMessage(exchange, 3, TermSize{0, 65535});
    addMessage(exchange, 0x80 | 5, TermEnd{"locked", std::nullopt, std::nullopt, std::int64_t(600)});
    // Far beyond anything sent. The target requires such an acknowledgement to leave the flow
    // unchanged.
    addMessage(exchange, 4, TermAck{0xFFFFFFFFFFFFFFFF});
    addMessage(exchange, 0x80 | 5, TermEnd{"gone", 1, std::string("detail"), std::nullopt});
    addMessage(exchange, 7, TermClose{});
    corpus.add(exchange);
}

// Pictures as hosts send them and as a hostile one might: small and large, each subsampling, grey,
// progressive, one larger than the window bar allows, and one cut short; the first byte picks the place it is
// shown in.
void jpegSeeds(Corpus corpus) {
    struct Made {
        int width, height, subsampling, flags;
        std::uint8_t place;
    };
    const Made made[] = {{16, 16, TJSAMP_444, 0, 0},
                         {200, 125, TJSAMP_420, 0, 0},
                         {480, 300, TJSAMP_422, 0, 3},
                         {64, 48, TJSAMP_GRAY, 0, 2},
                         {120, 90, TJSAMP_420, TJFLAG_PROGRESSIVE, 0},
                         {600, 40, TJSAMP_444, 0, 0},
                         {1, 1, TJSAMP_444, 0, 1}};
    tjhandle handle = tjInitCompress();
    if (!handle) return;
    for (const auto& one : made) {
        Bytes rgb(std::size_t(one.width) * std::size_t(one.height) * 3);
        // Dividing by the row's byte length gives the row number, so each row is shifted by 13
        // more. At width 16, byte 48 opens row 1 with 336 + 13 = 349, which is 93 in eight bits.
        for (std::size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = std::uint8_t((i * 7 + i / std::size_t(one.width * 3) * 13) & 0xFF);
        // A null pointer with size 0 makes the library allocate the output itself. That buffer is
        // the library's, so it is copied into a Bytes below and released with tjFree, not delete.
        unsigned char* data = nullptr;
        unsigned long size = 0;
        if (tjCompress2(handle, rgb.data(), one.width, 0, one.height, TJPF_RGB, &data, &size, one.subsampling,
                        80, one.flags) == 0) {
            Bytes file(data, data + size);
            corpus.add(one.place, file);
            // Compares addresses, which works because the loop variable is a reference into the
            // table. It singles out the 200 by 125 picture, so reordering the table changes which
            // one is damaged.
            if (&one == &made[1]) {
                // Cut short, and the same with its header's width grown past any bound.
                corpus.add(one.place, ByteView(file).first(file.size() / 2));
                // The search starts after the two-byte start marker and looks for FF C0, the
                // baseline frame header. Its height is at offsets 5 and 6 and its width at 7 and
                // 8, so the width becomes 65535. The bound keeps offset 8 inside the file.
                for (std::size_t at = 2; at + 9 < file.size(); ++at)
                    if (file[at] == 0xFF && file[at + 1] == 0xC0) {
                        file[at + 7] = 0xFF;
                        file[at + 8] = 0xFF;
                        break;
                    }
                corpus.add(one.place, file);
            }
        }
        tjFree(data);
    }
    tjDestroy(handle);
}

} // namespace

int main(int argc, char** argv) {
    // Checked before any Corpus is built, so a wrong call creates no folders.
    if (argc != 2) {
        std::cerr << "usage: fuzz-seeds <folder>\n";
        return 2;
    }
    fs::path root(argv[1]);
    controlSeeds(Corpus(root, "control"));
    inputEventSeeds(Corpus(root, "inputevent"));
    handshakeSeeds(Corpus(root, "handshake"));
    sealingSeeds(Corpus(root, "sealing"));
    mediaSeeds(Corpus(root, "media"));
    fecSeeds(Corpus(root, "fec"));
    pairingCodeSeeds(Corpus(root, "pairingcode"));
    nearbySeeds(Corpus(root, "nearby"));
    jsonSeeds(Corpus(root, "json"));
    terminalSeeds(Corpus(root, "terminal"));
    filesSeeds(Corpus(root, "files"));
    termFlowSeeds(Corpus(root, "termflow"));
    jpegSeeds(Corpus(root, "jpeg"));
    return 0;
}
