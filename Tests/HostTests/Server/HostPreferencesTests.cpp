/*
 * Checks which source decides a host preference: a switch first, then the stored value, then a
 * default. Each test writes raw values to a store, reads them through preferences built over it
 * with chosen switches, and compares the results. The store is shared and outlives those
 * preferences, so a later write shows in the next read.
 */
#include "Host/Server/HostPreferences.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::host {
namespace {

class HostPreferencesTest : public ::testing::Test {
protected:
    // Declared before the store, whose path is built from it; members are initialised in this
    // order and destroyed in reverse.
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::Defaults> store = std::make_shared<platform::Defaults>(folder / "host.json");
    HostPreferences with(HostPreferences::Switches switches) { return HostPreferences(store, switches); }
};

TEST_F(HostPreferencesTest, DefaultsWhenNothingIsStored) {
    const auto p = with({});
    EXPECT_TRUE(p.notifyOnConnect() && p.remoteUnlock() && p.shareClipboard() && p.localNetwork() &&
                p.matchClient() && p.silenceSpeakers() && p.followClient());
    EXPECT_EQ(p.graceSeconds(), 60);
    EXPECT_EQ(p.terminalKeep(), TermKeepChoice::oneHour);
    EXPECT_FALSE(p.blackout());
    EXPECT_FALSE(p.loopbackTest());
}

TEST_F(HostPreferencesTest, StoredValuesOfTheWrongKindReadAsDefaultsAndSwitchesWin) {
    store->set("localNetwork", "no");
    store->set("matchClient", false);
    // The text "no" is not a boolean, so the default of true holds, while the real false stored
    // beside it is obeyed.
    EXPECT_TRUE(with({}).localNetwork());
    EXPECT_FALSE(with({}).matchClient());
    store->set("localNetwork", true);
    EXPECT_FALSE(with({.tailscaleOnly = true}).localNetwork());
    EXPECT_EQ(store->value("localNetwork"), nlohmann::json(true)) << "the switch does not change the store";
    EXPECT_TRUE(with({.blackout = true}).blackout());
    EXPECT_TRUE(with({.loopbackTest = true}).loopbackTest());
}

TEST_F(HostPreferencesTest, GraceComesFromTheSwitchThenTheStoreWithinItsRange) {
    // Both ends of the range, 0 and 86400, are accepted. A switch outside it is dropped rather
    // than clamped, so -5 and 86401 both give the stored 30.
    store->set("graceSeconds", 30.0);
    // A switch that is not a number is refused before this (the options' tests).
    for (const auto& [given, expected] : std::vector<std::pair<std::optional<double>, double>>{
             {15, 15}, {std::nullopt, 30}, {0, 0}, {86400, 86400}, {-5, 30}, {1e300, 30}, {86401, 30}})
        EXPECT_EQ(with({.grace = given}).graceSeconds(), expected) << given.value_or(-1);
    // The stored value must be in range too; with no switch to fall back on, -1 gives the default
    // of 60.
    store->set("graceSeconds", -1.0);
    EXPECT_EQ(with({}).graceSeconds(), 60);
}

TEST_F(HostPreferencesTest, TerminalKeepReadsOnlyItsFiveChoices) {
    // The values are seconds, so 28800 is eight hours. 1200 is expected to read as one hour, the
    // same as an empty store gives.
    for (const auto& [stored, choice] :
         std::vector<std::pair<std::int64_t, TermKeepChoice>>{{0, TermKeepChoice::off},
                                                              {600, TermKeepChoice::tenMinutes},
                                                              {1200, TermKeepChoice::oneHour},
                                                              {28800, TermKeepChoice::eightHours},
                                                              {86400, TermKeepChoice::day}}) {
        store->set("terminalKeep", stored);
        EXPECT_EQ(with({}).terminalKeep(), choice) << stored;
    }
}

TEST_F(HostPreferencesTest, SessionSwitchesAreClampedOrIgnored) {
    EXPECT_EQ(with({.startBitrate = 20e6}).startBitrate(), 20'000'000);
    EXPECT_EQ(with({.startBitrate = 1}).startBitrate(), HostPreferences::lowestStartBitrate);
    // 1e20 does not fit a 64-bit integer, so the upper limit has to apply before any conversion to
    // one.
    EXPECT_EQ(with({.startBitrate = 1e20}).startBitrate(), HostPreferences::highestStartBitrate);
    EXPECT_EQ(with({.startBitrate = -3}).startBitrate(), std::nullopt);
    EXPECT_EQ(with({.startBitrate = 0}).startBitrate(), std::nullopt);
    EXPECT_EQ(with({.forceSize = "1920x1080"}).forcedSize(), (HostPreferences::Size{1920, 1080}));
    // Each side is clamped on its own, 99999 down to 8192 and 10 up to 64, so the shape is not
    // kept.
    EXPECT_EQ(with({.forceSize = "99999x10"}).forcedSize(), (HostPreferences::Size{8192, 64}));
    EXPECT_EQ(with({.forceSize = "-5x10"}).forcedSize(), std::nullopt);
    EXPECT_EQ(with({.forceSize = "big"}).forcedSize(), std::nullopt);
}

TEST_F(HostPreferencesTest, ProvenBitratesByDeviceAndPath) {
    auto p = with({});
    EXPECT_EQ(p.provenBitrate("abc", "local network"), std::nullopt);
    p.setProvenBitrate(12'000'000, "abc", "local network");
    EXPECT_EQ(p.provenBitrate("abc", "local network"), 12'000'000);
    EXPECT_EQ(p.provenBitrate("abc", "cable"), std::nullopt);

    // One entry of the wrong kind voids the whole map: the 5 beside "fast" is not read either, and
    // the next write starts afresh with its own entry alone.
    store->set("provenBitrates", nlohmann::json{{"abc|cable", "fast"}, {"abc|local network", 5}});
    EXPECT_EQ(p.provenBitrate("abc", "local network"), std::nullopt);
    p.setProvenBitrate(7, "x", "cable");
    EXPECT_EQ(store->value("provenBitrates"), (nlohmann::json{{"x|cable", 7}}));
}

} // namespace
} // namespace quorvane::host
