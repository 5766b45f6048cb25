#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Crypto/Noise.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace quorvane {

// A key's message counter has reached its end; sealing or opening once more would reuse a nonce. The owner
// must end the connection (or the media session) rather than carry on.
class CounterExhausted : public SecureError {
public:
    CounterExhausted() : SecureError("the message counter of this key is used up") {}
};

// The last counter a key may use; the one above it is reserved, as Noise reserves it.
inline constexpr std::uint64_t lastCounter = std::numeric_limits<std::uint64_t>::max() - 1;

// The cipher of one direction of a control stream. The counter travels implicitly: records are opened in the
// order they were sealed.
class StreamCipher {
public:
    // Throws SecureError "key must be 32 bytes" for a key of any other length. `counter` is where the count
    // starts; both ends of a fresh key start at 0.
    explicit StreamCipher(ByteView key, std::uint64_t counter = 0);
    explicit StreamCipher(const platform::SymmetricKey& key, std::uint64_t counter = 0);

    // Ciphertext and tag; the counter advances. Throws CounterExhausted past the last counter.
    Bytes seal(ByteView plaintext);
    // The plaintext; the counter advances only on success. Throws SecureError "sealed data too short",
    // platform::CryptoError for a record that does not verify, or CounterExhausted.
    Bytes open(ByteView sealed);
    // The same, over the caller's memory: `buffer` holds the plaintext followed by tagSize spare bytes,
    // which receive the tag; the plaintext becomes ciphertext where it lies.
    void sealInPlace(std::span<std::uint8_t> buffer);
    // Opens ciphertext and tag where they lie: the plaintext takes the front of `sealed`, and the view of it
    // is returned. Throws as open() does; a record that does not verify is wiped.
    std::span<std::uint8_t> openInPlace(std::span<std::uint8_t> sealed);

    std::uint64_t counter() const { return counter_; }

private:
    platform::SymmetricKey key_;
    std::uint64_t counter_;
};

// The counters an opener has accepted: a ring of 2048 bits behind the highest one.
class ReplayWindow {
public:
    static constexpr std::uint64_t size = 2048;

    // Neither too old nor already recorded.
    bool mayAccept(std::uint64_t counter) const;
    void record(std::uint64_t counter);

private:
    static constexpr std::size_t words = size / 64;
    bool bit(std::uint64_t counter) const { return (seen_[(counter / 64) % words] >> (counter % 64)) & 1u; }
    void setBit(std::uint64_t counter) {
        seen_[(counter / 64) % words] |= std::uint64_t{1} << (counter % 64);
    }
    void clearBit(std::uint64_t counter) {
        seen_[(counter / 64) % words] &= ~(std::uint64_t{1} << (counter % 64));
    }

    std::array<std::uint64_t, words> seen_{};
    std::uint64_t top_ = 0;
    bool started_ = false;
};

// Seals media datagrams: 8-byte big-endian counter, ciphertext, tag.
class PacketSealer {
public:
    // Throws SecureError "key must be 32 bytes" for a key of any other length.
    explicit PacketSealer(ByteView keyData, std::uint64_t counter = 0);
    explicit PacketSealer(const platform::SymmetricKey& key, std::uint64_t counter = 0);

    // The datagram, plaintext length + 24 bytes. Throws CounterExhausted past the last counter.
    Bytes seal(ByteView plaintext);
    // The same datagram made where it lies: `datagram` holds 8 free bytes, the plaintext and 16 free bytes;
    // the counter goes in front and the tag behind. Throws std::length_error when it is shorter than 24
    // bytes.
    void sealInPlace(std::span<std::uint8_t> datagram);

private:
    platform::SymmetricKey key_;
    std::uint64_t counter_;
};

// Opens media datagrams and drops what is short, forged, too old or seen before.
class PacketOpener {
public:
    explicit PacketOpener(ByteView keyData);
    explicit PacketOpener(const platform::SymmetricKey& key);

    // The plaintext, or none when the datagram is dropped.
    std::optional<Bytes> open(ByteView datagram);

private:
    platform::SymmetricKey key_;
    ReplayWindow window_;
};

} // namespace quorvane
