#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

namespace Secure {
// Mixed into every handshake; a peer with another prologue fails at its first decryption.
inline constexpr std::string_view prologueText = "Quorvane secure channel 2";
static_assert(prologueText.size() == 25);
inline ByteView prologue() {
    return asBytes(prologueText);
}
// Opens a secure control stream.
inline constexpr std::array<std::uint8_t, 4> magic = {'Q', 'V', 'C', '2'};
inline constexpr const char* bonjourType = "_quorvane._tcp";
// What sealing adds to a media datagram: the 8-byte counter and the 16-byte tag.
inline constexpr std::size_t packetOverhead = 24;
} // namespace Secure

// The error of the handshake and of sealing; one fixed text.
class SecureError : public std::exception {
public:
    explicit SecureError(std::string description) : description_(std::move(description)) {}
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const { return description_; }

private:
    std::string description_;
};

// The outcome of a handshake: one key per direction and the final handshake hash.
struct SecureKeys {
    platform::SymmetricKey send;
    platform::SymmetricKey receive;
    platform::Crypto::Digest handshakeHash;
};

namespace detail {
// Four zero bytes and the counter in little-endian order.
platform::Crypto::Nonce nonce(std::uint64_t counter);

// The Noise symmetric state (h, ck, k, n).
class NoiseState {
public:
    explicit NoiseState(ByteView prologue);
    NoiseState(const NoiseState&) = delete;
    NoiseState& operator=(const NoiseState&) = delete;
    ~NoiseState();

    void mixHash(ByteView data);
    void mixKey(ByteView input);
    Bytes encryptAndHash(ByteView plaintext);
    Bytes decryptAndHash(ByteView sealed);
    // (k1, k2) and the handshake hash.
    SecureKeys split(bool initiator) const;

private:
    platform::Crypto::Digest h_{};
    platform::Crypto::Digest ck_{};
    platform::Crypto::Key k_{};
    bool hasKey_ = false;
    std::uint64_t n_ = 0;
};
} // namespace detail

// The dialling side of Noise_IK_25519_ChaChaPoly_SHA256.
class HandshakeInitiator {
public:
    struct Reply {
        Bytes payload;
        SecureKeys keys;
    };

    // Throws SecureError "host key must be 32 bytes", or platform::CryptoError for an ephemeral key that is
    // not 32 bytes. Without an ephemeral key a fresh one is made; giving one makes the handshake
    // reproducible.
    HandshakeInitiator(const DeviceKey& local, ByteView hostPublicKey, ByteView prologue = Secure::prologue(),
                       std::optional<Bytes> ephemeral = std::nullopt);

    // Message 1: e, es, s, ss and the sealed payload.
    Bytes writeMessage(ByteView payload);
    // Message 2: e, ee, se and the sealed payload; gives the reply payload and this side's keys.
    Reply readReply(ByteView message);

private:
    detail::NoiseState state_;
    DeviceKey local_;
    platform::Crypto::Key remote_{};
    DeviceKey ephemeral_;
};

// The answering side. Its owner sees the caller's static key and request before any reply is written.
class HandshakeResponder {
public:
    struct Message {
        platform::Crypto::Key peerPublicKey;
        Bytes payload;
    };
    struct Reply {
        Bytes message;
        SecureKeys keys;
    };

    HandshakeResponder(const DeviceKey& local, ByteView prologue = Secure::prologue(),
                       std::optional<Bytes> ephemeral = std::nullopt);

    Message readMessage(ByteView message);
    Reply writeReply(ByteView payload);

    // The initiator's ephemeral public key once message 1 has been read (for refusing replayed messages).
    const std::optional<platform::Crypto::Key>& remoteEphemeral() const { return remoteEphemeral_; }

private:
    detail::NoiseState state_;
    DeviceKey local_;
    DeviceKey ephemeral_;
    std::optional<platform::Crypto::Key> remoteEphemeral_;
    std::optional<platform::Crypto::Key> remoteStatic_;
};

} // namespace quorvane
