/*
 * Checks the crypto wrapper against fixed vectors and against its own rules for bad input. Results
 * of fixed size are turned into `Bytes` so that they compare with decoded hex. Failures come in
 * two forms: a key of the wrong size throws `CryptoError`, while a sealed message that does not
 * authenticate makes the open return false.
 */
#include "Platform/Crypto.hpp"

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

// Takes two digits for each byte, so "ba78" gives 0xba and 0x78. The `i + 1` bound drops a lone
// last digit.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

template <std::size_t N> Bytes bytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

TEST(CryptoTests, PublishedVectors) {
    EXPECT_EQ(bytes(Crypto::sha256(asBytes("abc"))),
              hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // A list of parts is hashed as one joined message, and an empty part adds nothing to it.
    EXPECT_EQ(bytes(Crypto::sha256({asBytes("a"), asBytes(""), asBytes("bc")})),
              bytes(Crypto::sha256(asBytes("abc"))));
    EXPECT_EQ(bytes(Crypto::hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
              hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));

    const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(bytes(Crypto::x25519PublicKey(alice)),
              hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    const auto bobPublic = Crypto::x25519PublicKey(bob);
    const auto shared = Crypto::x25519(alice, bobPublic);
    EXPECT_EQ(bytes(shared), hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(shared, Crypto::x25519(bob, Crypto::x25519PublicKey(alice)));
}

TEST(CryptoTests, LowOrderPeerKeyGivesZeros) {
    const Bytes secret = Crypto::randomBytes(32);
    // The points 0 and 1 have low order, so the result is all zeros whatever the private key. The
    // call returns those zeros instead of throwing, which leaves it to the caller to test with
    // `isAllZero`.
    const Bytes zeroPoint(32, 0);
    EXPECT_TRUE(Crypto::isAllZero(Crypto::x25519(secret, zeroPoint)));
    Bytes one(32, 0);
    one[0] = 1;
    EXPECT_TRUE(Crypto::isAllZero(Crypto::x25519(secret, one)));
}

TEST(CryptoTests, WrongKeySizesThrow) {
    const Bytes short31(31, 1), long33(33, 1), key(32, 1);
    Crypto::Nonce nonce{};
    Bytes out(64);
    EXPECT_THROW(Crypto::x25519PublicKey(short31), CryptoError);
    EXPECT_THROW(Crypto::x25519(key, long33), CryptoError);
    EXPECT_THROW(Crypto::chachaSeal(short31, nonce, {}, {}, out), CryptoError);
    EXPECT_THROW(SymmetricKey{long33}, CryptoError);
}

TEST(CryptoTests, SealOpensOnlyWithSameKeyNonceAndData) {
    const SymmetricKey key = SymmetricKey::random();
    Crypto::Nonce nonce{};
    nonce[4] = 7;
    const Bytes plain = toBytes("remote desktop");
    const Bytes ad = toBytes("header");
    Bytes sealed(plain.size() + Crypto::tagSize);
    // The caller provides the output: 14 bytes of text plus the tag when sealing, and the 14 bytes
    // alone when opening.
    Crypto::chachaSeal(key.bytes(), nonce, plain, ad, sealed);

    Bytes out(plain.size());
    ASSERT_TRUE(Crypto::chachaOpen(key.bytes(), nonce, sealed, ad, out));
    EXPECT_EQ(out, plain);

    // Each open below changes one thing against the good call: the nonce, one bit of the message,
    // the header, then the key.
    Crypto::Nonce otherNonce = nonce;
    otherNonce[4] = 8;
    Bytes tampered = sealed;
    tampered[3] ^= 0x01;
    EXPECT_FALSE(Crypto::chachaOpen(key.bytes(), otherNonce, sealed, ad, out));
    EXPECT_FALSE(Crypto::chachaOpen(key.bytes(), nonce, tampered, ad, out));
    EXPECT_FALSE(Crypto::chachaOpen(key.bytes(), nonce, sealed, toBytes("other"), out));
    EXPECT_FALSE(Crypto::chachaOpen(SymmetricKey::random().bytes(), nonce, sealed, ad, out));
    // 15 bytes are one short of a Poly1305 tag, so this input cannot hold a message at all.
    EXPECT_FALSE(Crypto::chachaOpen(key.bytes(), nonce, Bytes(15, 0), {}, out));
}

TEST(CryptoTests, ComparisonAndWipe) {
    EXPECT_TRUE(Crypto::constantTimeEqual(toBytes("abc"), toBytes("abc")));
    EXPECT_FALSE(Crypto::constantTimeEqual(toBytes("abc"), toBytes("abd")));
    EXPECT_FALSE(Crypto::constantTimeEqual(toBytes("abc"), toBytes("ab")));
    EXPECT_TRUE(Crypto::constantTimeEqual({}, {}));
    Bytes secret = toBytes("secret");
    Crypto::wipe(secret);
    // The wipe overwrites in place and keeps the length, hence six zeros and not an empty value.
    EXPECT_EQ(secret, Bytes(6, 0));
    EXPECT_NE(Crypto::randomBytes(32), Crypto::randomBytes(32));
}

} // namespace
} // namespace quorvane::platform
