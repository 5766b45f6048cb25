/*
 * Checks the made-up hosts and their made-up statuses as plain values, with no model, session or
 * clock to drive. Command-line words become switches, the switches become a host list, and that
 * list with a time becomes status lines, readings and sets keyed by host id. What a host gets
 * depends on its place in the list, so the tests index into it directly. The last test checks when
 * two home-screen switches take effect.
 */
#include "Client/Diagnostics/StagedHosts.hpp"
#include "Client/Home/HomeRules.hpp"
#include "ClientTests/Model/SwitchLine.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::home;
using quorvane::client::testing::homeAids;
using quorvane::client::testing::stagingSwitches;

namespace {

// Keeps the list's order, so comparing names also checks each host's position.
std::vector<std::string> names(const std::vector<SavedHost>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts)
        out.push_back(h.name);
    return out;
}

} // namespace

TEST(StagedHosts, CountFromTheCommandLine) {
    EXPECT_EQ(names(pretendHosts(stagingSwitches({"--pretend-macs"}))),
              (std::vector<std::string>{"Studio MacBook Pro", "Mac mini", "MacBook Air", "iMac"}));
    // The count is held between 1 and 6: 9 gives 6, while 0 and -3 give 1. The count switch is
    // enough by itself to make hosts.
    const std::pair<std::vector<std::string>, std::size_t> cases[] = {
        {{"--pretend-mac-count", "9"}, 6},
        {{"--pretend-mac-count", "0"}, 1},
        {{"--pretend-mac-count", "-3"}, 1},
        {{"--pretend-mac-count", "2"}, 2},
    };
    for (const auto& [args, count] : cases)
        EXPECT_EQ(pretendHosts(stagingSwitches(args)).size(), count) << args.back();
    const auto six = pretendHosts(stagingSwitches({"--pretend-mac-count", "6"}));
    EXPECT_EQ(six[5].name, "Office iMac");
    // The key's repeated byte differs by position: 0xB5 at index 5, 0xB3 at index 3.
    EXPECT_EQ(six[5].key, Bytes(32, 0xB5));
    EXPECT_EQ(six[5].addresses, (std::vector<std::string>{"192.0.2.15"}));
    EXPECT_EQ(six[5].port, 47800);
}

// The PC takes the place at index 3, so a count of 3 leaves it out rather than moving it forward.
TEST(StagedHosts, APCOnlyAsTheFourth) {
    EXPECT_EQ(names(pretendHosts(stagingSwitches({"--pretend-pc", "--pretend-mac-count", "3"}))),
              (std::vector<std::string>{"Studio MacBook Pro", "Mac mini", "MacBook Air"}));
    const auto hosts = pretendHosts(stagingSwitches({"--pretend-pc"}));
    EXPECT_EQ(hosts[3].name, "Gaming PC");
    EXPECT_TRUE(hosts[3].isPC());
    EXPECT_EQ(hosts[3].key, Bytes(32, 0xB3));
    const auto staged = pretendMacStatus(hosts, WallClock::now());
    // A PC in fourth place answers, whereas the Mac otherwise there does not.
    EXPECT_EQ(staged.lines.at(hosts[3].id()), "reachable over this network, 21 ms");
    EXPECT_TRUE(staged.cleared.count(hosts[3].id()));
}

TEST(StagedHosts, StatusesAndReadouts) {
    const auto hosts = pretendHosts(stagingSwitches({"--pretend-mac-count", "6"}));
    const auto now = WallClock::now();
    const auto staged = pretendMacStatus(hosts, now);
    EXPECT_EQ(staged.lines.at(hosts[0].id()), "reachable over Tailscale, 92 ms");
    EXPECT_EQ(staged.lines.at(hosts[1].id()), "reachable over this network, 18 ms");
    EXPECT_EQ(staged.lines.at(hosts[2].id()), "reachable over this network, locked, 24 ms");
    for (std::size_t i : {3u, 4u, 5u})
        EXPECT_EQ(staged.lines.at(hosts[i].id()), "no answer: it may be off, asleep or shut");
    // One reading for each of the three hosts that answer; the silent ones have none.
    EXPECT_EQ(staged.readings.size(), 3u);
    EXPECT_TRUE(staged.readings.at(hosts[2].id()).locked);
    EXPECT_EQ(staged.secondDisplay, (std::set<std::string>{hosts[0].id(), hosts[1].id()}));

    std::vector<std::string> notes;
    // The same time makes and reads the readings, so the notes cannot vary with the test's speed.
    for (const auto& n : readoutNotes(staged.readings.at(hosts[0].id()), now, hosts[0].kind))
        notes.push_back(n.text);
    EXPECT_EQ(notes, (std::vector<std::string>{"Guest iPad is connected", "Someone is at the computer",
                                               "Memory is tight", "Battery low"}));
    EXPECT_TRUE(readoutNotes(staged.readings.at(hosts[1].id()), now, hosts[1].kind).empty());

    // Given one host, the set must not name the absent second one.
    const auto one = pretendMacStatus({hosts[0]}, now);
    EXPECT_EQ(one.secondDisplay, (std::set<std::string>{hosts[0].id()}));
}

// Both switches stay off when given alone and take effect once "--pretend-macs" is there too.
TEST(StagedHosts, SwitchesNeedTheStagedMode) {
    auto s = homeAids({"--show-mac-status", "--pretend-last-screens"});
    EXPECT_FALSE(s.showMacStatus);
    EXPECT_FALSE(s.pretendLastScreens);
    s = homeAids({"--pretend-macs", "--show-mac-status", "--pretend-last-screens"});
    EXPECT_TRUE(s.showMacStatus);
    EXPECT_TRUE(s.pretendLastScreens);
}
