#pragma once

// Pairing without a code: five short messages in the clear on the control port. The host commits to its
// random value before it learns the device's; both sides then derive one six-digit number from everything
// exchanged, which the two users compare (or, over a cable, the Mac's user simply allows the device).

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

namespace NearbyPairing {

inline constexpr std::array<std::uint8_t, 4> magic{'Q', 'V', 'C', 'N'};

enum class Message : std::uint8_t { hello = 1, offer = 2, nonce = 3, reveal = 4, result = 5 };
bool isMessage(std::uint8_t type);

inline constexpr std::size_t nonceSize = 16;
inline constexpr std::size_t keySize = 32;
inline constexpr std::size_t commitmentSize = 32;
inline constexpr std::size_t longestName = 60;
inline constexpr std::size_t longestAddress = 120;
inline constexpr std::size_t mostAddresses = 6;
inline constexpr std::size_t longestPayload = 3999;

// The fixed texts mixed into the two hashes; both sides must use exactly these.
inline constexpr std::string_view commitmentText = "quorvane nearby pairing commitment 1";
inline constexpr std::string_view numberText = "quorvane nearby pairing number 1";
static_assert(commitmentText.size() == 36 && numberText.size() == 32);

Bytes commitment(ByteView hello, ByteView offerHead, ByteView hostNonce);
// "123 456": six digits, leading zeros kept.
std::string number(ByteView hello, ByteView offerHead, ByteView clientNonce, ByteView hostNonce);
// One length byte and at most 255 bytes of whole UTF-8.
void text(std::string_view text, ByteWriter& into);

} // namespace NearbyPairing

// The Mac's side of one exchange. Errors are SecureError, or WireError when a payload ends early.
class NearbyHost {
public:
    NearbyHost(ByteView hostKey, std::string_view hostName, std::uint16_t port,
               const std::vector<std::string>& addresses);

    Bytes offer(ByteView hello);
    struct Reveal {
        Bytes body;
        std::string number;
    };
    Reveal reveal(ByteView clientNonce);

    const Bytes& offerHead() const { return offerHead_; }
    const std::optional<Bytes>& hello() const { return hello_; }
    bool revealed() const { return revealed_; }
    const Bytes& clientKey() const { return clientKey_; }
    const std::string& clientName() const { return clientName_; }

private:
    Bytes offerHead_;
    Bytes nonce_;
    std::optional<Bytes> hello_;
    bool revealed_ = false;
    Bytes clientKey_;
    std::string clientName_;
};

// The device's side of one exchange.
class NearbyClient {
public:
    NearbyClient(ByteView clientKey, std::string_view name);

    const Bytes& hello() const { return hello_; }
    Bytes nonce(ByteView offer);
    struct Finished {
        std::string number;
        PairingCode host;
    };
    Finished finish(ByteView reveal);

    const std::optional<Bytes>& offerHead() const { return offerHead_; }
    bool done() const { return done_; }

private:
    Bytes hello_;
    Bytes nonce_;
    std::optional<Bytes> offerHead_;
    Bytes commitment_;
    bool done_ = false;
};

} // namespace quorvane
