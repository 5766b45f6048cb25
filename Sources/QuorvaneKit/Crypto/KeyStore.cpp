/*
 * Makes device keys, names them by a short hash, and keeps them and small notes in the platform's
 * key vault. A device key is read first and made only when none is stored; if another writer adds
 * one in between, the stored key is used. Trouble with a key throws, while trouble with a note is
 * only a false or empty result. Temporary copies of the private key made here are wiped after use.
 */
#include "QuorvaneKit/Crypto/KeyStore.hpp"

#include <fmt/format.h>

namespace quorvane {

using platform::KeyVault;
namespace Crypto = platform::Crypto;

DeviceKey::DeviceKey() {
    Crypto::randomBytes(privateKey_);
    publicKey_ = Crypto::x25519PublicKey(privateKey_);
}

// The public key is derived first because a wrong length must throw before the copy, which checks
// no bounds.
DeviceKey::DeviceKey(ByteView rawRepresentation) {
    publicKey_ = Crypto::x25519PublicKey(rawRepresentation);
    std::copy(rawRepresentation.begin(), rawRepresentation.end(), privateKey_.begin());
}

// Copies of a key are independent, and each wipes its own private half.
DeviceKey::~DeviceKey() {
    Crypto::wipe(privateKey_);
}

// Two digits per byte keep leading zeros: 0x0a gives "0a", so 8 bytes always give 16 characters.
std::string KeyID::of(ByteView publicKey) {
    const auto digest = Crypto::sha256(publicKey);
    std::string out;
    out.reserve(16);
    for (std::size_t i = 0; i < 8; ++i)
        out += fmt::format("{:02x}", digest[i]);
    return out;
}

namespace KeyStore {

// A status without a message of its own still gets a text that shows its number.
Failure::Failure(std::int32_t status) : status_(status) {
    const auto message = KeyVault::message(status);
    description_ = message ? *message : "key store error " + std::to_string(status);
}

std::string account(std::string_view base, bool scratch) {
    std::string out(base);
    if (scratch) out += "-scratch";
    return out;
}

namespace {

// Nothing stored gives none; any other trouble throws.
std::optional<Bytes> readKey(std::string_view account, const KeyVault& vault) {
    Bytes bytes;
    const auto status = vault.read(deviceKeyService, account, bytes);
    if (status == KeyVault::itemNotFound) return std::nullopt;
    if (status != KeyVault::success) throw Failure(status);
    return bytes;
}

// Takes the bytes by reference so that the caller's buffer itself is wiped, on the throw as well
// as on the return. The returned key is built before the wiper runs.
DeviceKey keyFrom(Bytes& bytes, std::string_view account) {
    struct Wiper {
        Bytes& b;
        ~Wiper() { Crypto::wipe(b); }
    } wiper{bytes};
    if (bytes.size() != 32)
        throw platform::CryptoError(
            fmt::format("the device key stored as {} for {} is damaged ({} bytes, not 32)", deviceKeyService,
                        account, bytes.size()));
    return DeviceKey(bytes);
}

} // namespace

DeviceKey deviceKey(std::string_view account) {
    return deviceKey(account, KeyVault::standard());
}

DeviceKey deviceKey(std::string_view account, const KeyVault& vault) {
    if (auto stored = readKey(account, vault)) return keyFrom(*stored, account);
    DeviceKey fresh;
    Bytes raw = fresh.rawRepresentation();
    const auto status = vault.add(deviceKeyService, account, raw);
    // Wiped before the status is looked at, so each way out below is covered.
    Crypto::wipe(raw);
    if (status == KeyVault::success) return fresh;
    if (status != KeyVault::duplicateItem) throw Failure(status);
    // Someone stored a key between our read and our add: theirs wins.
    if (auto stored = readKey(account, vault)) return keyFrom(*stored, account);
    // The add found an item but the second read found none, so it was removed in between. This
    // gives up instead of trying again.
    throw Failure(KeyVault::duplicateItem);
}

bool saveNote(ByteView bytes, std::string_view name) {
    return saveNote(bytes, name, KeyVault::standard());
}

// Updating first replaces an existing note; adding is tried only when there is none.
bool saveNote(ByteView bytes, std::string_view name, const KeyVault& vault) {
    auto status = vault.update(noteService, name, bytes);
    if (status == KeyVault::itemNotFound) {
        status = vault.add(noteService, name, bytes);
        // Lost a race with another writer: replace what it stored, as a second save would.
        if (status == KeyVault::duplicateItem) status = vault.update(noteService, name, bytes);
    }
    return status == KeyVault::success;
}

std::optional<Bytes> note(std::string_view name) {
    return note(name, KeyVault::standard());
}

// Any failed read gives none, so a caller cannot tell a missing note from a vault error.
std::optional<Bytes> note(std::string_view name, const KeyVault& vault) {
    Bytes bytes;
    if (vault.read(noteService, name, bytes) != KeyVault::success) return std::nullopt;
    return bytes;
}

} // namespace KeyStore
} // namespace quorvane
