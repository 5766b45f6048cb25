/*
 * Checks that text from a peer is shortened by characters, not bytes, and that the control
 * messages and handshake payloads built here are shortened while being decoded. The first two
 * tests pin down cutPeerText with literal expectations. The last one then uses its result as the
 * expected value, so it proves that the cut is applied, not that the cut is right.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(PeerText, LongTextKeepsItsFirstCharactersAndEndsInAnEllipsis) {
    const std::string e = "\xC3\xA9";             // é, two bytes
    const std::string smile = "\xF0\x9F\x99\x82"; // four bytes
    struct Row {
        const char* name;
        std::string text;
        std::size_t longest;
        std::string cut;
    };
    // The ellipsis counts toward the limit: six letters with a limit of 5 keep four and gain the
    // ellipsis, and a limit of one leaves the ellipsis alone.
    const std::vector<Row> rows = {
        {"short", "Studio", 10, "Studio"},
        {"exactly at the limit", "abcde", 5, "abcde"},
        {"one over", "abcdef", 5, "abcd\u2026"},
        {"empty", "", 5, ""},
        {"more bytes than the limit, but not more characters", e + e + e, 3, e + e + e},
        {"two-byte characters", e + e + e + e, 3, e + e + "\u2026"},
        {"four-byte characters", smile + "ab" + smile + smile, 3, smile + "a\u2026"},
        {"a limit of one", "ab", 1, "\u2026"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(cutPeerText(row.text, row.longest), row.cut) << row.name;
    // An absent text stays absent instead of turning into an empty one.
    EXPECT_EQ(cutPeerText(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(cutPeerText(std::optional<std::string>("abcdef"), 5), "abcd\u2026");
}

TEST(PeerText, AHugeTextIsCutToTheStandardLengthWhereverItIsCut) {
    std::string huge;
    for (int i = 0; i < 1'000'000; ++i)
        huge += "\xE2\x82\xAC"; // €, three bytes
    const auto cut = cutPeerText(huge);
    // The kept characters take three bytes apiece and so does the ellipsis, so a cut inside a
    // character would make this size wrong.
    EXPECT_EQ(cut.size(), (peerTextLongest - 1) * 3 + 3);
    EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");
}

// Every reason, name and word that arrives in a message is cut as it is read; what is written goes out whole.
TEST(PeerText, MessagesCutTheirTextsAsTheyAreRead) {
    const std::string huge(100'000, 'x');
    const std::string cut = cutPeerText(huge);
    // Sends the message through the real encoder and framer, since the cut happens on reading. If
    // no message comes out, at(0) throws instead of reading past the end.
    const auto readBack = [](const ControlMessage& message) {
        const Bytes frame = message.encoded();
        ControlFramer framer;
        auto messages = framer.feed(frame);
        EXPECT_EQ(messages.size(), 1u);
        return messages.at(0);
    };
    const auto reject = readBack(Reject{huge, huge});
    EXPECT_EQ(reject.as<Reject>()->reason, cut);
    EXPECT_EQ(reject.as<Reject>()->detail, cut);
    const auto bye = readBack(Bye{huge, huge});
    EXPECT_EQ(bye.as<Bye>()->detail, cut);
    Hello hello;
    hello.clientName = huge;
    EXPECT_EQ(readBack(hello).as<Hello>()->clientName, cut);
    HelloAck ack;
    ack.hostName = huge;
    EXPECT_EQ(readBack(ack).as<HelloAck>()->hostName, cut);

    // The payload is written as raw JSON, so the long text reaches the decoder without passing
    // through the reply type first.
    const auto reply = json::decodePayload<HandshakeReply>(
        json::write(json::Value{{"status", huge}, {"hostName", huge}, {"kind", huge}}));
    EXPECT_EQ(reply.status.text(), cut);
    EXPECT_EQ(reply.hostName, cut);
    EXPECT_EQ(reply.kind, cut);
    const auto request =
        json::decodePayload<HandshakeRequest>(json::write(json::Value{{"intent", huge}, {"name", huge}}));
    EXPECT_EQ(request.intent.text(), cut);
    EXPECT_EQ(request.name, cut);
}

} // namespace
} // namespace quorvane
