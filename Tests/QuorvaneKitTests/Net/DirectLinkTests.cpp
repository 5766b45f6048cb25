/*
 * Checks how a link is judged from its interface kind and addresses, and how an address or path
 * label is classed. Link-local detection feeds the cable rule, and the cable rule feeds the note
 * shown for an interface. Most cases are plain tables of text, but one test reads the machine's
 * real loopback interface.
 */
#include "QuorvaneKit/Net/DirectLink.hpp"
#include "QuorvaneKit/Net/Transport.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using Kind = DirectLink::Kind;

TEST(DirectLink, LinkLocalAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"169.254.3.7%en5", true}, {"fe80::1%en5", true},        {"febf::1", true},
        {"fec0::1", false},        {"::ffff:169.254.1.1", true}, {"169.255.0.1", false},
        {"192.168.1.4", false},    {"not an address", false},    {"", false},
        {"FE80::abcd", true},      {"::ffff:10.0.0.1", false},
    };
    for (const auto& [address, linkLocal] : cases)
        EXPECT_EQ(DirectLink::isLinkLocal(address), linkLocal) << address;
}

TEST(DirectLink, CableRuleAndNote) {
    struct Case {
        Kind kind;
        std::vector<std::string> addresses;
        bool cable;
        std::string note;
    };
    // A cable needs a wired or other interface with at least one address, all of them link-local.
    // The empty lists matter because a bare test that all addresses are link-local would pass on
    // none.
    const std::vector<Case> cases = {
        {Kind::wired, {"169.254.3.7", "fe80::1"}, true, "en5 wired, link-local only: cable"},
        {Kind::wired, {"169.254.3.7", "fe80::1", "192.168.1.4"}, false, "en5 wired, routable: not a cable"},
        {Kind::other, {"fe80::1"}, true, "en5 other, link-local only: cable"},
        {Kind::wifi, {"fe80::1"}, false, "en5 wifi: not a cable"},
        {Kind::cellular, {"169.254.0.1"}, false, "en5 cellular: not a cable"},
        {Kind::loopback, {"fe80::1"}, false, "en5 loopback: not a cable"},
        {Kind::wired, {}, false, "en5 wired, no address: not a cable"},
        {Kind::other, {}, false, "en5 other, no address: not a cable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DirectLink::isCable(c.kind, c.addresses), c.cable) << c.note;
        EXPECT_EQ(DirectLink::note("en5", c.kind, c.addresses), c.note);
    }
}

TEST(DirectLink, KindTextsAndNetworkOfAPath) {
    for (auto kind : {Kind::wifi, Kind::cellular, Kind::wired, Kind::loopback, Kind::other}) {
        Kind back = Kind::other;
        ASSERT_TRUE(parse(toString(kind), back));
        EXPECT_EQ(back, kind);
    }
    Kind untouched = Kind::wifi;
    EXPECT_FALSE(parse("ethernet", untouched));
    EXPECT_FALSE(parse("Wired", untouched));

    EXPECT_FALSE(DirectLink::hasNetwork({{Kind::wired, {"169.254.3.7"}}, {Kind::loopback, {"127.0.0.1"}}}));
    // Bridges, virtual pairs and tunnels are networks when they have an address beyond link-local.
    EXPECT_TRUE(DirectLink::hasNetwork({{Kind::other, {"10.0.0.1"}}}));
    EXPECT_FALSE(DirectLink::hasNetwork({{Kind::other, {"fe80::7"}}}));
    EXPECT_TRUE(DirectLink::hasNetwork({{Kind::wired, {"fe80::1", "10.0.0.4"}}}));
    // Wi-Fi and cellular count by kind alone, even before they have an address.
    EXPECT_TRUE(DirectLink::hasNetwork({{Kind::wifi, {}}}));
    EXPECT_TRUE(DirectLink::hasNetwork({{Kind::cellular, {}}}));
}

TEST(DirectLink, AddressesOfTheLoopbackInterface) {
    // Every Linux machine has "lo" up with 127.0.0.1; the list has no zones.
    const auto addresses = DirectLink::addresses("lo");
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    for (const auto& a : addresses)
        EXPECT_EQ(a.find('%'), std::string::npos) << a;
    EXPECT_TRUE(DirectLink::addresses("no-such-interface0").empty());
    // The lookup result is dereferenced unchecked, so this line relies on "lo" being present.
    const LinkInterface lo(*platform::net::interfaceNamed("lo"));
    EXPECT_EQ(lo.kind, Kind::loopback);
    const auto judge = LinkJudge::system();
    EXPECT_FALSE(judge.isCable(lo));
    EXPECT_EQ(judge.note(lo), "lo loopback: not a cable");
}

TEST(ReachPath, NetworkOfAnAddress) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "this-mac"},
        {"::1", "this-mac"},
        {"100.64.0.1", "tailscale"},
        {"100.127.255.255", "tailscale"},
        {"100.128.0.1", "lan"},
        {"100.63.0.1", "lan"},
        {"FD7A:115C:A1E0:AB12::1", "tailscale"},
        {"fd7a:115c:a1e0::1", "tailscale"},
        {"fd7a:115c:a1e1::1", "lan"},
        {"10.0.0.2", "lan"},
        {"mac.tail1234.ts.net", "lan"},
        {"100.64.1", "lan"},
        {"", "lan"},
    };
    for (const auto& [ip, network] : cases)
        EXPECT_EQ(ReachPath::network(ip), network) << ip;
}

TEST(ReachPath, LocalLabels) {
    EXPECT_TRUE(ReachPath::isLocal("local network"));
    EXPECT_TRUE(ReachPath::isLocal("local network (Wi-Fi)"));
    EXPECT_TRUE(ReachPath::isLocal("cable"));
    // "local network" may carry a suffix, but "cable" has to match whole.
    EXPECT_FALSE(ReachPath::isLocal("cable 2"));
    EXPECT_FALSE(ReachPath::isLocal("Tailscale, direct"));
    EXPECT_FALSE(ReachPath::isLocal("this Mac"));
}
