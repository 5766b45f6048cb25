#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Base/JsonValue.hpp"
#include "QuorvaneKit/Base/Word.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Why a device calls.
enum class HandshakeIntent { pair, connect, status, lock, files, terminal };
std::string_view toString(HandshakeIntent intent);
bool parse(std::string_view text, HandshakeIntent& out);

// The host's answer word.
enum class HandshakeStatus { ok, paired, pairingRefused, notPaired, lockOff, filesOff, terminalOff };
std::string_view toString(HandshakeStatus status);
bool parse(std::string_view text, HandshakeStatus& out);

// The payload of handshake message 1. The secret is a pairing secret: never log or store it.
struct HandshakeRequest {
    Word<HandshakeIntent> intent;
    std::string name;
    std::optional<Bytes> secret;
    std::optional<std::string> kind;

    json::Value toJson() const;
    // The kind word is cleaned on the way in: one that is not a plain short word is absent.
    static HandshakeRequest fromJson(const json::Value& value);
    bool operator==(const HandshakeRequest&) const = default;
};

// The payload of handshake message 2.
struct HandshakeReply {
    static constexpr std::size_t mostAddresses = 4;
    static constexpr std::size_t addressesBudget = 300;
    static constexpr std::size_t longestAddress = 120;
    static constexpr std::string_view tailscaleSuffix = ".ts.net";

    Word<HandshakeStatus> status;
    std::string hostName;
    std::optional<bool> locked;
    std::optional<bool> terminal;
    std::optional<MacStatus> mac;
    std::optional<bool> secondDisplay;
    std::optional<bool> lock;
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> addresses;

    // The reply completed for sending: kind and fitted addresses, but only for a reply that names the host.
    HandshakeReply from(std::string_view hostKind, const std::vector<std::string>& addresses) const;

    // Trimmed, cut, without loopback and link-local addresses (IPv4 and IPv6) or repeats, Tailscale first, at
    // most four (or `most`: a pairing code has six places), and within the JSON budget.
    static std::vector<std::string> fittedAddresses(const std::vector<std::string>& addresses,
                                                    std::size_t most = mostAddresses);
    static bool isTailscale(std::string_view address);

    json::Value toJson() const;
    static HandshakeReply fromJson(const json::Value& value);
    bool operator==(const HandshakeReply&) const = default;
};

} // namespace quorvane
