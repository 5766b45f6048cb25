/*
 * Encrypts and authenticates data under nonces made from a counter, for ordered streams and for
 * datagrams. Stream ends keep their counters in step without sending them; a datagram carries its
 * counter in front, so it can be opened alone, and a replay window refuses repeats. Sealing uses
 * the counter first and then advances it, so a copied sealer, or one restarted at an old count
 * with the same key, would repeat nonces.
 */
#include "QuorvaneKit/Crypto/Sealing.hpp"

#include <stdexcept>

namespace quorvane {

namespace Crypto = platform::Crypto;

namespace {

platform::SymmetricKey checkedKey(ByteView key) {
    if (key.size() != Crypto::keySize) throw SecureError("key must be 32 bytes");
    return platform::SymmetricKey(key);
}

using detail::nonce;

} // namespace

StreamCipher::StreamCipher(ByteView key, std::uint64_t counter) : key_(checkedKey(key)), counter_(counter) {}
StreamCipher::StreamCipher(const platform::SymmetricKey& key, std::uint64_t counter)
    : key_(key), counter_(counter) {}

Bytes StreamCipher::seal(ByteView plaintext) {
    // The last counter is still used; the increment then leaves the maximum value, which stops
    // here before it could wrap to 0.
    if (counter_ > lastCounter) throw CounterExhausted();
    Bytes out(plaintext.size() + Crypto::tagSize);
    Crypto::chachaSeal(key_.bytes(), nonce(counter_), plaintext, {}, out);
    ++counter_;
    return out;
}

Bytes StreamCipher::open(ByteView sealed) {
    if (sealed.size() < Crypto::tagSize) throw SecureError("sealed data too short");
    if (counter_ > lastCounter) throw CounterExhausted();
    Bytes out(sealed.size() - Crypto::tagSize);
    if (!Crypto::chachaOpen(key_.bytes(), nonce(counter_), sealed, {}, out))
        throw platform::CryptoError(Crypto::authenticationFailure);
    // A lost or reordered record leaves this count out of step with the sealer's, and the records
    // after it fail to verify.
    ++counter_;
    return out;
}

void StreamCipher::sealInPlace(std::span<std::uint8_t> buffer) {
    if (buffer.size() < Crypto::tagSize) throw std::length_error("no room for the tag");
    if (counter_ > lastCounter) throw CounterExhausted();
    Crypto::chachaSeal(key_.bytes(), nonce(counter_), buffer.first(buffer.size() - Crypto::tagSize), {}, buffer);
    ++counter_;
}

std::span<std::uint8_t> StreamCipher::openInPlace(std::span<std::uint8_t> sealed) {
    if (sealed.size() < Crypto::tagSize) throw SecureError("sealed data too short");
    if (counter_ > lastCounter) throw CounterExhausted();
    const auto plain = sealed.first(sealed.size() - Crypto::tagSize);
    if (!Crypto::chachaOpen(key_.bytes(), nonce(counter_), sealed, {}, plain))
        throw platform::CryptoError(Crypto::authenticationFailure);
    ++counter_;
    return plain;
}

bool ReplayWindow::mayAccept(std::uint64_t counter) const {
    if (!started_ || counter > top_) return true;
    // With top_ at 5000, counter 2953 is 2047 behind and still has its bit; 2952 is 2048 behind
    // and is refused, since it shares its bit with 5000.
    if (top_ - counter >= size) return false;
    return !bit(counter);
}

void ReplayWindow::record(std::uint64_t counter) {
    if (!started_) {
        started_ = true;
        top_ = counter;
    } else if (counter > top_) {
        if (counter - top_ < size) {
            // Going from 5000 to 5003 clears the bits of 5001 to 5003, which may still hold the
            // marks of 2953 to 2955. Testing for inequality also ends the loop when counter + 1
            // wraps to 0.
            for (std::uint64_t c = top_ + 1; c != counter + 1; ++c)
                clearBit(c);
        } else {
            seen_.fill(0);
        }
        top_ = counter;
    }
    setBit(counter);
}

PacketSealer::PacketSealer(ByteView keyData, std::uint64_t counter)
    : key_(checkedKey(keyData)), counter_(counter) {}
PacketSealer::PacketSealer(const platform::SymmetricKey& key, std::uint64_t counter)
    : key_(key), counter_(counter) {}

Bytes PacketSealer::seal(ByteView plaintext) {
    if (counter_ > lastCounter) throw CounterExhausted();
    Bytes out(plaintext.size() + Secure::packetOverhead);
    // Highest byte first: counter 258 ends in the bytes 1 and 2.
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
    Crypto::chachaSeal(key_.bytes(), nonce(counter_), plaintext, {}, std::span(out).subspan(8));
    ++counter_;
    return out;
}

void PacketSealer::sealInPlace(std::span<std::uint8_t> datagram) {
    if (datagram.size() < Secure::packetOverhead) throw std::length_error("datagram too short to seal");
    if (counter_ > lastCounter) throw CounterExhausted();
    for (int i = 0; i < 8; ++i)
        datagram[i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
    // For 100 bytes of plaintext the datagram is 124 long: counter at 0, ciphertext at 8, tag at
    // 108.
    const auto sealed = datagram.subspan(8);
    Crypto::chachaSeal(key_.bytes(), nonce(counter_), sealed.first(sealed.size() - Crypto::tagSize), {},
                       sealed);
    ++counter_;
}

PacketOpener::PacketOpener(ByteView keyData) : key_(checkedKey(keyData)) {}
PacketOpener::PacketOpener(const platform::SymmetricKey& key) : key_(key) {}

std::optional<Bytes> PacketOpener::open(ByteView datagram) {
    if (datagram.size() < Secure::packetOverhead) return std::nullopt;
    std::uint64_t counter = 0;
    for (int i = 0; i < 8; ++i)
        counter = (counter << 8) | datagram[i];
    // Refuses repeats before any decryption. The counter is unproven here, but it sets the nonce,
    // so a changed one fails below.
    if (!window_.mayAccept(counter)) return std::nullopt;
    Bytes out(datagram.size() - Secure::packetOverhead);
    // The window moves only for authentic datagrams, so a forgery cannot shut out the genuine one.
    if (!Crypto::chachaOpen(key_.bytes(), nonce(counter), datagram.subspan(8), {}, out)) return std::nullopt;
    window_.record(counter);
    return out;
}

} // namespace quorvane
