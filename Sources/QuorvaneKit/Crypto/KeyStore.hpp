#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/KeyVault.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// A device's long-lived Curve25519 identity. The private half never leaves this object except through
// rawRepresentation(), which only the key store writes.
class DeviceKey {
public:
    // A fresh random key.
    DeviceKey();
    // From the 32-byte raw private key; any other length throws platform::CryptoError.
    explicit DeviceKey(ByteView rawRepresentation);
    DeviceKey(const DeviceKey&) = default;
    DeviceKey& operator=(const DeviceKey&) = default;
    ~DeviceKey();

    Bytes rawRepresentation() const { return Bytes(privateKey_.begin(), privateKey_.end()); }
    ByteView privateKeyView() const { return privateKey_; }
    const platform::Crypto::Key& publicKey() const { return publicKey_; }
    Bytes publicKeyBytes() const { return Bytes(publicKey_.begin(), publicKey_.end()); }

private:
    platform::Crypto::Key privateKey_{};
    platform::Crypto::Key publicKey_{};
};

namespace KeyID {
// The first 8 bytes of SHA-256 of the public key in lowercase hex: always 16 characters.
std::string of(ByteView publicKey);
} // namespace KeyID

namespace KeyStore {

inline constexpr const char* deviceKeyService = "app.quorvane.device-key";
inline constexpr const char* noteService = "app.quorvane.note";
inline constexpr const char* hostAccount = "host";
inline constexpr const char* clientAccount = "client";

// A key-store result code other than success.
class Failure : public std::exception {
public:
    explicit Failure(std::int32_t status);
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const { return description_; }
    std::int32_t status() const { return status_; }

private:
    std::int32_t status_;
    std::string description_;
};

// "host" or "client", with "-scratch" for a scratch run so it never touches the real identity.
std::string account(std::string_view base, bool scratch);

// The device key of the account, made and stored on first use; the first key stored for an account wins and
// is never replaced. Throws Failure, or platform::CryptoError for a stored value of the wrong length.
DeviceKey deviceKey(std::string_view account);
DeviceKey deviceKey(std::string_view account, const platform::KeyVault& vault);

// Stores a small named note; true when it was stored and read back.
bool saveNote(ByteView bytes, std::string_view name);
bool saveNote(ByteView bytes, std::string_view name, const platform::KeyVault& vault);
std::optional<Bytes> note(std::string_view name);
std::optional<Bytes> note(std::string_view name, const platform::KeyVault& vault);

} // namespace KeyStore
} // namespace quorvane
