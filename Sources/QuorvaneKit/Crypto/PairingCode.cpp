/*
 * Turns a host's pairing details into one line of text and back, and guards the one-use secret
 * that goes into it. Encoding packs version, key, secret, port, name and addresses into bytes,
 * then into unpadded base64 with '-' and '_' behind the prefix; reading takes the fields in the
 * same order, so both must change together. An offer starts open, is spent by the first successful
 * redeem(), and afterwards matches() recognises just the key that spent it. The caller passes in
 * the time.
 */
#include "QuorvaneKit/Crypto/PairingCode.hpp"

#include "Platform/Base64.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/Wire.hpp"

#include <algorithm>

namespace quorvane {

namespace Crypto = platform::Crypto;

namespace detail {

namespace {
// UTF-8 forms of the Unicode white space and line-break characters beyond ASCII.
constexpr std::string_view unicodeSpaces[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80",
                                              "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
                                              "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                              "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                              "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

bool asciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
} // namespace

std::string_view trimmedText(std::string_view text) {
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        if (asciiSpace(text.front())) {
            text.remove_prefix(1);
            changed = true;
            // Back to the loop test: once the last character is gone, back() below would have
            // nothing to read.
            continue;
        }
        if (asciiSpace(text.back())) {
            text.remove_suffix(1);
            changed = true;
            continue;
        }
        for (auto space : unicodeSpaces) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
            } else if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
            }
        }
    }
    return text;
}

} // namespace detail

namespace {

constexpr std::uint8_t version = 1;

// Characters are cut first, then bytes: 120 characters of four bytes each make 480 bytes, which
// fitted() brings down to 63 characters, 252 bytes.
std::string fittedPrefix(std::string_view text, std::size_t characters) {
    return PairingCode::fitted(platform::Text::prefixCharacters(text, characters));
}

void writeText(ByteWriter& out, std::string_view text) {
    // The length goes into a single byte, so the text must stay at 255 bytes or less; fitted()
    // sees to that.
    const std::string fitted = PairingCode::fitted(text);
    out.u8(static_cast<std::uint8_t>(fitted.size()));
    out.bytes(asBytes(fitted));
}

std::string readText(ByteReader& in) {
    const auto length = in.u8();
    auto bytes = in.view(length);
    std::string text(bytes.begin(), bytes.end());
    if (!platform::Text::isValidUtf8(text)) throw WireError("text is not UTF-8");
    return text;
}

} // namespace

PairingCode::PairingCode(Bytes hostKey, Bytes secret, std::uint16_t port, std::string_view hostName,
                         const std::vector<std::string>& addresses)
    : hostKey(std::move(hostKey)), secret(std::move(secret)), port(port),
      hostName(fittedPrefix(hostName, longestHostName)) {
    for (std::size_t i = 0; i < addresses.size() && i < mostAddresses; ++i)
        this->addresses.push_back(fittedPrefix(addresses[i], longestAddress));
}

std::string PairingCode::fitted(std::string_view text) {
    if (text.size() < 256) return std::string(text);
    // The longest whole-character prefix under 256 bytes: prefix sizes grow with the count, so bisect.
    std::size_t low = 0, high = platform::Text::characterCount(text);
    // Holds the prefix of `low` characters, and stays empty when even the first character needs
    // 256 bytes.
    std::string best;
    while (low < high) {
        // Rounded up so that the range shrinks: with low 3 and high 4, rounding down would give 3
        // again and never end.
        const std::size_t mid = (low + high + 1) / 2;
        std::string prefix = platform::Text::prefixCharacters(text, mid);
        if (prefix.size() < 256) {
            low = mid;
            best = std::move(prefix);
        } else {
            high = mid - 1;
        }
    }
    return best;
}

std::string PairingCode::encoded() const {
    ByteWriter out(160);
    out.u8(version);
    // Key and secret are written without a length; read() takes exactly 32 and 16 bytes for them.
    out.bytes(hostKey);
    out.bytes(secret);
    out.u16(port);
    writeText(out, hostName);
    // The list is public and may hold more than six, so the count and the loop below apply the
    // same limit.
    out.u8(static_cast<std::uint8_t>(std::min(addresses.size(), mostAddresses)));
    for (std::size_t i = 0; i < addresses.size() && i < mostAddresses; ++i)
        writeText(out, addresses[i]);
    std::string text = platform::base64Encode(out.data());
    std::string result(prefix);
    result.reserve(prefix.size() + text.size());
    for (char c : text) {
        if (c == '=') continue;
        result += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return result;
}

std::optional<PairingCode> PairingCode::read(std::string_view text) {
    text = detail::trimmedText(text);
    // Byte length: a longer text is either over the limit in characters or not base64 at all.
    if (!text.starts_with(prefix) || text.size() > longestText) return std::nullopt;
    std::string body(text.substr(prefix.size()));
    for (char& c : body) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // Puts back the padding that encoded() dropped: with no name and no addresses the 53 bytes
    // give 71 characters, so one '=' makes 72.
    while (body.size() % 4 != 0)
        body += '=';
    const auto binary = platform::base64Decode(body);
    if (!binary) return std::nullopt;
    try {
        ByteReader in(*binary);
        if (in.u8() != version) return std::nullopt;
        PairingCode code;
        code.hostKey = in.bytes(32);
        code.secret = in.bytes(16);
        code.port = in.u16();
        code.hostName = readText(in);
        const auto count = in.u8();
        if (count > mostAddresses) return std::nullopt;
        for (int i = 0; i < count; ++i)
            code.addresses.push_back(readText(in));
        // Leftover bytes make the code invalid, and so does port 0, which cannot be connected to.
        if (in.remaining() != 0 || code.port == 0) return std::nullopt;
        return code;
    } catch (const WireError&) {
        return std::nullopt;
    }
}

PairingOffer::PairingOffer(Clock::time_point now)
    : secret_(Crypto::randomBytes(16)), expires_(now + lifetime) {}

PairingOffer::~PairingOffer() {
    Crypto::wipe(secret_);
}

bool PairingOffer::isOpen(Clock::time_point now) const {
    return !used_ && now < expires_;
}

bool PairingOffer::secretMatches(const std::optional<Bytes>& secret, Clock::time_point now) const {
    // Leaves used_ out, because matches() has to succeed after the offer is spent. At the very
    // moment of expiry the secret no longer counts.
    if (!(now < expires_) || !secret || secret->size() != secret_.size()) return false;
    return Crypto::constantTimeEqual(*secret, secret_);
}

bool PairingOffer::redeem(const std::optional<Bytes>& secret, Clock::time_point now, ByteView peerKey) {
    // An empty key is refused because an empty redeemedBy_ means that nobody has redeemed the
    // offer. A refused call changes nothing, so a wrong secret does not use up the offer.
    if (used_ || peerKey.empty() || !secretMatches(secret, now)) return false;
    used_ = true;
    redeemedBy_.assign(peerKey.begin(), peerKey.end());
    return true;
}

bool PairingOffer::matches(const std::optional<Bytes>& secret, Clock::time_point now,
                           ByteView peerKey) const {
    const bool sameSecret = secretMatches(secret, now);
    // Compared whether or not the secret matched. After close() without a redemption redeemedBy_
    // is empty, so no key matches.
    const bool samePeer = !redeemedBy_.empty() && Crypto::constantTimeEqual(redeemedBy_, peerKey);
    return sameSecret && samePeer;
}

} // namespace quorvane
