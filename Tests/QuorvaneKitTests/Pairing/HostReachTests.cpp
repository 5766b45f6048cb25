/*
 * Pins the exact sentences about whether a computer can be reached, and the rules that choose
 * between them. The outcome of a dial becomes a status text through answered or silent, and that
 * text is then read back: line and shortStatus take the route and the lock out of it, and advice
 * looks for silence in it. The wording is thus shared by the code that makes it and the code that
 * reads it, and both must change together. An empty Status means that there is no result yet.
 */
#include "QuorvaneKit/Pairing/HostReach.hpp"

#include <gtest/gtest.h>

using quorvane::HostReach;
using Status = HostReach::Status;

TEST(HostReach, AnsweredNamesTheWay) {
    struct Case {
        const char* route;
        bool locked;
        long long millis;
        const char* text;
    };
    // The time is not shown below 1 ms: 0 and -4 both give 1. Tailscale is recognised by an IPv4
    // or IPv6 address or by a name ending in .ts.net, in capitals too. An address that fits no
    // known route is shown as it is.
    const Case cases[] = {
        {"local network", false, 0, "reachable over this network, 1 ms"},
        {"cable", false, 3, "reachable by cable, 3 ms"},
        {"100.101.102.103", true, 42, "reachable over Tailscale, locked, 42 ms"},
        {"fd7a:115c:a1e0::1", false, 5, "reachable over Tailscale, 5 ms"},
        {"studio.tail1234.TS.NET", false, 5, "reachable over Tailscale, 5 ms"},
        {"127.0.0.1", false, 2, "reachable over this computer, 2 ms"},
        {"192.168.1.9", false, -4, "reachable over 192.168.1.9, 1 ms"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostReach::answered(c.route, c.locked, c.millis), c.text) << c.route;
    EXPECT_EQ(HostReach::silent(true), "no answer: it may be off, asleep or shut");
    EXPECT_EQ(HostReach::silent(false), "no answer");
}

TEST(HostReach, CardLineAndShortStatus) {
    struct Case {
        bool nearby;
        bool cable;
        Status status;
        bool noNetwork;
        const char* line;
        const char* shortText;
    };
    // These statuses come from answered itself, so the cases below fail if its wording and the
    // code that reads it drift apart.
    const std::string tailscale = HostReach::answered("100.64.0.9", false, 20);
    const std::string lockedLan = HostReach::answered("192.168.1.9", true, 7);
    const Case cases[] = {
        {false, false, lockedLan, true, "no network", "No network"},
        {false, false, {}, false, "checking\u2026", "Checking\u2026"},
        {false, false, "no answer", false, "no answer", "No answer"},
        {false, false, lockedLan, false, "reachable over 192.168.1.9, locked, 7 ms",
         "192.168.1.9 \u00b7 locked"},
        {true, false, tailscale, false, "reachable over Tailscale, 20 ms", "Tailscale"},
        {true, true, {}, false, "connected by cable", "Cable"},
        {true, false, {}, true, "on this network", "This network"},
        {true, false, "reachable by cable, locked, 3 ms", false, "connected by cable", "Cable \u00b7 locked"},
        {true, true, "reachable over this network, 4 ms", false, "connected by cable", "Cable"},
        {true, false, "reachable over this network, locked, 4 ms", false, "on this network",
         "This network \u00b7 locked"},
        {true, false, "no answer", false, "on this network", "This network"},
        {false, false, "reachable over this computer, 1 ms", false, "reachable over this computer, 1 ms",
         "This computer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostReach::line(c.nearby, c.cable, c.status, c.noNetwork), c.line) << c.line;
        EXPECT_EQ(HostReach::shortStatus(c.nearby, c.cable, c.status, c.noNetwork), c.shortText) << c.line;
    }
}

TEST(HostReach, PredicatesAndPairingHint) {
    EXPECT_TRUE(HostReach::isReachable(HostReach::answered("cable", false, 1)));
    // Having no result is neither reachable nor silent, so one test cannot be used as the opposite
    // of the other.
    EXPECT_FALSE(HostReach::isReachable(Status{}));
    EXPECT_TRUE(HostReach::isSilent(HostReach::silent(true)));
    EXPECT_FALSE(HostReach::isSilent(Status{}));
    EXPECT_TRUE(HostReach::isHostNotRunning(std::string(HostReach::hostNotRunning)));
    // The whole text has to match; one added full stop is enough to miss.
    EXPECT_FALSE(HostReach::isHostNotRunning(std::string(HostReach::hostNotRunning) + "."));
    EXPECT_EQ(HostReach::toPair(true, true), "connected by cable, ready to pair");
    EXPECT_EQ(HostReach::toPair(false, false),
              "on this network; choose Pair a device\u2026 in its Quorvane Host menu first");
}

TEST(HostReach, RefusalsThatProveTheHostAppIsNotRunning) {
    struct Case {
        std::vector<std::string> refused;
        bool tailscaleUp;
        bool reached;
        bool proves;
    };
    const Case cases[] = {
        {{"local network"}, true, false, false},   {{"cable", "192.168.1.9"}, true, false, false},
        {{"100.101.102.103"}, true, false, true},  {{"100.101.102.103"}, false, false, false},
        {{"mini.tail.ts.net"}, true, false, true}, {{"127.0.0.1"}, false, false, true},
        {{"127.0.0.1"}, true, true, false},        {{}, true, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostReach::provesHostNotRunning(c.refused, c.tailscaleUp, c.reached), c.proves)
            << (c.refused.empty() ? "" : c.refused.front());
}

TEST(HostReach, FailedDialSentences) {
    EXPECT_EQ(
        HostReach::notRunning("Studio"),
        "Studio is there, but Quorvane Host is not running on it. Open Quorvane Host on Studio, then try "
        "again.");
    // An address and a name, both belonging to Tailscale: with no other way in the list, the two
    // specific texts below apply.
    const std::vector<std::string> tailscaleOnly{"100.70.1.2", "studio.tail.ts.net"};
    EXPECT_EQ(HostReach::noAnswer("Studio", tailscaleOnly, true),
              "No answer from Studio over Tailscale. Tailscale is on here, but it can stop passing anything: "
              "switch it off and on (tailscale down, then tailscale up), then try again. If that changes "
              "nothing, Studio may be off or asleep.");
    EXPECT_EQ(
        HostReach::noAnswer("Studio", tailscaleOnly, false),
        "No answer from Studio. This device is not on its network, and Tailscale, the only way to it from "
        "here, is not connected on this device: with Tailscale installed here, connect it (tailscale up), "
        "then try again.");
    const std::string general =
        "No answer from Studio. Check that Quorvane Host is running there, and that this "
        "device is on the same network or has Tailscale connected.";
    // With no address, or with a local route among them, the general text is used although
    // Tailscale is up.
    EXPECT_EQ(HostReach::noAnswer("Studio", {}, true), general);
    EXPECT_EQ(HostReach::noAnswer("Studio", {"100.70.1.2", "local network"}, true), general);

    // Seeming stale takes Tailscale being up and a list with nothing but Tailscale addresses in
    // it; an empty list does not pass. hasTailscaleAddress is content with one among others.
    EXPECT_TRUE(HostReach::tailscaleSeemsStale(tailscaleOnly, true));
    EXPECT_FALSE(HostReach::tailscaleSeemsStale(tailscaleOnly, false));
    EXPECT_FALSE(HostReach::tailscaleSeemsStale({}, true));
    EXPECT_FALSE(HostReach::tailscaleSeemsStale({"100.70.1.2", "cable"}, true));
    EXPECT_TRUE(HostReach::hasTailscaleAddress({"cable", "100.70.1.2"}));
    EXPECT_FALSE(HostReach::hasTailscaleAddress({"cable", "10.0.0.2"}));
    EXPECT_EQ(HostReach::tailscalePopupTitle("Studio"), "Can't reach Studio");
    // No promise of a Tailscale app: on this desktop Tailscale is its command.
    for (const auto& text :
         {HostReach::tailscalePopupMessage("Studio"), HostReach::noAnswer("Studio", tailscaleOnly, true),
          HostReach::noAnswer("Studio", tailscaleOnly, false)})
        EXPECT_EQ(text.find("Tailscale app"), std::string::npos) << text;
}

TEST(HostReach, WithoutTailscaleInstalledNothingAdvisesIt) {
    const Status silent = HostReach::silent(false);
    // The last argument, false, says that Tailscale is not installed. advice returns an optional,
    // dereferenced here because these silent lists must yield a text.
    const std::vector<std::string> texts{
        HostReach::noAnswer("Studio", {}, false, false),
        HostReach::noAnswer("Studio", {"100.70.1.2", "studio.tail.ts.net"}, false, false),
        *HostReach::advice({silent}, {"Studio"}, false, false, false, {"pc"}, false),
        *HostReach::advice({silent, silent}, {"A", "B"}, false, false, false, {"pc", "pc"}, false)};
    EXPECT_EQ(texts[0],
              "No answer from Studio. Check that Quorvane Host is running there, and that this device "
              "is on the same network.");
    EXPECT_EQ(texts[2],
              "Studio does not answer. If it is switched on and awake, check that this device is on "
              "the same network as it, and that Quorvane Host is running there.");
    EXPECT_EQ(texts[3], "None of your computers answers. If they are switched on and awake, check that this "
                        "device is on the same network as them, and that Quorvane Host is running there.");
    // texts[1] is checked here alone: both its addresses belong to Tailscale, and even so the text
    // must not name it.
    for (const auto& text : texts)
        EXPECT_EQ(text.find("Tailscale"), std::string::npos) << text;
    // Up, it is installed whatever the check says.
    EXPECT_EQ(HostReach::noAnswer("Studio", {}, true, false), HostReach::noAnswer("Studio", {}, true));
}

TEST(HostReach, AdviceUnderTheHostList) {
    const Status silent = HostReach::silent(false);
    // Both forms of silence count. The fourth argument says whether Tailscale is up: false leads
    // to the advice to connect it, true to the advice to switch it off and on.
    EXPECT_EQ(HostReach::advice({silent, HostReach::silent(true)}, {"Studio", "Tower"}, false, false, false,
                                {"mac", "pc"}),
              "None of your computers answers, and Tailscale is not connected on this device. Away from the "
              "computers' own network it is the only way to them: with Tailscale installed here and there, "
              "connect it (tailscale up), then check again.");
    EXPECT_EQ(HostReach::advice({silent}, {"Studio"}, false, true, false, {"mac"}),
              "Studio does not answer. If it is switched on and awake, the trouble is on the way there: "
              "Tailscale is on here, but its connection can go stale. Switch it off and on (tailscale down, "
              "then tailscale up), then check again.");
    // Without a name to use, a single silent computer becomes "Your computer".
    EXPECT_EQ(HostReach::advice({silent}, {}, false, false, false, {"pc"}),
              "Your computer does not answer, and Tailscale is not connected on this device. Away from the "
              "computers' own "
              "network it is the only way to them: with Tailscale installed here and there, connect it "
              "(tailscale up), then check again.");
    EXPECT_EQ(
        HostReach::advice({silent, silent}, {"A", "B"}, false, true, false, {"mac", "mac"}),
        "None of your computers answers. If they are switched on and awake, the trouble is on the way there: "
        "Tailscale is on here, but its connection can go stale. Switch it off and on (tailscale down, "
        "then tailscale up), then check again.");

    // One computer without a result yet is enough to hold the advice back, since it may still
    // answer.
    EXPECT_FALSE(HostReach::advice({silent, Status{}}, {"A", "B"}, false, false, false, {}));
    EXPECT_FALSE(HostReach::advice({silent, HostReach::answered("cable", false, 2)}, {"A", "B"}, false, false,
                                   false, {}));
    // The third and the fifth argument each suppress the advice on their own, even when the whole
    // list is silent.
    EXPECT_FALSE(HostReach::advice({silent}, {"A"}, true, false, false, {}));
    EXPECT_FALSE(HostReach::advice({silent}, {"A"}, false, false, true, {}));
    // An empty list must not pass for one in which nobody answers.
    EXPECT_FALSE(HostReach::advice({}, {}, false, false, false, {}));
}
