#pragma once

#include "Platform/Bytes.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Everything a device needs to pair with a host, and its "quorvane-pair:" text.
struct PairingCode {
    static constexpr std::string_view prefix = "quorvane-pair:";
    static constexpr std::size_t longestHostName = 60;
    static constexpr std::size_t longestAddress = 120;
    static constexpr std::size_t mostAddresses = 6;
    static constexpr std::size_t longestText = 1999;

    Bytes hostKey;
    Bytes secret;
    std::uint16_t port = 0;
    std::string hostName;
    std::vector<std::string> addresses;

    PairingCode() = default;
    // Fits the name to 60 characters and keeps the first six addresses, each fitted to 120 characters.
    PairingCode(Bytes hostKey, Bytes secret, std::uint16_t port, std::string_view hostName,
                const std::vector<std::string>& addresses);

    std::string encoded() const;
    // Any text that is not a valid code gives none.
    static std::optional<PairingCode> read(std::string_view text);

    // The text cut to under 256 UTF-8 bytes, never inside a character.
    static std::string fitted(std::string_view text);

    bool operator==(const PairingCode&) const = default;
};

// The host's one-use pairing secret.
class PairingOffer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds lifetime{300};

    explicit PairingOffer(Clock::time_point now);
    PairingOffer(const PairingOffer&) = default;
    PairingOffer& operator=(const PairingOffer&) = default;
    ~PairingOffer();

    const Bytes& secret() const { return secret_; }
    Clock::time_point expires() const { return expires_; }
    bool used() const { return used_; }

    bool isOpen(Clock::time_point now) const;
    // For an open offer and the right secret: marks it used by `peerKey` and answers true.
    bool redeem(const std::optional<Bytes>& secret, Clock::time_point now, ByteView peerKey);
    // Recognises a repeated request, whose first answer may have been lost: true only for the key that
    // redeemed the offer, with the same secret, before it expires. Anyone else who learned the secret is
    // not told "paired".
    bool matches(const std::optional<Bytes>& secret, Clock::time_point now, ByteView peerKey) const;
    void close() { used_ = true; }

private:
    bool secretMatches(const std::optional<Bytes>& secret, Clock::time_point now) const;

    Bytes secret_;
    Clock::time_point expires_;
    bool used_ = false;
    Bytes redeemedBy_;
};

namespace detail {
// Without white space and line breaks at either end (ASCII and the Unicode spaces).
std::string_view trimmedText(std::string_view text);
} // namespace detail

} // namespace quorvane
