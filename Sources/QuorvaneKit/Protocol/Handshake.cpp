/*
 * Reads and writes the handshake's request and reply, and chooses the addresses a host offers as
 * ways back to it. Numeric addresses are parsed here by hand, so that loopback and link-local ones
 * can be dropped and Tailscale ones put first. The reply's from() adds the host's kind and the
 * fitted addresses to a copy, and toJson writes the result. Intents and statuses travel as words,
 * each looked up in one table for both directions.
 */
#include "QuorvaneKit/Protocol/Handshake.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace quorvane {

namespace {

// Accepts exactly four decimal numbers from 0 to 255 with dots between them, and returns nothing
// for any other text, host names included. Leading zeros are read as decimal, so "010" is 10.
std::optional<std::array<int, 4>> ipv4Octets(std::string_view text) {
    std::array<int, 4> octets{};
    std::size_t index = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // The index test guards the array against a fifth piece. Three digits at most keep the
        // value at 999 or less, so it cannot overflow. An empty piece catches doubled, leading and
        // trailing dots.
        if (index >= 4 || piece.empty() || piece.size() > 3) return std::nullopt;
        int value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
        octets[index++] = value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Too few pieces, as in "10.0.1", end the loop normally and are refused here.
    if (index != 4) return std::nullopt;
    return octets;
}

// Gives -1 for a character that is no hex digit.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 16 bytes of a numeric IPv6 text (with or without a zone), or none.
std::optional<std::array<std::uint8_t, 16>> ipv6Bytes(std::string_view text) {
    if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
    // Without a colon this is a host name or a plain IPv4 address, not IPv6.
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    // Groups before "::" go to head and those after it to tail; the gap between them is filled
    // once both lengths are known.
    std::vector<std::uint16_t> head, tail;
    bool compressed = false;
    auto* groups = &head;
    std::size_t i = 0;
    if (text.starts_with("::")) {
        compressed = true;
        groups = &tail;
        i = 2;
    }
    while (i < text.size()) {
        const std::size_t end = std::min(text.find(':', i), text.size());
        const std::string_view piece = text.substr(i, end - i);
        if (piece.find('.') != std::string_view::npos) {
            // A dotted IPv4 tail takes the last two groups.
            if (end != text.size()) return std::nullopt;
            const auto v4 = ipv4Octets(piece);
            if (!v4) return std::nullopt;
            groups->push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            groups->push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            i = end;
            break;
        }
        // An empty piece means a stray colon, as in ":1" or ":::1". Four hex digits are the most
        // that fit in 16 bits.
        if (piece.empty() || piece.size() > 4) return std::nullopt;
        std::uint16_t value = 0;
        for (char c : piece) {
            const int d = hexDigit(c);
            if (d < 0) return std::nullopt;
            value = static_cast<std::uint16_t>(value << 4 | d);
        }
        groups->push_back(value);
        if (end == text.size()) {
            i = end;
            break;
        }
        // A second "::" is refused, since it would be unclear how many zero groups each one stands
        // for.
        if (text.substr(end, 2) == "::") {
            if (compressed) return std::nullopt;
            compressed = true;
            groups = &tail;
            i = end + 2;
        } else {
            i = end + 1;
            // A single colon must be followed by another group, whereas a closing "::" is allowed
            // and leaves the loop by its condition.
            if (i == text.size()) return std::nullopt;
        }
    }
    const std::size_t count = head.size() + tail.size();
    // With "::" at most seven groups may be written, since it stands for at least one; without it
    // all eight are needed.
    if (compressed ? count > 7 : count != 8) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    for (std::size_t g = 0; g < head.size(); ++g) {
        out[2 * g] = static_cast<std::uint8_t>(head[g] >> 8);
        out[2 * g + 1] = static_cast<std::uint8_t>(head[g]);
    }
    for (std::size_t g = 0; g < tail.size(); ++g) {
        // The tail is aligned to the end, and the bytes between stay zero. In "fe80::1" the head
        // fills bytes 0 and 1, and the single tail group lands at 16 - 2 = 14.
        const std::size_t at = 16 - 2 * (tail.size() - g);
        out[at] = static_cast<std::uint8_t>(tail[g] >> 8);
        out[at + 1] = static_cast<std::uint8_t>(tail[g]);
    }
    return out;
}

// Loopback and link-local addresses only work from this machine or this link, never as a way back here.
bool isLocalOnly(std::string_view address) {
    if (const auto v4 = ipv4Octets(address)) return (*v4)[0] == 127 || ((*v4)[0] == 169 && (*v4)[1] == 254);
    if (const auto v6 = ipv6Bytes(address)) {
        const bool loopback =
            std::all_of(v6->begin(), v6->end() - 1, [](auto b) { return b == 0; }) && (*v6)[15] == 1;
        // Link-local is fe80::/10, so only the top two bits of the second byte count: fe80 to febf
        // match, fec0 does not.
        const bool linkLocal = (*v6)[0] == 0xfe && ((*v6)[1] & 0xc0) == 0x80;
        return loopback || linkLocal;
    }
    // A host name is not looked up, so it is not treated as local.
    return false;
}

std::string lowercase(std::string_view text) {
    return platform::Text::lowercased(text);
}

} // namespace

namespace {

// Both toString and parse read this table, so the two directions cannot drift apart. A new intent
// needs a row here, or it is written as an empty word and cannot be read back.
constexpr std::pair<HandshakeIntent, std::string_view> intentWords[] = {
    {HandshakeIntent::pair, "pair"},     {HandshakeIntent::connect, "connect"},
    {HandshakeIntent::status, "status"}, {HandshakeIntent::lock, "lock"},
    {HandshakeIntent::files, "files"},   {HandshakeIntent::terminal, "terminal"},
};
constexpr std::pair<HandshakeStatus, std::string_view> statusWords[] = {
    {HandshakeStatus::ok, "ok"},
    {HandshakeStatus::paired, "paired"},
    {HandshakeStatus::pairingRefused, "pairing-refused"},
    {HandshakeStatus::notPaired, "not-paired"},
    {HandshakeStatus::lockOff, "lock-off"},
    {HandshakeStatus::filesOff, "files-off"},
    {HandshakeStatus::terminalOff, "terminal-off"},
};

template <class E, std::size_t N>
std::string_view wordOf(const std::pair<E, std::string_view> (&words)[N], E value) {
    for (const auto& [e, word] : words)
        if (e == value) return word;
    return {};
}

// The match is exact, and out is left alone when no word fits.
template <class E, std::size_t N>
bool valueOf(const std::pair<E, std::string_view> (&words)[N], std::string_view text, E& out) {
    for (const auto& [e, word] : words) {
        if (word == text) {
            out = e;
            return true;
        }
    }
    return false;
}

} // namespace

std::string_view toString(HandshakeIntent intent) {
    return wordOf(intentWords, intent);
}
bool parse(std::string_view text, HandshakeIntent& out) {
    return valueOf(intentWords, text, out);
}
std::string_view toString(HandshakeStatus status) {
    return wordOf(statusWords, status);
}
bool parse(std::string_view text, HandshakeStatus& out) {
    return valueOf(statusWords, text, out);
}

json::Value HandshakeRequest::toJson() const {
    return json::ObjectWriter()
        .set("intent", intent)
        .set("name", name)
        .set("secret", secret)
        .set("kind", kind)
        .done();
}

HandshakeRequest HandshakeRequest::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    HandshakeRequest out;
    out.intent = r.required<Word<HandshakeIntent>>("intent");
    out.name = cutPeerText(r.required<std::string>("name"));
    out.secret = r.optional<Bytes>("secret");
    out.kind = DeviceKind::clean(r.optional<std::string>("kind"));
    return out;
}

// Works on a copy, so the reply it is called on stays as it was and can serve again.
HandshakeReply HandshakeReply::from(std::string_view hostKind,
                                    const std::vector<std::string>& addresses) const {
    HandshakeReply out = *this;
    // A reply that does not name its host must not reveal the host's kind or addresses either, so
    // values already set are cleared too.
    if (out.hostName.empty()) {
        out.kind.reset();
        out.addresses.reset();
        return out;
    }
    out.kind = std::string(hostKind);
    auto fitted = fittedAddresses(addresses);
    // With nothing to offer, the field is unset rather than holding an empty list.
    if (fitted.empty())
        out.addresses.reset();
    else
        out.addresses = std::move(fitted);
    return out;
}

// Cleans and filters the addresses, orders them, and only then cuts the list, first by count and
// then by written size. The order matters, because both cuts drop from the end and so spare the
// preferred addresses longest.
std::vector<std::string> HandshakeReply::fittedAddresses(const std::vector<std::string>& addresses,
                                                         std::size_t most) {
    std::vector<std::string> kept;
    std::vector<std::string> keptLower;
    for (const auto& raw : addresses) {
        // Trimming comes before the length cut, so surrounding space does not use up the allowed
        // characters.
        std::string text =
            PairingCode::fitted(platform::Text::prefixCharacters(detail::trimmedText(raw), longestAddress));
        if (text.empty() || isLocalOnly(text)) continue;
        std::string lower = lowercase(text);
        // Addresses differing only in case count as one; the first spelling is kept and sent.
        if (std::find(keptLower.begin(), keptLower.end(), lower) != keptLower.end()) continue;
        keptLower.push_back(std::move(lower));
        kept.push_back(std::move(text));
    }
    std::stable_partition(kept.begin(), kept.end(), [](const std::string& a) { return isTailscale(a); });
    if (kept.size() > most) kept.resize(most);
    // Measures the JSON as written, so quotes, commas and escapes count towards the budget. The
    // list can end up empty.
    while (!kept.empty() && json::write(json::encode(kept)).size() > addressesBudget)
        kept.pop_back();
    return kept;
}

bool HandshakeReply::isTailscale(std::string_view address) {
    if (const auto v4 = ipv4Octets(address)) return (*v4)[0] == 100 && (*v4)[1] >= 64 && (*v4)[1] <= 127;
    std::string lower = lowercase(address);
    // A fully qualified name may end in the root's dot, which would hide the suffix.
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    return lower.ends_with(tailscaleSuffix);
}

json::Value HandshakeReply::toJson() const {
    return json::ObjectWriter()
        .set("status", status)
        .set("hostName", hostName)
        .set("locked", locked)
        .set("terminal", terminal)
        .set("mac", mac)
        .set("secondDisplay", secondDisplay)
        .set("lock", lock)
        .set("kind", kind)
        .set("addresses", addresses)
        .done();
}

HandshakeReply HandshakeReply::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    HandshakeReply out;
    // Only the status and host name must be present; a reply without the other fields still reads,
    // leaving them unset.
    out.status = r.required<Word<HandshakeStatus>>("status");
    out.hostName = cutPeerText(r.required<std::string>("hostName"));
    out.locked = r.optional<bool>("locked");
    out.terminal = r.optional<bool>("terminal");
    // The status record reads leniently inside, but the reply itself must hold an object there.
    if (const auto* mac = r.find("mac"); mac && !mac->is_object()) json::fail("\"mac\": expected an object");
    out.mac = r.optional<MacStatus>("mac");
    out.secondDisplay = r.optional<bool>("secondDisplay");
    out.lock = r.optional<bool>("lock");
    out.kind = cutPeerText(r.optional<std::string>("kind"));
    // Taken as the peer sent them: the filtering and limits of fittedAddresses apply when a reply
    // is built, not when it is read.
    out.addresses = r.optional<std::vector<std::string>>("addresses");
    return out;
}

} // namespace quorvane
