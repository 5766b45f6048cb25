/*
 * Checks the words the host's windows and tray icon show, by calling functions that turn plain
 * values into text and comparing whole strings. Functions with many combinations of input get a
 * table of cases, the others a few calls on either side of a limit. Where time matters the present
 * moment is passed in, so one `now` per test keeps the results independent of how long the test
 * runs. Comparisons are exact: a changed separator or full stop in the wording has to be changed
 * here too.
 */
#include "Host/Windows/WindowRules.hpp"

#include <gtest/gtest.h>

namespace quorvane::host::windows {
namespace {

using namespace std::chrono_literals;

TEST(WindowRules, ReachWordsByNetworkAndTailscale) {
    struct Case {
        bool local;
        std::optional<std::string> ip;
        std::string shortText, sentence;
        // Defaults to true so that only the last row, about a computer without Tailscale, has to
        // set it.
        bool installed = true;
    };
    for (const auto& c : std::vector<Case>{
             {true, "100.64.0.1", "Local network and Tailscale",
              "Reachable on the local network and Tailscale"},
             {true, std::nullopt, "Local network; Tailscale not connected",
              "Reachable on the local network. Tailscale is not connected."},
             {false, "100.64.0.1", "Tailscale (100.64.0.1)", "Reachable on Tailscale (100.64.0.1)"},
             {false, std::nullopt, "Tailscale (?)", "Reachable on Tailscale (?)"},
             // Where Tailscale is not installed its absence is no news.
             {true, std::nullopt, "Local network", "Reachable on the local network.", false},
         }) {
        const auto words = reachWords(c.local, c.ip, c.installed);
        EXPECT_EQ(words.shortText, c.shortText);
        EXPECT_EQ(words.sentence, c.sentence);
    }
}

TEST(WindowRules, GraceWordsAtTheirEdges) {
    // Both limits are inclusive: 60 still counts as a minute and 600 as ten, while 601 promises no
    // time at all. The words start with their own space, so a label can join them on directly and
    // an empty result leaves no double space.
    EXPECT_EQ(graceWords(60), " for up to a minute");
    EXPECT_EQ(graceWords(61), " for up to ten minutes");
    EXPECT_EQ(graceWords(600), " for up to ten minutes");
    EXPECT_EQ(graceWords(601), "");
    EXPECT_EQ(keepingLabel(false, 601), "Keeping the desktop as it was, in case the device comes back.");
    EXPECT_EQ(
        keepingLabel(true, 60),
        "Keeping the second display and its windows for up to a minute, in case the device comes back.");
}

TEST(WindowRules, StreamLineDropsTheFrameFractionAndKeepsOneDecimal) {
    // Frames are cut, not rounded: 59.9 gives 59, where rounding would give 60.
    EXPECT_EQ(streamLine("HEVC 1920×1080", 59.9, 12.34), "Streaming: HEVC 1920×1080, 59 fps, 12.3 Mbps");
    EXPECT_EQ(streamLine("H.264", 0, 0), "Streaming: H.264, 0 fps, 0.0 Mbps");
    // An empty place drops the dot as well, and "this Mac" is reworded as "this computer".
    EXPECT_EQ(sessionDetail(true, "local network"), "Second display · local network");
    EXPECT_EQ(sessionDetail(false, ""), "Connected");
    EXPECT_EQ(sessionDetail(false, "this Mac"), "Connected · this computer");
}

TEST(WindowRules, TheTrayIconShowsListeningConnectedOrAProblem) {
    HostStatus listening;
    listening.listening = true;
    // Copied from the listening status, so the key problem is the only difference between the two.
    HostStatus noKey = listening;
    noKey.keyProblem = "the key store said no";
    HostStatus deaf;
    deaf.note = "Port 47800 is in use";
    struct Case {
        HostStatus status;
        std::optional<std::string> client;
        std::optional<bool> screen;
        TrayLook look;
    };
    // The screen has three values: only a definite false is a problem, while nullopt, not yet
    // known, still shows as ready. A status that is not listening shows its note if it has one,
    // and general words otherwise.
    for (const auto& c : std::vector<Case>{
             {listening,
              std::nullopt,
              std::nullopt,
              {TrayState::listening, "Quorvane Host: ready, nobody connected"}},
             {listening,
              std::nullopt,
              true,
              {TrayState::listening, "Quorvane Host: ready, nobody connected"}},
             {listening,
              "Ada's laptop",
              true,
              {TrayState::connected, "Quorvane Host, connected to Ada's laptop"}},
             {listening, std::nullopt, false, {TrayState::problem, "Quorvane Host: no screen to share"}},
             // A key that cannot be read, or no listener, outranks a connected device.
             {noKey,
              "Ada's laptop",
              true,
              {TrayState::problem, "Quorvane Host: cannot read this computer's key"}},
             {deaf, std::nullopt, true, {TrayState::problem, "Quorvane Host: Port 47800 is in use"}},
             {HostStatus{}, std::nullopt, true, {TrayState::problem, "Quorvane Host: not listening"}},
         })
        EXPECT_EQ(trayLook(c.status, c.client, c.screen), c.look) << c.look.toolTip;
    EXPECT_FALSE(quitQuestion(std::nullopt));
    // With value_or, a missing question fails the comparison instead of reading an empty optional.
    EXPECT_EQ(
        quitQuestion("Pad").value_or(""),
        "Pad is connected. Quitting ends the session, and no device can connect until Quorvane Host runs "
        "again.");
}

TEST(WindowRules, QuitHelpFollowsTheLoginItem) {
    EXPECT_EQ(quitHelp(LoginItemStatus::enabled), "Quit Quorvane Host until you next log in");
    // A login item still waiting for approval gets the same words as an enabled one.
    EXPECT_EQ(quitHelp(LoginItemStatus::requiresApproval), "Quit Quorvane Host until you next log in");
    EXPECT_EQ(quitHelp(LoginItemStatus::notRegistered), "Quit Quorvane Host");
    EXPECT_EQ(quitHelp(LoginItemStatus::notFound), "Quit Quorvane Host");
}

TEST(WindowRules, DeviceStatusLines) {
    const auto now = std::chrono::system_clock::now();
    // Being connected outranks the last-seen time, here an hour old.
    EXPECT_EQ(deviceStatus(true, false, now - 3600s, now), "Connected now");
    EXPECT_EQ(deviceStatus(true, true, std::nullopt, now), "Connected now, as a second display");
    EXPECT_EQ(deviceStatus(false, false, std::nullopt, now), "Never connected");
    EXPECT_EQ(deviceStatus(false, false, now - 86400s, now), "Last connected 1 day ago");
    // 310 seconds show as 5 minutes; the odd ten seconds are left out.
    EXPECT_EQ(deviceStatus(false, false, now - 5min - 10s, now), "Last connected 5 minutes ago");
    // A clock set back: a last-seen moment in the future reads as now.
    EXPECT_EQ(deviceStatus(false, false, now + 3min, now), "Last connected now");
    PairedDevice device;
    device.name = "Ada's laptop";
    // Without a local name there is nothing to tell apart, so the line stays empty.
    EXPECT_EQ(callsItself(device), "");
    device.localName = "Work";
    EXPECT_EQ(callsItself(device), "Calls itself Ada's laptop");
    device.key = Bytes(32, 7);
    device.added = now - 3 * 86400s;
    // The key's part is its id cut to eight characters. Taking it from the device keeps this test
    // independent of how an id is made from the key.
    EXPECT_EQ(apartWords(device, now), "Paired 3 days ago · key " + device.id().substr(0, 8));
}

TEST(WindowRules, CountdownAndSettingsHeight) {
    const auto now = std::chrono::system_clock::now();
    // 299 seconds are 4 × 60 + 59; seconds are padded to two digits, and exactly zero left already
    // counts as expired.
    EXPECT_EQ(countdown(now + 299s, now), "Good for 4:59 more");
    EXPECT_EQ(countdown(now + 5s, now), "Good for 0:05 more");
    EXPECT_EQ(countdown(now, now), "Expired");
    EXPECT_EQ(countdown(now - 1s, now), "Expired");
    // The results fit 60 taken off the given height, then held between 320 and 640: 1000 gives 940
    // and is capped, 500 gives 440, 300 gives 240 and is raised. An unknown height gets the
    // largest.
    EXPECT_EQ(settingsContentHeight(1000), 640);
    EXPECT_EQ(settingsContentHeight(500), 440);
    EXPECT_EQ(settingsContentHeight(300), 320);
    EXPECT_EQ(settingsContentHeight(std::nullopt), 640);
}

TEST(WindowRules, ShortcutChoicesKeepAStoredNameTheListLacks) {
    const std::vector<std::string> names{"lights", "music"};
    EXPECT_EQ(shortcutChoices("", names), names);
    EXPECT_EQ(shortcutChoices("music", names), names);
    // The missing name goes first and the list keeps its order; an empty or already listed name,
    // as above, adds no entry.
    EXPECT_EQ(shortcutChoices("gone", names), (std::vector<std::string>{"gone", "lights", "music"}));
    EXPECT_EQ(shortcutChoices("gone", {}), (std::vector<std::string>{"gone"}));
    EXPECT_EQ(dropLabel(0), "Off");
    EXPECT_EQ(dropLabel(5), "5%");
    EXPECT_EQ(dropLabel(20), "20%");
}

TEST(WindowRules, ShownTextCutsOnACharacterBoundary) {
    EXPECT_EQ(shownText("short"), "short");
    // "é" is two bytes: a cut in its middle steps back before it.
    EXPECT_EQ(shownText("abcé", 4), "abc…");
    // The default limit is 120 bytes of text; the ellipsis comes on top, and its size is computed
    // because it takes several bytes in UTF-8.
    EXPECT_EQ(shownText(std::string(1000, 'x')).size(), 120 + std::string("…").size());
}

} // namespace
} // namespace quorvane::host::windows
