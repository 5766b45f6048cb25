#pragma once

#include "Platform/Bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>

namespace quorvane::platform {

// The error of the cryptography itself: a tag that does not verify, or a key of the wrong size.
class CryptoError : public std::exception {
public:
    explicit CryptoError(std::string description) : description_(std::move(description)) {}
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const { return description_; }

private:
    std::string description_;
};

namespace Crypto {

inline constexpr std::size_t keySize = 32;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;
inline constexpr std::size_t digestSize = 32;

using Key = std::array<std::uint8_t, keySize>;
using Nonce = std::array<std::uint8_t, nonceSize>;
using Digest = std::array<std::uint8_t, digestSize>;

inline constexpr const char* authenticationFailure = "authentication failure";
inline constexpr const char* incorrectKeySize = "incorrect key size";

// Fills the span from the system's secure random source.
void randomBytes(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

// X25519. Keys are raw 32-byte strings; any other length throws CryptoError(incorrectKeySize).
Key x25519PublicKey(ByteView privateKey);
// The raw shared secret. A low-order peer key gives 32 zero bytes, which callers must refuse themselves.
Key x25519(ByteView privateKey, ByteView peerPublicKey);

// ChaCha20-Poly1305 (IETF, 12-byte nonce). `out` receives the ciphertext followed by the 16-byte tag and must
// hold plaintext.size() + tagSize bytes; it may be the same memory as the plaintext.
void chachaSeal(ByteView key, const Nonce& nonce, ByteView plaintext, ByteView ad,
                std::span<std::uint8_t> out);
// `sealed` is ciphertext and tag; `out` must hold sealed.size() - tagSize bytes. False when the tag does not
// verify (out is then wiped).
bool chachaOpen(ByteView key, const Nonce& nonce, ByteView sealed, ByteView ad, std::span<std::uint8_t> out);

Digest sha256(ByteView data);
// SHA-256 over several pieces, as if they were one.
Digest sha256(std::initializer_list<ByteView> pieces);
// HMAC-SHA-256 with a key of any length.
Digest hmacSha256(ByteView key, ByteView message);
Digest hmacSha256(ByteView key, std::initializer_list<ByteView> pieces);

// Compares in time that depends only on the lengths.
bool constantTimeEqual(ByteView a, ByteView b);
bool isAllZero(ByteView bytes);
// Overwrites the memory in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes);
inline void wipe(Bytes& bytes) {
    wipe(std::span<std::uint8_t>(bytes));
}

} // namespace Crypto

// A 32-byte symmetric key that wipes itself when dropped.
class SymmetricKey {
public:
    // Throws CryptoError(incorrectKeySize) unless given exactly 32 bytes.
    explicit SymmetricKey(ByteView bytes);
    static SymmetricKey random();

    SymmetricKey(const SymmetricKey&) = default;
    SymmetricKey& operator=(const SymmetricKey&) = default;
    ~SymmetricKey() { Crypto::wipe(bytes_); }

    ByteView bytes() const { return bytes_; }
    // Constant time.
    bool operator==(const SymmetricKey& other) const {
        return Crypto::constantTimeEqual(bytes_, other.bytes_);
    }

private:
    SymmetricKey() = default;
    Crypto::Key bytes_{};
};

} // namespace quorvane::platform
