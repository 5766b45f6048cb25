/*
 * Tests the messages that open, keep alive and end a session: `Hello`, its answers `HelloAck` and
 * `Reject`, then `Ping`, `Pong` and `Bye`. `read` takes handwritten JSON, for input that is
 * incomplete or wrong, while `overTheWire` returns a message as the other side would receive it.
 * Optional keys may be missing or null and fall back to defaults, but a value of the wrong type or
 * range is an error. Refusals and endings travel as a reason and a detail, and the receiver makes
 * the user's sentence from them.
 */
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"
#include "Support/Payloads.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// Holds the required keys and no others. Later tests extend it by replacing the closing brace, so
// it must end with exactly that character.
constexpr const char* minimalHello =
    R"({"version":2,"capabilities":64,"clientName":"Air","viewportWidth":2940,"viewportHeight":1912,)"
    R"("scale":2,"fps":60})";

// Fills the optional fields except `secondDisplay`, whose absence from the JSON is checked
// separately.
HelloAck fullAck() {
    HelloAck ack;
    ack.version = Wire::protocolVersion;
    ack.capabilities = Capabilities{Capabilities::hevc, Capabilities::dock};
    ack.hostName = "Studio";
    // The largest 64-bit value, which neither a signed integer nor a double can hold exactly.
    ack.sessionToken = 0xFFFF'FFFF'FFFF'FFFFull;
    ack.mediaPort = Wire::defaultPort;
    ack.path = "lan";
    ack.inputAllowed = true;
    // The two keys have different fill bytes, so a mix-up of the directions would show in a
    // comparison.
    ack.mediaKeyToHost = Bytes(32, 0xA5);
    ack.mediaKeyToClient = Bytes(32, 0x5A);
    // Alternating values reveal two neighbouring permissions being swapped.
    ack.permissions = DevicePermissions(true, false, true, false, true, false, true);
    ack.moreCapabilities = MoreCapabilities::privacyMode;
    ack.sessionChoices = SessionChoices{true, false, SessionEndAction::lock};
    return ack;
}

} // namespace

TEST(SessionMessages, AHelloWithOnlyTheRequiredKeysGetsTheHostsDefaults) {
    const auto hello = read<Hello>(minimalHello);
    EXPECT_EQ(hello.clientName, "Air");
    EXPECT_EQ(hello.scalePercentOrDefault(), 100);
    EXPECT_TRUE(hello.wantsCursorInVideo());
    EXPECT_TRUE(hello.wantsAudio());
    EXPECT_FALSE(hello.wantsChroma444());
    EXPECT_EQ(hello.bitrateLimit(), std::nullopt);
    EXPECT_TRUE(hello.moreCaps().isEmpty());
    EXPECT_EQ(hello.sessionChoices, std::nullopt);

    auto withoutAudioBit = hello;
    // The `audio` key is absent, so the capability bit decides. The minimal hello has that bit,
    // and input alone does not.
    withoutAudioBit.capabilities = Capabilities::input;
    EXPECT_FALSE(withoutAudioBit.wantsAudio());
    // A negative bitrate is treated as no limit and does not raise an error.
    withoutAudioBit.maxBitrate = -5;
    EXPECT_EQ(withoutAudioBit.bitrateLimit(), std::nullopt);
}

TEST(SessionMessages, OptionalKeysRoundTripAndNullMeansAbsent) {
    Hello hello = read<Hello>(minimalHello);
    // The values differ from the defaults checked above, such as 150 against 100 percent, so a key
    // lost on the way cannot go unnoticed.
    hello.scalePercent = 150;
    hello.cursorInVideo = false;
    hello.audio = false;
    hello.chroma444 = true;
    hello.maxBitrate = 20'000'000;
    hello.favourSharp = true;
    hello.secondDisplay = false;
    hello.moreCapabilities = MoreCapabilities(0x80u | 0x40u); // an unassigned bit rides along
    hello.sessionChoices = SessionChoices{std::nullopt, true, SessionEndAction::sleepDisplay};
    hello.ownDisplay = true;
    EXPECT_EQ(overTheWire(hello), hello);

    // Swaps the final brace for two null keys, an unknown key and a new brace. The result must
    // equal the plain minimal hello.
    const auto nulls = read<Hello>(std::string(minimalHello)
                                       .replace(std::string(minimalHello).size() - 1, 1,
                                                R"(,"scalePercent":null,"moreCapabilities":null,"x":[1]})"));
    EXPECT_EQ(nulls, read<Hello>(minimalHello));

    const auto ack = fullAck();
    EXPECT_EQ(overTheWire(ack), ack);
    // The token is read exactly, beyond what a double holds.
    auto big = ack;
    // 2^53 + 1 is the first whole number a double cannot hold; read through one, it would come
    // back as 2^53.
    big.sessionToken = (1ull << 53) + 1;
    EXPECT_EQ(overTheWire(big).sessionToken, (1ull << 53) + 1);
    // An ordinary session leaves "secondDisplay" out.
    EXPECT_EQ(json::encode(ack).count("secondDisplay"), 0u);
}

TEST(SessionMessages, UnreadableOpeningMessagesAreErrors) {
    const std::string hello = minimalHello;
    // Cuts the closing brace and appends a key. For a key the hello already has, the bad value
    // comes second, so these cases also need the reader not to settle for the first one.
    auto helloWith = [&](const std::string& extra) {
        return hello.substr(0, hello.size() - 1) + "," + extra + "}";
    };
    // Values out of range must fail instead of wrapping: 65536 is one past the largest 16-bit
    // value and would otherwise turn into version 0.
    const std::vector<std::pair<const char*, std::string>> hellos = {
        {"no client name",
         R"({"version":2,"capabilities":0,"viewportWidth":1,"viewportHeight":1,"scale":2,"fps":60})"},
        {"version past 16 bits", helloWith(R"("version":65536)")},
        {"negative capabilities", helloWith(R"("capabilities":-1)")},
        {"fractional fps", helloWith(R"("fps":59.94)")},
        {"text scale", helloWith(R"("scale":"2")")},
        {"mistyped session choices", helloWith(R"("sessionChoices":{"blackout":1})")},
    };
    for (const auto& [what, text] : hellos)
        EXPECT_THROW(read<Hello>(text), json::JsonError) << what;

    // Starting from an encoded, valid ack means the appended key is the sole reason for a failure.
    const std::string ack = toString(json::encodePayload(fullAck()));
    auto ackWith = [&](const std::string& extra) {
        return ack.substr(0, ack.size() - 1) + "," + extra + "}";
    };
    // 18446744073709551616 is 2^64, one past the largest token, and port 70000 would wrap to 4464.
    // The last case is written in full because a key cannot be removed by appending.
    const std::vector<std::pair<const char*, std::string>> acks = {
        {"token past 64 bits", ackWith(R"("sessionToken":18446744073709551616)")},
        {"token as a fraction", ackWith(R"("sessionToken":1.5)")},
        {"port past 16 bits", ackWith(R"("mediaPort":70000)")},
        {"key that is not base64", ackWith(R"("mediaKeyToHost":"***")")},
        {"permission of the wrong kind", ackWith(R"("permissions":{"control":"no"})")},
        {"no path", R"({"version":2,"capabilities":0,"hostName":"h","sessionToken":1,"mediaPort":1})"},
    };
    for (const auto& [what, text] : acks)
        EXPECT_THROW(read<HelloAck>(text), json::JsonError) << what;
}

TEST(SessionMessages, MediaKeysMustBothBeThereAndWhole) {
    auto ack = fullAck();
    EXPECT_TRUE(ack.hasMediaKeys());
    // One byte short of the 32 needed, which counts the same as a missing key.
    ack.mediaKeyToClient = Bytes(31, 1);
    EXPECT_FALSE(ack.hasMediaKeys());
    ack.mediaKeyToClient.reset();
    EXPECT_FALSE(ack.hasMediaKeys());
}

TEST(SessionMessages, RefusalsAndEndingsAreWordedForTheUser) {
    // The host's version comes first, which gives "(2 and 1)" in the text. The expected sentence
    // holds the 2 literally and has to change along with `Wire::protocolVersion`.
    const auto version = Reject::versionMismatch(Wire::protocolVersion, 1);
    EXPECT_EQ(version.reason, "version");
    EXPECT_EQ(version.detail,
              "Quorvane Host on that computer and Quorvane on this device are different versions "
              "(2 and 1). Update both so they match.");
    EXPECT_EQ(overTheWire(version).userText("Studio"), version.detail);
    // A detail is shown as it stands; when it is empty, the sentence is built from the host's name
    // and the reason code.
    EXPECT_EQ((Reject{"codec", ""}).userText("Studio"), "Studio refused the connection (codec).");
    EXPECT_EQ(Reject::inUseBy("Pad").detail, "Pad is connected to that computer, and this device may do less "
                                             "there than it may, so it cannot take over.");

    struct Case {
        Bye bye;
        std::string text;
        bool lost;
    };
    // For a takeover the detail is the name of the other device, with a general wording when it is
    // empty. A reason without its own sentence, such as host-stopped, is shown as its code. Of
    // these endings, only the silent client leaves the session lost.
    const std::vector<Case> cases = {
        {{Bye::takeover, ""}, "Another device took over Studio.", false},
        {{Bye::takeover, "Kim's iPad"}, "Kim's iPad took over Studio.", false},
        {{Bye::hostQuit, ""}, "Quorvane Host was quit.", false},
        {{Bye::unpaired, ""}, "This device was removed from Studio's list of paired devices.", false},
        {{Bye::clientSilent, ""}, "Studio stopped hearing from this device.", true},
        {{Bye::endedAtMac, Bye::endedAtMacDetail}, "The session was ended at the computer.", false},
        {{Bye::hostStopped, ""}, "Studio ended the session (host-stopped).", false},
        {Bye::secondDisplayFailed("no room"),
         "That computer could not make a second display for this device (no room).", false},
    };
    for (const auto& c : cases) {
        // The text is taken from the received copy, so it can depend on nothing but the fields
        // that travel.
        const Bye received = overTheWire(c.bye);
        EXPECT_EQ(received.userText("Studio"), c.text) << c.bye.reason;
        EXPECT_EQ(received.leavesSessionLost(), c.lost) << c.bye.reason;
    }
    EXPECT_EQ(HelloAck::versionMismatchText("Studio"),
              "Studio and this device have different versions of Quorvane. Update both so they match.");
    // The detail key is required even when there is nothing to say: an empty string passes, a
    // missing key does not.
    EXPECT_THROW(read<Bye>(R"({"reason":"client-quit"})"), json::JsonError);
}

TEST(SessionMessages, PongEchoesThePingWithTheHostsClock) {
    // Uses the largest 32-bit sequence number and a time beyond 2^53, so narrowing either one
    // would be noticed.
    const Ping sent{0xFFFF'FFFFu, (1ull << 60) + 7};
    const Ping atHost = overTheWire(sent);
    // The answer returns the sequence number and the client's time untouched and adds the host's
    // clock, so the client can match it to its ping and measure the delay on its own clock.
    const Pong atClient = overTheWire(Pong::answering(atHost, 123456789));
    EXPECT_EQ(atClient, (Pong{sent.seq, sent.clientMicros, 123456789}));
    // 4294967296 is 2^32, one past the largest sequence number.
    EXPECT_THROW(read<Ping>(R"({"seq":4294967296,"clientMicros":0})"), json::JsonError);
    EXPECT_THROW(read<Pong>(R"({"seq":1,"clientMicros":0})"), json::JsonError);
}
