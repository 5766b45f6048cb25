/*
 * Runs the two-message Noise IK handshake for both sides and derives the connection's keys. The
 * initiator knows the host's public key beforehand and sends its own one encrypted in the first
 * message; the responder reads that and answers once. Both sides feed the same values in the same
 * order into a shared kind of state, a running hash and a chaining key. A step changed on one side
 * must change on the other, or the tags no longer verify.
 */
#include "QuorvaneKit/Crypto/Noise.hpp"

#include <cstring>

namespace quorvane {

namespace Crypto = platform::Crypto;

namespace {

// At exactly 32 bytes the name fills the starting hash as it is, with no padding or hashing.
constexpr std::string_view protocolName = "Noise_IK_25519_ChaChaPoly_SHA256";
static_assert(protocolName.size() == 32);
// The ephemeral key, the sealed static key (32 + 16 of tag) and the tag of an empty payload: 96
// bytes.
constexpr std::size_t message1Minimum = 32 + 48 + 16;
constexpr std::size_t message2Minimum = 32 + 16;

using detail::nonce;

Bytes seal(ByteView plaintext, ByteView key, std::uint64_t counter, ByteView ad) {
    Bytes out(plaintext.size() + Crypto::tagSize);
    Crypto::chachaSeal(key, nonce(counter), plaintext, ad, out);
    return out;
}

Bytes open(ByteView sealed, ByteView key, std::uint64_t counter, ByteView ad) {
    // Without this check the subtraction below would wrap around to a huge size.
    if (sealed.size() < Crypto::tagSize) throw SecureError("sealed data too short");
    Bytes out(sealed.size() - Crypto::tagSize);
    if (!Crypto::chachaOpen(key, nonce(counter), sealed, ad, out))
        throw platform::CryptoError(Crypto::authenticationFailure);
    return out;
}

// Some peer keys give an all-zero result whatever the local key is, so the secret would be known
// to anyone.
Crypto::Key dh(const DeviceKey& local, ByteView peer) {
    Crypto::Key shared = Crypto::x25519(local.privateKeyView(), peer);
    if (Crypto::isAllZero(shared)) throw SecureError("the other side's key gives an all-zero shared secret");
    return shared;
}

struct KeyPair {
    Crypto::Digest first;
    Crypto::Digest second;
    ~KeyPair() {
        Crypto::wipe(first);
        Crypto::wipe(second);
    }
};

// HKDF with two outputs: the second HMAC covers the first output followed by the byte 2.
KeyPair hkdf2(ByteView chainingKey, ByteView input) {
    Crypto::Digest temp = Crypto::hmacSha256(chainingKey, input);
    const std::uint8_t one = 0x01, two = 0x02;
    KeyPair out;
    out.first = Crypto::hmacSha256(temp, ByteView(&one, 1));
    out.second = Crypto::hmacSha256(temp, {ByteView(out.first), ByteView(&two, 1)});
    Crypto::wipe(temp);
    return out;
}

// A given key is used once and its bytes wiped in the constructor's own parameter; without one a
// random key is made.
DeviceKey makeEphemeral(std::optional<Bytes>& given) {
    if (!given) return DeviceKey();
    DeviceKey key(*given);
    Crypto::wipe(*given);
    return key;
}

// Checks no length, so the caller must make sure that 32 bytes follow the offset.
Crypto::Key keyAt(ByteView message, std::size_t offset) {
    Crypto::Key key{};
    std::memcpy(key.data(), message.data() + offset, key.size());
    return key;
}

void append(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

namespace detail {

// Four zero bytes, then the counter in little-endian order: 0x0102 puts 0x02 at index 4 and 0x01
// at index 5.
Crypto::Nonce nonce(std::uint64_t counter) {
    Crypto::Nonce out{};
    for (int i = 0; i < 8; ++i)
        out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return out;
}

NoiseState::NoiseState(ByteView prologue) {
    std::memcpy(h_.data(), protocolName.data(), h_.size());
    ck_ = h_;
    mixHash(prologue);
}

NoiseState::~NoiseState() {
    Crypto::wipe(ck_);
    Crypto::wipe(k_);
}

void NoiseState::mixHash(ByteView data) {
    h_ = Crypto::sha256({ByteView(h_), data});
}

// The counter can restart at 0 because the key is new.
void NoiseState::mixKey(ByteView input) {
    const KeyPair keys = hkdf2(ck_, input);
    ck_ = keys.first;
    k_ = keys.second;
    hasKey_ = true;
    n_ = 0;
}

// The hash so far is the associated data, which ties each sealed piece to everything before it. A
// new key is mixed in before each piece, so one seal per key is expected and the counter goes no
// further than 1.
Bytes NoiseState::encryptAndHash(ByteView plaintext) {
    Bytes out = hasKey_ ? seal(plaintext, k_, n_, h_) : Bytes(plaintext.begin(), plaintext.end());
    if (hasKey_) n_ = 1;
    mixHash(out);
    return out;
}

Bytes NoiseState::decryptAndHash(ByteView sealed) {
    Bytes out = hasKey_ ? open(sealed, k_, n_, h_) : Bytes(sealed.begin(), sealed.end());
    if (hasKey_) n_ = 1;
    // The sealed bytes are mixed, not the plaintext, since the other side hashed them in that
    // form.
    mixHash(sealed);
    return out;
}

// The responder gets the two keys swapped, so one side's first key is the other's second.
SecureKeys NoiseState::split(bool initiator) const {
    const KeyPair keys = hkdf2(ck_, {});
    platform::SymmetricKey k1(keys.first), k2(keys.second);
    if (initiator) return SecureKeys{k1, k2, h_};
    return SecureKeys{k2, k1, h_};
}

} // namespace detail

namespace {
const Crypto::Key& checkedHostKey(ByteView key, Crypto::Key& out) {
    if (key.size() != Crypto::keySize) throw SecureError("host key must be 32 bytes");
    std::memcpy(out.data(), key.data(), out.size());
    return out;
}
} // namespace

HandshakeInitiator::HandshakeInitiator(const DeviceKey& local, ByteView hostPublicKey, ByteView prologue,
                                       std::optional<Bytes> ephemeral)
    : state_(prologue), local_(local), remote_(), ephemeral_(makeEphemeral(ephemeral)) {
    state_.mixHash(checkedHostKey(hostPublicKey, remote_));
}

// A 10-byte payload gives 96 + 10 = 106 bytes. The static key is sealed under the ephemeral secret
// alone; the payload's key also takes in the static one.
Bytes HandshakeInitiator::writeMessage(ByteView payload) {
    Bytes out;
    out.reserve(message1Minimum + payload.size());
    const auto& e = ephemeral_.publicKey();
    append(out, e);
    state_.mixHash(e);
    state_.mixKey(dh(ephemeral_, remote_));
    append(out, state_.encryptAndHash(local_.publicKey()));
    state_.mixKey(dh(local_, remote_));
    append(out, state_.encryptAndHash(payload));
    return out;
}

// Both secrets use the host's new ephemeral key, with this side's ephemeral key first and its
// static key second, matching writeReply().
HandshakeInitiator::Reply HandshakeInitiator::readReply(ByteView message) {
    if (message.size() < message2Minimum) throw SecureError("handshake reply too short");
    const Crypto::Key re = keyAt(message, 0);
    state_.mixHash(re);
    state_.mixKey(dh(ephemeral_, re));
    state_.mixKey(dh(local_, re));
    Bytes payload = state_.decryptAndHash(message.subspan(32));
    return Reply{std::move(payload), state_.split(true)};
}

HandshakeResponder::HandshakeResponder(const DeviceKey& local, ByteView prologue,
                                       std::optional<Bytes> ephemeral)
    : state_(prologue), local_(local), ephemeral_(makeEphemeral(ephemeral)) {
    // The initiator mixed in the host key it expects, so a message meant for another host fails to
    // open.
    state_.mixHash(local_.publicKey());
}

HandshakeResponder::Message HandshakeResponder::readMessage(ByteView message) {
    if (message.size() < message1Minimum) throw SecureError("handshake message too short");
    const Crypto::Key re = keyAt(message, 0);
    state_.mixHash(re);
    state_.mixKey(dh(local_, re));
    // These 48 bytes open to exactly 32, which keyAt() needs. The payload follows at 32 + 48 = 80.
    const Bytes opened = state_.decryptAndHash(message.subspan(32, 48));
    const Crypto::Key rs = keyAt(opened, 0);
    // The payload opens only if the sender could compute this secret too, which ties the message
    // to the static key it names.
    state_.mixKey(dh(local_, rs));
    Bytes payload = state_.decryptAndHash(message.subspan(80));
    // Only a message read to its end makes the caller known, so a half-read message can never be answered.
    remoteEphemeral_ = re;
    remoteStatic_ = rs;
    return Message{rs, std::move(payload)};
}

// Clearing remoteStatic_ makes a second call throw, while remoteEphemeral_ stays set.
HandshakeResponder::Reply HandshakeResponder::writeReply(ByteView payload) {
    if (!remoteStatic_ || !remoteEphemeral_) throw SecureError("reply before a message was read");
    Bytes out;
    out.reserve(message2Minimum + payload.size());
    const auto& e = ephemeral_.publicKey();
    append(out, e);
    state_.mixHash(e);
    state_.mixKey(dh(ephemeral_, *remoteEphemeral_));
    state_.mixKey(dh(ephemeral_, *remoteStatic_));
    append(out, state_.encryptAndHash(payload));
    // One reply per handshake.
    remoteStatic_.reset();
    return Reply{std::move(out), state_.split(false)};
}

} // namespace quorvane
