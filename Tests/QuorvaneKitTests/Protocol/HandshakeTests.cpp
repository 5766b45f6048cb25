/*
 * Checks the JSON form of the handshake: a request with an intent and a name, and the reply with a
 * status and a host name. Values are written with toJson or encodePayload and read back with
 * decodePayload, which throws JsonError for missing or badly typed fields but passes over unknown
 * keys. The later tests cover what a reply tells its receiver: from() adds the host's kind and
 * addresses, fittedAddresses() cleans, orders and limits the address list, and isTailscale()
 * decides which entries go first.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using Addresses = std::vector<std::string>;

// Leaves the optional fields unset, so whatever a test finds in them after from() was put there by
// that call.
HandshakeReply reply(HandshakeStatus status, const char* hostName) {
    HandshakeReply out;
    out.status = status;
    out.hostName = hostName;
    return out;
}

TEST(HandshakeTests, RequestCarriesTheSecretOnlyWhenPairing) {
    const HandshakeRequest pair{HandshakeIntent::pair, "Studio", Bytes(16, 0xab), "mac"};
    const auto value = pair.toJson();
    const std::string secret = value.at("secret").get<std::string>();
    // The secret travels as base64: 16 bytes are five groups of three plus one byte over, which
    // makes 20 + 4 = 24 characters ending in two padding signs.
    EXPECT_EQ(secret.size(), 24u);
    EXPECT_TRUE(secret.ends_with("=="));
    EXPECT_EQ(json::decodePayload<HandshakeRequest>(json::encodePayload(pair)), pair);

    const HandshakeRequest status{HandshakeIntent::status, "Mac", std::nullopt, std::nullopt};
    // Empty optionals are left out of the object altogether, not written as null.
    EXPECT_EQ(json::writeText(status.toJson()), R"({"intent":"status","name":"Mac"})");
    EXPECT_EQ(json::decodePayload<HandshakeRequest>(json::encodePayload(status)), status);
}

TEST(HandshakeTests, IntentAndStatusWordsReadBackAndUnknownWordsPassThrough) {
    const std::vector<std::pair<HandshakeIntent, std::string>> intents = {
        {HandshakeIntent::pair, "pair"},     {HandshakeIntent::connect, "connect"},
        {HandshakeIntent::status, "status"}, {HandshakeIntent::lock, "lock"},
        {HandshakeIntent::files, "files"},   {HandshakeIntent::terminal, "terminal"},
    };
    for (const auto& [intent, word] : intents) {
        EXPECT_EQ(toString(intent), word);
        HandshakeIntent read{};
        EXPECT_TRUE(parse(word, read));
        EXPECT_EQ(read, intent);
    }
    const std::vector<std::pair<HandshakeStatus, std::string>> statuses = {
        {HandshakeStatus::ok, "ok"},
        {HandshakeStatus::paired, "paired"},
        {HandshakeStatus::pairingRefused, "pairing-refused"},
        {HandshakeStatus::notPaired, "not-paired"},
        {HandshakeStatus::lockOff, "lock-off"},
        {HandshakeStatus::filesOff, "files-off"},
        {HandshakeStatus::terminalOff, "terminal-off"},
    };
    for (const auto& [status, word] : statuses) {
        EXPECT_EQ(toString(status), word);
        HandshakeStatus read{};
        EXPECT_TRUE(parse(word, read));
        EXPECT_EQ(read, status);
    }

    // A word this build does not know is no known value, and goes out again exactly as it came.
    const auto reply = json::decodePayload<HandshakeReply>(asBytes(R"({"status":"Busy","hostName":"h"})"));
    // Unlike an unknown word, a status of the wrong JSON type or a missing one is an error.
    EXPECT_EQ(reply.status.value(), std::nullopt);
    EXPECT_FALSE(reply.status == HandshakeStatus::ok);
    EXPECT_EQ(reply.status.text(), "Busy");
    EXPECT_EQ(json::writeText(reply.toJson()), R"({"hostName":"h","status":"Busy"})");
}

TEST(HandshakeTests, PayloadsThatCannotBeReadAreRefused) {
    // In turn: no intent, no name, an intent that is a number, a secret that is not base64, an
    // array in place of an object, and text that is not JSON.
    for (const char* text : {R"({"name":"x"})", R"({"intent":"pair"})", R"({"intent":1,"name":"x"})",
                             R"({"intent":"pair","name":"x","secret":"not base64!"})", "[]", "{"})
        EXPECT_THROW(json::decodePayload<HandshakeRequest>(asBytes(text)), json::JsonError) << text;
    // Optional reply fields may be absent, but one that is present with the wrong type refuses the
    // whole payload.
    for (const char* text :
         {R"({"status":"ok"})", R"({"hostName":"h"})", R"({"status":"ok","hostName":"h","locked":"yes"})",
          R"({"status":"ok","hostName":"h","addresses":"1.2.3.4"})",
          R"({"status":"ok","hostName":"h","mac":5})"})
        EXPECT_THROW(json::decodePayload<HandshakeReply>(asBytes(text)), json::JsonError) << text;

    const auto request = json::decodePayload<HandshakeRequest>(
        asBytes(R"({"intent":"connect","name":"x","kind":"MAC","extra":true,"secret":null})"));
    // The kind is lowercased on reading, and a null secret counts as absent.
    EXPECT_EQ(request.kind, "mac");
    EXPECT_FALSE(request.secret.has_value());
    // A malformed kind is dropped while the rest of the request is still accepted, and so is the
    // unknown intent "c".
    EXPECT_FALSE(json::decodePayload<HandshakeRequest>(asBytes(R"({"intent":"c","name":"x","kind":"a b"})"))
                     .kind.has_value());
}

TEST(HandshakeTests, ReplyRoundTripsWithMacStatus) {
    MacStatus mac;
    mac.busy = 0.25;
    mac.hostVersion = "1.2";
    const HandshakeReply full{HandshakeStatus::ok,     "Studio", true, false, mac, true, false, "mac",
                              Addresses{"100.100.1.1"}};
    const auto value = full.toJson();
    EXPECT_EQ(value.at("mac").at("hostVersion"), "1.2");
    EXPECT_EQ(json::decodePayload<HandshakeReply>(json::encodePayload(full)), full);
}

TEST(HandshakeTests, RepliesToStrangersNameNothing) {
    // With notPaired, from() adds neither kind nor addresses, so an unpaired caller learns nothing
    // about the host from them.
    const HandshakeReply refusal = reply(HandshakeStatus::notPaired, "");
    const auto sent = refusal.from("mac", {"192.168.1.20"});
    EXPECT_FALSE(sent.kind.has_value());
    EXPECT_FALSE(sent.addresses.has_value());

    const auto ok = reply(HandshakeStatus::ok, "Studio").from("mac", {"192.168.1.20"});
    EXPECT_EQ(ok.kind, "mac");
    EXPECT_EQ(ok.addresses, Addresses{"192.168.1.20"});
    // Loopback is filtered out, and a list left empty becomes an absent field.
    const auto onlyLoopback = reply(HandshakeStatus::ok, "Studio").from("mac", {"127.0.0.1"});
    EXPECT_FALSE(onlyLoopback.addresses.has_value());
}

TEST(HandshakeTests, FittedAddresses) {
    const std::string magic = "studio.tail1234.ts.net.";
    // Each pair holds the given list and the expected one. Entries are trimmed, loopback and
    // link-local ones go (fe80 through febf for IPv6), and a repeat that differs only in case is
    // dropped in favour of the first spelling. Tailscale entries move to the front, the others
    // keep their order, and at most four remain.
    const std::vector<std::pair<Addresses, Addresses>> cases = {
        {{" 192.168.1.20 ", "127.0.0.1", "169.254.3.4", "100.101.102.103", "Studio.local", "studio.LOCAL"},
         {"100.101.102.103", "192.168.1.20", "Studio.local"}},
        {{"10.0.0.1", magic, "100.128.0.1", "100.63.255.255"},
         {magic, "10.0.0.1", "100.128.0.1", "100.63.255.255"}},
        {{"::1", "fe80::1%en0", "FE80::abcd", "febf::1", "0:0:0:0:0:0:0:1", "fd00::5", "2001:db8::1"},
         {"fd00::5", "2001:db8::1"}},
        {{"a.b", "c.d", "e.f", "g.h", "100.64.0.1", "i.j"}, {"100.64.0.1", "a.b", "c.d", "e.f"}},
        {{"", "  ", "\n"}, {}},
        // Not addresses, so kept as names.
        {{"127.0.0", "127.0.0.1000", "1:2:3", "::1::"}, {"127.0.0", "127.0.0.1000", "1:2:3", "::1::"}},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(HandshakeReply::fittedAddresses(given), expected);

    const std::string longName(100, 'n');
    const Addresses longOnes = {longName + "1", longName + "2", longName + "3", longName + "4"};
    const auto fitted = HandshakeReply::fittedAddresses(longOnes);
    // The size limit counts the JSON text: two names of 101 characters take 2 * 103 + 3 = 209
    // bytes, and a third would bring that to 313.
    EXPECT_EQ(fitted, Addresses(longOnes.begin(), longOnes.begin() + 2));
    EXPECT_LE(json::write(json::encode(fitted)).size(), HandshakeReply::addressesBudget);
    // A single entry that is too long is cut to 120 characters, not dropped.
    EXPECT_EQ(HandshakeReply::fittedAddresses({std::string(130, 'x')}), Addresses{std::string(120, 'x')});
}

TEST(HandshakeTests, TailscaleAddresses) {
    for (const char* yes : {"100.64.0.0", "100.127.255.255", "mac.example.ts.net", "MAC.EXAMPLE.TS.NET."})
        EXPECT_TRUE(HandshakeReply::isTailscale(yes)) << yes;
    // The first two lie just outside the range, and the last has only three parts, so it is no
    // address.
    for (const char* no :
         {"100.128.0.1", "100.63.255.255", "fd7a:115c:a1e0::1", "ts.net.example", "100.64.0"})
        EXPECT_FALSE(HandshakeReply::isTailscale(no)) << no;
}

} // namespace
} // namespace quorvane
