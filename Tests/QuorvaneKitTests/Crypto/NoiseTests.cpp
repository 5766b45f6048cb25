/*
 * Checks the Noise IK handshake between an initiator and a responder, and the stream ciphers keyed
 * from its result. One test replays a JSON vector byte for byte; the others make new static keys
 * and mostly break one thing at a time, such as a length, a key or a single bit. The order of
 * calls is the initiator's writeMessage, the responder's readMessage and writeReply, then the
 * initiator's readReply. Both objects carry handshake state from call to call, so another attempt
 * needs new ones.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Crypto/Noise.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace quorvane::noise_tests {
namespace {

// Takes two digits at a time, so "0aff" gives the bytes 10 and 255. A lone last digit is dropped.
Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

template <class T> Bytes bytesOf(const T& value) {
    return Bytes(value.begin(), value.end());
}

json::Value publishedVector() {
    const std::string path = std::string(QUORVANE_TESTDATA) + "/noise-ik-25519-chachapoly-sha256.json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read test data " + path);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str()).at("vectors").at(0);
}

// Turns what f throws into a text the tests can compare. An exception of another type gets a
// prefix, and a call that does not throw gives "no error", so neither can pass for an expected
// SecureError description.
template <class F> std::string secureErrorOf(F&& f) {
    try {
        f();
    } catch (const SecureError& e) {
        return e.description();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

TEST(NoiseTests, ReproducesThePublishedVector) {
    const auto v = publishedVector();
    const auto field = [&](const char* key) { return hex(v.at(key).get<std::string>()); };
    const auto& messages = v.at("messages");
    const auto message = [&](int i, const char* key) {
        return hex(messages.at(i).at(key).get<std::string>());
    };

    const DeviceKey initiatorStatic(field("init_static"));
    const DeviceKey responderStatic(field("resp_static"));
    ASSERT_EQ(bytesOf(responderStatic.publicKey()), field("init_remote_static"));

    // The ephemeral keys come from the vector too. With random ones the ciphertexts could not be
    // compared with fixed bytes.
    HandshakeInitiator initiator(initiatorStatic, field("init_remote_static"), field("init_prologue"),
                                 field("init_ephemeral"));
    HandshakeResponder responder(responderStatic, field("resp_prologue"), field("resp_ephemeral"));

    const Bytes first = initiator.writeMessage(message(0, "payload"));
    EXPECT_EQ(first, message(0, "ciphertext"));
    const auto heard = responder.readMessage(first);
    EXPECT_EQ(heard.peerPublicKey, initiatorStatic.publicKey());
    EXPECT_EQ(heard.payload, message(0, "payload"));

    const auto reply = responder.writeReply(message(1, "payload"));
    EXPECT_EQ(reply.message, message(1, "ciphertext"));
    const auto answered = initiator.readReply(reply.message);
    EXPECT_EQ(answered.payload, message(1, "payload"));
    EXPECT_EQ(bytesOf(answered.keys.handshakeHash), field("handshake_hash"));
    EXPECT_EQ(reply.keys.handshakeHash, answered.keys.handshakeHash);
    EXPECT_EQ(answered.keys.send, reply.keys.receive);
    EXPECT_EQ(answered.keys.receive, reply.keys.send);

    // Each direction has its own cipher, made once before the loop because it counts its records:
    // a new one per message would start again at the first counter.
    StreamCipher initiatorSend(answered.keys.send), initiatorReceive(answered.keys.receive);
    StreamCipher responderSend(reply.keys.send), responderReceive(reply.keys.receive);
    for (std::size_t i = 2; i < messages.size(); ++i) {
        // Messages 0 and 1 were the handshake, so message 2 is the initiator's turn again.
        const bool fromInitiator = i % 2 == 0;
        const Bytes sealed = (fromInitiator ? initiatorSend : responderSend).seal(message(i, "payload"));
        EXPECT_EQ(sealed, message(i, "ciphertext")) << "transport message " << i;
        EXPECT_EQ((fromInitiator ? responderReceive : initiatorReceive).open(sealed), message(i, "payload"));
    }
}

// Both keys are default-constructed, so a test that declares a Pair works with newly made ones.
// The device plays the initiator and the host the responder.
struct Pair {
    DeviceKey device;
    DeviceKey host;
};

TEST(NoiseTests, FreshHandshakeAgreesAndCarriesBothPayloads) {
    const Pair keys;
    HandshakeInitiator initiator(keys.device, keys.host.publicKeyBytes());
    HandshakeResponder responder(keys.host);
    const Bytes first = initiator.writeMessage({});
    // With an empty payload: 32 bytes of ephemeral key, 48 for the encrypted static key (32 and a
    // 16-byte tag) and 16 for the payload's tag.
    EXPECT_EQ(first.size(), 96u);
    const auto heard = responder.readMessage(first);
    EXPECT_TRUE(heard.payload.empty());
    EXPECT_EQ(responder.remoteEphemeral(), std::optional(platform::Crypto::Key([&] {
                  platform::Crypto::Key k{};
                  std::copy_n(first.begin(), 32, k.begin());
                  return k;
              }())));
    const auto reply = responder.writeReply({});
    EXPECT_EQ(reply.message.size(), 48u);
    const auto answered = initiator.readReply(reply.message);
    EXPECT_EQ(answered.keys.send, reply.keys.receive);
    EXPECT_FALSE(answered.keys.send == answered.keys.receive);
}

TEST(NoiseTests, RefusesBadInputWithItsTexts) {
    const Pair keys;
    EXPECT_EQ(secureErrorOf([&] { HandshakeInitiator(keys.device, Bytes(31, 1)); }),
              "host key must be 32 bytes");
    EXPECT_EQ(secureErrorOf([&] { HandshakeInitiator(keys.device, Bytes(33, 1)); }),
              "host key must be 32 bytes");
    EXPECT_EQ(secureErrorOf([&] { HandshakeResponder(keys.host).writeReply({}); }),
              "reply before a message was read");

    HandshakeInitiator initiator(keys.device, keys.host.publicKeyBytes());
    const Bytes first = initiator.writeMessage({});
    // 95 here and 47 below are one byte less than the shortest message and reply, those with an
    // empty payload. The length check answers before any decryption, which would give another
    // error text.
    EXPECT_EQ(secureErrorOf([&] { HandshakeResponder(keys.host).readMessage(ByteView(first).first(95)); }),
              "handshake message too short");

    HandshakeResponder responder(keys.host);
    responder.readMessage(first);
    const Bytes reply = responder.writeReply({}).message;
    EXPECT_EQ(secureErrorOf([&] { initiator.readReply(ByteView(reply).first(47)); }),
              "handshake reply too short");
}

TEST(NoiseTests, LowOrderKeysGiveTheAllZeroText) {
    const Pair keys;
    const std::string allZero = "the other side's key gives an all-zero shared secret";
    // A host key that is a low-order point.
    HandshakeInitiator toBadHost(keys.device, Bytes(32, 0));
    // The constructor took the 32 zero bytes, since their length is right. The refusal comes when
    // the first message needs the shared secret.
    EXPECT_EQ(secureErrorOf([&] { toBadHost.writeMessage({}); }), allZero);

    // A message 1 whose ephemeral key is a low-order point.
    HandshakeInitiator initiator(keys.device, keys.host.publicKeyBytes());
    Bytes first = initiator.writeMessage({});
    std::fill_n(first.begin(), 32, 0);
    EXPECT_EQ(secureErrorOf([&] { HandshakeResponder(keys.host).readMessage(first); }), allZero);

    // A reply whose ephemeral key is a low-order point.
    HandshakeInitiator again(keys.device, keys.host.publicKeyBytes());
    HandshakeResponder responder(keys.host);
    responder.readMessage(again.writeMessage({}));
    Bytes reply = responder.writeReply({}).message;
    std::fill_n(reply.begin(), 32, 0);
    // Makes the key 1 rather than 0, another low-order point, so a check for zero key bytes alone
    // would not catch it.
    reply[0] = 1;
    EXPECT_EQ(secureErrorOf([&] { again.readReply(reply); }), allZero);
}

TEST(NoiseTests, AnyFlippedBitFailsTheNextDecryption) {
    const Pair keys;
    const Bytes payload = toBytes(R"({"intent":"status","name":"Mac"})");
    const Bytes ephemeralI(32, 3), ephemeralR(32, 5);
    HandshakeInitiator probe(keys.device, keys.host.publicKeyBytes(), Secure::prologue(), ephemeralI);
    const Bytes first = probe.writeMessage(payload);
    HandshakeResponder probeResponder(keys.host, Secure::prologue(), ephemeralR);
    probeResponder.readMessage(first);
    const Bytes reply = probeResponder.writeReply(payload).message;

    // A step of 7 bits is shorter than a byte, so each byte is hit at least once, at changing
    // positions: bit 7 is mask 0x80 of byte 0, bit 14 is mask 0x40 of byte 1.
    for (std::size_t bit = 0; bit < first.size() * 8; bit += 7) {
        Bytes bad = first;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        HandshakeResponder responder(keys.host);
        EXPECT_ANY_THROW(responder.readMessage(bad)) << "bit " << bit;
        // A failed read must not count as a message read, or the responder would answer a peer it
        // could not verify.
        EXPECT_EQ(secureErrorOf([&] { responder.writeReply({}); }), "reply before a message was read");
    }
    // The step of 5 reaches bit 255, the top bit of the reply's ephemeral key, which X25519
    // ignores. The shared secret stays the same there; decryption still fails because the key's
    // bytes go into the handshake hash that the tag covers.
    for (std::size_t bit = 0; bit < reply.size() * 8; bit += 5) {
        Bytes bad = reply;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        // Reusing ephemeralI makes this initiator write the same message 1 as the probe, so the
        // stored reply belongs to its handshake. With a random ephemeral key the reply would fail
        // even without a flipped bit.
        HandshakeInitiator initiator(keys.device, keys.host.publicKeyBytes(), Secure::prologue(), ephemeralI);
        initiator.writeMessage(payload);
        EXPECT_ANY_THROW(initiator.readReply(bad)) << "bit " << bit;
    }
}

TEST(NoiseTests, WrongHostKeyOrPrologueFailsAtTheHost) {
    const Pair keys;
    const DeviceKey stranger;
    HandshakeInitiator wrongHost(keys.device, stranger.publicKeyBytes());
    // The initiator cannot notice the wrong key while writing. The host derives a different
    // secret, so decryption fails there, with CryptoError rather than SecureError.
    EXPECT_THROW(HandshakeResponder(keys.host).readMessage(wrongHost.writeMessage({})),
                 platform::CryptoError);

    // The prologue is not sent; each side only hashes its own, so a difference shows up as a
    // failed tag.
    HandshakeInitiator otherPrologue(keys.device, keys.host.publicKeyBytes(),
                                     asBytes("another prologue text 25b"));
    EXPECT_THROW(HandshakeResponder(keys.host).readMessage(otherPrologue.writeMessage({})),
                 platform::CryptoError);
}

TEST(NoiseTests, GivenEphemeralKeysMakeTheHandshakeReproducible) {
    const Pair keys;
    // The static keys stay outside run, because a new Pair per run would change the bytes whatever
    // the ephemeral keys are.
    auto run = [&] {
        HandshakeInitiator initiator(keys.device, keys.host.publicKeyBytes(), Secure::prologue(),
                                     Bytes(32, 9));
        HandshakeResponder responder(keys.host, Secure::prologue(), Bytes(32, 11));
        const Bytes first = initiator.writeMessage(toBytes("hi"));
        responder.readMessage(first);
        auto reply = responder.writeReply(toBytes("ok"));
        auto answered = initiator.readReply(reply.message);
        return std::tuple(first, reply.message, bytesOf(answered.keys.send.bytes()),
                          bytesOf(answered.keys.handshakeHash));
    };
    EXPECT_EQ(run(), run());
    EXPECT_THROW(
        HandshakeInitiator(keys.device, keys.host.publicKeyBytes(), Secure::prologue(), Bytes(31, 9)),
        platform::CryptoError);
}

} // namespace
} // namespace quorvane::noise_tests
