/*
 * Decides from an interface's kind and addresses whether it is a cable between two machines or
 * leads to a wider network. The rules are pure functions over a kind and a list of addresses; the
 * overloads taking an interface, or nothing, read the live system and pass the result to them.
 * isLinkLocal is the test they share, and an address it cannot parse counts as not link-local,
 * which speaks against a cable and for a network. ReachPath separately sorts labels and peer
 * addresses by their text, and LinkJudge wraps the live checks as replaceable functions.
 */
#include "QuorvaneKit/Net/DirectLink.hpp"

#include "QuorvaneKit/Net/Transport.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorvane {

std::string_view toString(DirectLink::Kind kind) {
    switch (kind) {
    case DirectLink::Kind::wifi:
        return "wifi";
    case DirectLink::Kind::cellular:
        return "cellular";
    case DirectLink::Kind::wired:
        return "wired";
    case DirectLink::Kind::loopback:
        return "loopback";
    case DirectLink::Kind::other:
        return "other";
    }
    return "other";
}

// Compares against toString, so both directions share one set of names. kind is left unchanged
// when nothing matches.
bool parse(std::string_view text, DirectLink::Kind& kind) {
    for (auto k : {DirectLink::Kind::wifi, DirectLink::Kind::cellular, DirectLink::Kind::wired,
                   DirectLink::Kind::loopback, DirectLink::Kind::other})
        if (toString(k) == text) {
            kind = k;
            return true;
        }
    return false;
}

DirectLink::Kind DirectLink::kind(platform::net::InterfaceType type) {
    using T = platform::net::InterfaceType;
    switch (type) {
    case T::wifi:
        return Kind::wifi;
    case T::cellular:
        return Kind::cellular;
    case T::wiredEthernet:
        return Kind::wired;
    case T::loopback:
        return Kind::loopback;
    case T::other:
        return Kind::other;
    }
    return Kind::other;
}

bool DirectLink::isLinkLocal(std::string_view address) {
    // A zone such as the one in fe80::1%en0 is cut off before parsing; without a % the whole text
    // is kept.
    const std::string bare(address.substr(0, address.find('%')));
    const auto bytes = platform::net::parseAddress(bare);
    if (!bytes) return false;
    const auto& b = *bytes;
    if (b.size() == 4) return b[0] == 169 && b[1] == 254;
    // fe80::/10 fixes only the top two bits of the second byte, so fe80 through febf all match.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                        b[10] == 0xff && b[11] == 0xff;
    return mapped && b[12] == 169 && b[13] == 254;
}

bool DirectLink::isCable(Kind kind, const std::vector<std::string>& addresses) {
    if (kind != Kind::wired && kind != Kind::other) return false;
    // The emptiness test matters because all_of is true for an empty list, and an interface with
    // no address would pass as a cable.
    return !addresses.empty() &&
           std::all_of(addresses.begin(), addresses.end(), [](const auto& a) { return isLinkLocal(a); });
}

bool DirectLink::isCable(const LinkInterface& interface) {
    return isCable(interface.kind, addresses(interface.name));
}

// Gives the verdict with its grounds, for example "en5 wired, link-local only: cable" or "en0
// wifi: not a cable". The address part appears only for the kinds whose verdict depends on
// addresses.
std::string DirectLink::note(std::string_view name, Kind kind, const std::vector<std::string>& addresses) {
    std::string out(name);
    out += ' ';
    out += toString(kind);
    if (kind == Kind::wired || kind == Kind::other) {
        if (addresses.empty())
            out += ", no address";
        else if (std::all_of(addresses.begin(), addresses.end(),
                             [](const auto& a) { return isLinkLocal(a); }))
            out += ", link-local only";
        else
            out += ", routable";
    }
    out += ": ";
    out += isCable(kind, addresses) ? "cable" : "not a cable";
    return out;
}

std::string DirectLink::note(const LinkInterface& interface) {
    // The addresses are read once, so the description and the verdict in a note rest on the same
    // list.
    return note(interface.name, interface.kind, addresses(interface.name));
}

std::vector<std::string> DirectLink::addresses(const std::string& name) {
    std::vector<std::string> out;
    const auto list = platform::net::interfaceAddresses();
    // A failed read looks the same as an interface without addresses, and isCable then answers
    // false.
    if (!list) return out;
    for (const auto& entry : *list)
        if (entry.up && entry.name == name) out.push_back(entry.text);
    return out;
}

bool DirectLink::hasNetwork(const std::vector<std::pair<Kind, std::vector<std::string>>>& interfaces) {
    for (const auto& [kind, addresses] : interfaces) {
        // Wi-Fi and cellular count by kind alone, even with no address. Loopback never counts.
        if (kind == Kind::wifi || kind == Kind::cellular) return true;
        // A bridge, a virtual pair or a tunnel (a VPN's, a point-to-point link) with an address beyond
        // link-local is a network of this machine as much as a wire is.
        if ((kind == Kind::wired || kind == Kind::other) &&
            std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return !isLinkLocal(a); }))
            return true;
    }
    return false;
}

bool DirectLink::hasNetwork() {
    std::vector<std::pair<Kind, std::vector<std::string>>> path;
    for (const auto& interface : platform::net::upInterfaces()) {
        Kind k = kind(platform::net::interfaceType(interface.name));
        // A virtual machine's or container's Ethernet (no device of its own) is how such a machine reaches
        // its network: it counts as a wire here, though never as a cable.
        if (k == Kind::other && platform::net::interfaceFacts(interface.name).hardwareType == 1)
            k = Kind::wired;
        path.emplace_back(k, addresses(interface.name));
    }
    return hasNetwork(path);
}

bool ReachPath::isLocal(std::string_view label) {
    // The local network label may carry more text after it, while the cable label must match
    // exactly.
    return label.rfind(localNetwork, 0) == 0 || label == cable;
}

std::string ReachPath::network(std::string_view ip) {
    if (ip == "127.0.0.1" || ip == "::1") return "this-mac";
    std::vector<long long> numbers;
    std::size_t start = 0;
    // Splits the text at dots and keeps the pieces that are whole decimal numbers. When no dot is
    // left, min turns npos into the text's end, so the last piece is still read and start then
    // passes the end.
    while (start <= ip.size()) {
        const std::size_t dot = std::min(ip.find('.', start), ip.size());
        const std::string_view piece = ip.substr(start, dot - start);
        long long value = 0;
        if (!piece.empty()) {
            const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            if (ec == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
        }
        start = dot + 1;
    }
    if (numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127) return "tailscale";
    std::string lower(ip);
    // IPv6 text may use capital hex digits, while the prefix below is lower case. The lambda takes
    // unsigned char because tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower.rfind("fd7a:115c:a1e0:", 0) == 0) return "tailscale";
    // This is the fallback: whatever matched nothing above, even empty text, is called lan.
    return "lan";
}

LinkJudge LinkJudge::system() {
    // Both functions read the interface's addresses anew on each call, so an answer can change as
    // addresses come and go.
    return LinkJudge{[](const LinkInterface& i) { return DirectLink::isCable(i); },
                     [](const LinkInterface& i) { return DirectLink::note(i); }};
}

} // namespace quorvane
