/*
 * Puts span-based functions over libsodium's hashing, key agreement and authenticated encryption.
 * Functions that depend on the library's start go through ensureReady(), and keys of fixed size
 * pass requireKey() before their bare pointers reach C code. A wrong key size or a small output
 * buffer throws, while a tag that does not verify is an ordinary false. SymmetricKey builds on the
 * same helpers.
 */
#include "Platform/Crypto.hpp"

#include <cstring>
#include <mutex>
#include <sodium.h>
#include <stdexcept>

namespace quorvane::platform {

namespace {

// Threads that arrive together wait for one start. When it throws, the flag stays unset and the
// next call tries again. A result of 1 means the library was already started and is accepted.
void ensureReady() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    });
}

// libsodium takes no length for these keys and reads 32 bytes from the pointer, so a shorter view
// would be read past its end.
void requireKey(ByteView key) {
    if (key.size() != Crypto::keySize) throw CryptoError(Crypto::incorrectKeySize);
}

} // namespace

namespace Crypto {

void randomBytes(std::span<std::uint8_t> out) {
    ensureReady();
    randombytes_buf(out.data(), out.size());
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    randomBytes(out);
    return out;
}

Key x25519PublicKey(ByteView privateKey) {
    ensureReady();
    requireKey(privateKey);
    Key out{};
    crypto_scalarmult_base(out.data(), privateKey.data());
    return out;
}

Key x25519(ByteView privateKey, ByteView peerPublicKey) {
    ensureReady();
    requireKey(privateKey);
    requireKey(peerPublicKey);
    Key out{};
    // libsodium reports a low-order point by failing; the result is then all zeros either way.
    if (crypto_scalarmult(out.data(), privateKey.data(), peerPublicKey.data()) != 0) out.fill(0);
    return out;
}

// The nonce is the caller's choice and must not be used twice with the same key. A plaintext of
// 100 bytes needs an `out` of at least 116.
void chachaSeal(ByteView key, const Nonce& nonce, ByteView plaintext, ByteView ad,
                std::span<std::uint8_t> out) {
    ensureReady();
    requireKey(key);
    if (out.size() < plaintext.size() + tagSize) throw std::length_error("sealing output too small");
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                              ad.data(), ad.size(), nullptr, nonce.data(), key.data());
}

bool chachaOpen(ByteView key, const Nonce& nonce, ByteView sealed, ByteView ad, std::span<std::uint8_t> out) {
    ensureReady();
    requireKey(key);
    // Input shorter than a tag cannot verify, and returning here keeps the subtractions below from
    // wrapping round.
    if (sealed.size() < tagSize) return false;
    if (out.size() < sealed.size() - tagSize) throw std::length_error("opening output too small");
    unsigned long long written = 0;
    const int rc =
        crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(), sealed.size(),
                                                  ad.data(), ad.size(), nonce.data(), key.data());
    if (rc != 0) {
        sodium_memzero(out.data(), sealed.size() - tagSize);
        return false;
    }
    return true;
}

Digest sha256(ByteView data) {
    // The braces choose the overload for several pieces; without them this would call itself.
    return sha256({data});
}

Digest sha256(std::initializer_list<ByteView> pieces) {
    ensureReady();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (auto piece : pieces)
        crypto_hash_sha256_update(&state, piece.data(), piece.size());
    Digest out{};
    crypto_hash_sha256_final(&state, out.data());
    return out;
}

Digest hmacSha256(ByteView key, ByteView message) {
    return hmacSha256(key, {message});
}

Digest hmacSha256(ByteView key, std::initializer_list<ByteView> pieces) {
    ensureReady();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    for (auto piece : pieces)
        crypto_auth_hmacsha256_update(&state, piece.data(), piece.size());
    Digest out{};
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state is derived from the key, so it is not left on the stack.
    sodium_memzero(&state, sizeof state);
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
    ensureReady();
    if (a.size() != b.size()) return false;
    // Empty spans may have null data, so they are answered without calling the library.
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isAllZero(ByteView bytes) {
    ensureReady();
    // An empty span counts as all zero.
    return sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

void wipe(std::span<std::uint8_t> bytes) {
    // Does not start the library and so cannot throw from there, which matters because
    // SymmetricKey's destructor calls it.
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

} // namespace Crypto

SymmetricKey::SymmetricKey(ByteView bytes) {
    // Must come before the copy, which takes 32 bytes whatever the view's size.
    requireKey(bytes);
    std::memcpy(bytes_.data(), bytes.data(), bytes_.size());
}

SymmetricKey SymmetricKey::random() {
    SymmetricKey key;
    Crypto::randomBytes(key.bytes_);
    return key;
}

} // namespace quorvane::platform
