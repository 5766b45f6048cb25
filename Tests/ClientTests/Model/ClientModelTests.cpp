/*
 * Checks what the client reads back at start-up: its settings, the settings kept per host, the
 * command-line switches, the paired hosts and the device key. The tests put raw values into the
 * fixture's stores or files into its temporary folder, then read the settings or build a model
 * over them and look at the result. Stores and vault folder belong to the fixture, not to a model,
 * so a second start() in one test behaves like the next launch of the program.
 */
#include "ModelFixture.hpp"
#include "QuorvaneKit/Base/Json.hpp"

#include <fstream>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

using ClientSettingsTests = ModelFixture;

TEST_F(ClientSettingsTests, EveryKeyFallsBackToItsDefaultAndVolumeIsHeldInRange) {
    auto empty = ClientSettings::read(*standard);
    EXPECT_FALSE(empty.showStats); // off until asked for
    EXPECT_EQ(empty.pointerSpeed, 1);
    EXPECT_TRUE(empty.keepScreenAwake);
    EXPECT_EQ(empty.frameRate, 60);
    EXPECT_EQ(empty.pointerMode, "trackpad");
    EXPECT_EQ(empty.soundVolume, 1);
    EXPECT_TRUE(empty.soundOn && empty.clipboardAuto && empty.sendTrackpadGestures);
    EXPECT_FALSE(empty.reverseScroll || empty.sharpText || empty.dataSaver || empty.hotCorners ||
                 empty.pointerAlwaysRelative || empty.holdBackSecrets || empty.cursorInVideo);
    EXPECT_TRUE(empty.hosts.empty());

    // Values of the wrong type read as the default.
    standard->set("showStats", "no");
    // A number, but not a whole one: it reads as 60 and is not rounded to 29 or 30.
    standard->set("frameRate", 29.5);
    standard->set("pointerMode", 3);
    // One element that is not a string discards the whole list; "a" is not kept on its own.
    standard->set("hosts", nlohmann::json::array({"a", 2}));
    standard->set("soundVolume", 1.7);
    auto wrong = ClientSettings::read(*standard);
    EXPECT_FALSE(wrong.showStats);
    EXPECT_EQ(wrong.frameRate, 60);
    EXPECT_EQ(wrong.pointerMode, "trackpad");
    EXPECT_TRUE(wrong.hosts.empty());
    EXPECT_EQ(wrong.soundVolume, 1);
    // The upper bound and the default are both 1, so this lower end is what tells clamping from
    // falling back: -0.5 becomes 0, not 1.
    standard->set("soundVolume", -0.5);
    EXPECT_EQ(ClientSettings::read(*standard).soundVolume, 0);

    standard->set("frameRate", 120);
    standard->set("keepScreenAwake", false);
    standard->set("hosts", nlohmann::json::array({"a", "b"}));
    auto set = ClientSettings::read(*standard);
    EXPECT_EQ(set.frameRate, 120);
    EXPECT_FALSE(set.keepScreenAwake);
    EXPECT_EQ(set.hosts, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ClientSettingsTests, HostSettingsReplaceAnIllShapedDictionary) {
    HostSettings settings(standard);
    // A string where the dictionary of hosts belongs: reading finds nothing, and the first
    // remember() below puts a proper dictionary in its place.
    standard->set(HostSettings::key, "broken");
    EXPECT_EQ(settings.setting("Studio", "soundOn"), std::nullopt);
    settings.remember("Studio", "soundOn", false);
    // The second value must join the first under the same host, so soundOn is still read back as
    // false after it.
    settings.remember("Studio", "frameRate", 30);
    EXPECT_EQ(settings.setting("Studio", "soundOn"), nlohmann::json(false));
    EXPECT_EQ(stored::whole(settings.setting("Studio", "frameRate")), 30);
    EXPECT_EQ(settings.setting("Other", "frameRate"), std::nullopt);
}

using ClientModelStartUp = ModelFixture;

TEST_F(ClientModelStartUp, ReadsSwitchesLogsTheStartAndKeepsNoOverlay) {
    auto model = start({"--connect", "Studio", "--seconds", "2.5", "--pair", "123456", "--no-overlay"});
    EXPECT_EQ(model->autoHost(), "Studio");
    EXPECT_EQ(model->autoSeconds(), 2.5);
    EXPECT_EQ(model->autoPair(), "123456");
    EXPECT_FALSE(model->settings()->values().showStats);
    // A missing key would also give showStats as false, so the stored entry itself is checked too.
    EXPECT_EQ(standard->value("showStats"), nlohmann::json(false));
    // Stops the test here when nothing was logged, since lines[0] of an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("== Quorvane Client started; 4:4:4 decoding on this device: "));
}

TEST_F(ClientModelStartUp, ScratchModeFollowsEitherSwitch) {
    EXPECT_TRUE(ClientModel::scratchMode(modelSwitches({"--scratch"})));
    EXPECT_TRUE(ClientModel::scratchMode(modelSwitches({"--pretend-macs"})));
    EXPECT_FALSE(ClientModel::scratchMode(modelSwitches({"--connect", "x"})));
}

TEST_F(ClientModelStartUp, SavedHostsLoadFromTheStoreAndUnreadableDataStays) {
    // Two bytes that do not read as a list of hosts: the model starts with none paired, yet leaves
    // the entry in the store.
    store->setData("pairedHosts", std::vector<std::uint8_t>{'n', 'o'});
    auto model = start();
    EXPECT_TRUE(model->savedHosts()->paired().empty());
    EXPECT_TRUE(store->contains("pairedHosts"));
    model->savedHosts()->setPaired({host("Studio", 1), host("Den", 2)});
    // The second model shares only the store with the first, so the hosts it finds must have been
    // written by setPaired().
    auto again = start();
    ASSERT_EQ(again->savedHosts()->paired().size(), 2u);
    EXPECT_EQ(again->savedHosts()->paired()[1].name, "Den");
}

TEST_F(ClientModelStartUp, DeviceKeyIsKeptInTheVaultOrOnlyInMemory) {
    // Each model is a temporary that is gone after its line, so equal keys can only have come
    // through the vault.
    auto a = start()->keys()->deviceKey();
    auto b = start()->keys()->deviceKey();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->publicKey(), b->publicKey());
    // Clears what the first two models wrote, so that the last check shows the ephemeral runs
    // created no vault.
    std::filesystem::remove_all(folder / "vault");
    auto e1 = start({"--ephemeral-key"})->keys()->deviceKey();
    auto e2 = start({"--ephemeral-key"})->keys()->deviceKey();
    ASSERT_TRUE(e1 && e2);
    EXPECT_NE(e1->publicKey(), e2->publicKey());
    EXPECT_FALSE(std::filesystem::exists(folder / "vault"));
}

TEST_F(ClientModelStartUp, AVaultFailureSetsTheMessageEachTimeUntilItWorks) {
    {
        // A plain file at the vault's path makes the key store fail. The inner scope closes the
        // stream, so the file is fully written before the model starts.
        std::ofstream blocker(folder / "vault");
        blocker << "not a folder";
    }
    auto model = start();
    EXPECT_EQ(model->keys()->deviceKey(), std::nullopt);
    EXPECT_EQ(model->notices()->message(), DeviceKeys::failureMessage);
    EXPECT_TRUE(
        std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("key store: "); }));
    // With the path free again the same model gets its key, so an earlier failure must not be
    // remembered as the answer.
    std::filesystem::remove(folder / "vault");
    EXPECT_TRUE(model->keys()->deviceKey().has_value());
}
