/*
 * Checks the host model's settings by driving a HostModel over a fake system and a fake server.
 * Setters are judged in two places: the value kept in `standard`, and the entries both fakes add
 * to one shared list, `calls`, which start() empties once the model runs. The paired-device tests
 * work on the fixture's own list, which the model reaches through callbacks. Calling start() again
 * makes a new model over the same fakes and stored values.
 */
#include "AppFakes.hpp"

#include "Host/App/HostModel.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::host {
namespace {

using testing::FakeServer;
using testing::FakeSystem;

class HostModelSettings : public ::testing::Test {
protected:
    quorvane::testing::TempHome home;
    // Handed to both fakes, so one list shows the order of calls across system and server. It must
    // stay above them, since their initialisers use it.
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>(calls);
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>(calls);
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<platform::Defaults> standard =
        std::make_shared<platform::Defaults>(home.path() / "standard.json");
    std::shared_ptr<platform::Defaults> store =
        std::make_shared<platform::Defaults>(home.path() / "store.json");
    std::vector<PairedDevice> devices;
    std::vector<std::string> renames, removals;
    std::shared_ptr<HostModel> model;

    void start(const std::vector<std::string>& arguments = {}) {
        auto parsed = HostOptions::parse(arguments);
        ASSERT_TRUE(parsed.options) << parsed.refusal.value_or("help");
        HostModel::Environment env;
        env.options = *parsed.options;
        env.main = main;
        env.system = system;
        env.server = server;
        env.store = store;
        // The options have to be in `env` by now: the preferences take the values given by
        // switches from them and lay them over `standard`, without writing them there.
        env.preferences = std::make_shared<HostPreferences>(standard, env.options.preferences);
        env.loadPaired = [this] { return devices; };
        env.renamePaired = [this](const std::string& id, const std::string& to) {
            renames.push_back(id + " " + to);
            // An empty name, or the device's own name, clears the local one: renaming "Desk phone"
            // to "Desk phone" leaves nullopt.
            for (auto& d : devices)
                if (d.id() == id) d.localName = to.empty() || to == d.name ? std::nullopt : std::optional(to);
        };
        env.removePaired = [this](const std::string& id) {
            removals.push_back(id);
            std::erase_if(devices, [&](const PairedDevice& d) { return d.id() == id; });
        };
        env.log = [this](const std::string& line) { lines.push_back(line); };
        model = HostModel::make(std::move(env));
        // start() gives an exit code when the program should end at once. Even 0 would fail here,
        // because the check is that there is no code at all.
        ASSERT_FALSE(model->start());
        calls.clear();
    }
    static PairedDevice device(std::uint8_t seed, std::string name, std::optional<std::string> local = {}) {
        PairedDevice d;
        d.key = Bytes(32, seed);
        d.name = std::move(name);
        d.localName = std::move(local);
        return d;
    }
    bool logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(HostModelSettings, FreshDefaultsAndTheBlackoutSwitch) {
    start({"--blackout"});
    EXPECT_TRUE(model->localNetwork());
    EXPECT_TRUE(model->matchClient());
    EXPECT_TRUE(model->silenceSpeakers());
    EXPECT_TRUE(model->notifyOnConnect());
    EXPECT_TRUE(model->shareClipboard());
    EXPECT_TRUE(model->followClient());
    EXPECT_TRUE(model->remoteUnlock());
    EXPECT_FALSE(model->holdBackSecrets());
    EXPECT_FALSE(model->lockOnEnd());
    EXPECT_EQ(model->graceSeconds(), 60);
    EXPECT_EQ(model->stayAwake(), "plugged");
    EXPECT_EQ(model->terminalKeep(), TermKeepChoice::oneHour);
    EXPECT_EQ(model->encoderChoice(), "auto");
    EXPECT_EQ(model->lidMode(), "plugged");
    // The switch shows the setting on; the stored value stays off until the user changes it.
    EXPECT_TRUE(model->blackout());
    EXPECT_FALSE(standard->contains("blackout"));
    // False was never stored, and the model shows true because of the switch, so this counts as a
    // change: it is written and passed on.
    model->setBlackout(false);
    EXPECT_EQ(standard->value("blackout"), nlohmann::json(false));
    EXPECT_EQ(calls, (std::vector<std::string>{"blackout off"}));
}

TEST_F(HostModelSettings, EachSetterStoresItsKeyAndPassesTheChangeOn) {
    start();
    // One row per setting: the key, the change to make, the JSON value expected under the key and
    // the calls the change should cause. An empty call list means that neither fake records
    // anything.
    struct Case {
        const char* key;
        std::function<void()> change;
        nlohmann::json stored;
        std::vector<std::string> calls;
    };
    // A row's value must differ from what the fresh model holds, or the setter would see no
    // change. terminalKeep is stored as seconds, so ten minutes becomes 600.
    const Case cases[] = {
        {"localNetwork", [&] { model->setLocalNetwork(false); }, false, {"reach changed"}},
        {"matchClient", [&] { model->setMatchClient(false); }, false, {}},
        {"blackout", [&] { model->setBlackout(true); }, true, {"blackout on"}},
        {"silenceSpeakers", [&] { model->setSilenceSpeakers(false); }, false, {"speakers changed"}},
        {"notifyOnConnect", [&] { model->setNotifyOnConnect(false); }, false, {}},
        {"shareClipboard", [&] { model->setShareClipboard(false); }, false, {}},
        {"holdBackSecrets", [&] { model->setHoldBackSecrets(true); }, true, {"hold back on"}},
        {"followClient", [&] { model->setFollowClient(false); }, false, {}},
        {"graceSeconds", [&] { model->setGraceSeconds(90); }, 90.0, {}},
        {"stayAwake", [&] { model->setStayAwake("always"); }, "always", {"reachable"}},
        {"remoteUnlock", [&] { model->setRemoteUnlock(false); }, false, {}},
        {"lockOnEnd", [&] { model->setLockOnEnd(true); }, true, {}},
        {"shortcutOnConnect", [&] { model->setShortcutOnConnect("Hello"); }, "Hello", {}},
        {"shortcutOnLeave", [&] { model->setShortcutOnLeave("Bye"); }, "Bye", {}},
        {"terminalKeep", [&] { model->setTerminalKeep(TermKeepChoice::tenMinutes); }, 600, {}},
    };
    for (const auto& c : cases) {
        calls.clear();
        c.change();
        EXPECT_EQ(standard->value(c.key), c.stored) << c.key;
        EXPECT_EQ(calls, c.calls) << c.key;
        // The same value again is no change.
        calls.clear();
        c.change();
        EXPECT_TRUE(calls.empty()) << c.key;
    }
    // What was stored is what the next start reads.
    start();
    EXPECT_FALSE(model->localNetwork());
    EXPECT_TRUE(model->holdBackSecrets());
    EXPECT_EQ(model->graceSeconds(), 90);
    EXPECT_EQ(model->stayAwake(), "always");
    EXPECT_EQ(model->shortcutOnLeave(), "Bye");
    EXPECT_EQ(model->terminalKeep(), TermKeepChoice::tenMinutes);
}

TEST_F(HostModelSettings, TurningTerminalKeepingOffHangsUpOnce) {
    start();
    model->setTerminalKeep(TermKeepChoice::tenMinutes);
    // The change from ten minutes to off hangs up; the second off finds nothing changed. Off is
    // stored as 0 seconds, so the key stays in place.
    model->setTerminalKeep(TermKeepChoice::off);
    model->setTerminalKeep(TermKeepChoice::off);
    EXPECT_EQ(standard->value("terminalKeep"), nlohmann::json(0));
    EXPECT_EQ(calls, (std::vector<std::string>{"terminals hung up"}));
}

TEST_F(HostModelSettings, LidModeShowsWhatTheFileHoldsWhenWritingFails) {
    start();
    model->setLidMode("always");
    EXPECT_EQ(model->lidMode(), "always");
    // From here the fake refuses the write, so its file keeps "always" and the model has to show
    // that instead of the "off" asked for next.
    system->lidWrites = false;
    model->setLidMode("off");
    EXPECT_EQ(model->lidMode(), "always");
    // Set again through the same setter: the file's mode is written back over itself.
    EXPECT_EQ(calls, (std::vector<std::string>{"lid always", "lid off", "lid always"}));
}

TEST_F(HostModelSettings, EncoderAndDropReachTheServer) {
    start();
    model->setEncoderChoice("low-latency");
    EXPECT_EQ(server->encoder, EncoderChoice::lowLatency);
    // A name the model does not know makes the server use the automatic encoder, while the model
    // keeps the text as it was set. The two can therefore differ.
    model->setEncoderChoice("whatever");
    EXPECT_EQ(server->encoder, EncoderChoice::automatic);
    EXPECT_EQ(model->encoderChoice(), "whatever");
    model->setDropPercent(7.5);
    EXPECT_EQ(server->drop, 7.5);
    EXPECT_EQ(model->dropPercent(), 7.5);
}

TEST_F(HostModelSettings, NamesAndTheTerminalSummary) {
    devices = {device(1, "Desk phone", "Desk"), device(2, "Pad")};
    start();
    HostStatus status;
    status.client = "reported";
    // The ID is matched against the paired list and wins over the name in the status, so
    // "reported" shows as "Pad".
    status.clientID = devices[1].id();
    // The ID and time lists are matched to the names by position and may be shorter. The third
    // terminal has no ID, so it keeps its reported name, and no time, so it counts as open. The
    // second has 30 seconds left, which rounds up to 1m.
    status.terminals = {"reported desk", "reported pad", "stranger"};
    status.terminalIDs = {devices[0].id(), devices[1].id()};
    const auto now = WallTime(std::chrono::seconds(1'000'000));
    status.terminalsKeptUntil = {std::nullopt, now + std::chrono::seconds(30)};
    model->statusChanged(status);
    main->drain();
    EXPECT_EQ(model->clientName(), "Pad");
    EXPECT_EQ(model->terminalNames(), (std::vector<std::string>{"Desk", "Pad", "stranger"}));
    EXPECT_EQ(model->terminalSummary(now), "Terminal open: Desk, stranger\nPad's terminal, kept, 1m left");
    // Already past: still one minute; ninety minutes and a bit read as hours and minutes.
    status.terminalsKeptUntil = {std::nullopt, now - std::chrono::seconds(10),
                                 now + std::chrono::seconds(5401)};
    // 5401 seconds is 90 minutes and one second. Rounded up that makes 91 minutes, shown as 1h
    // 31m.
    model->statusChanged(status);
    main->drain();
    EXPECT_EQ(model->terminalSummary(now),
              "Terminal open: Desk\nPad's terminal, kept, 1m left\nstranger's terminal, kept, 1h 31m left");
    status = {};
    model->statusChanged(status);
    main->drain();
    EXPECT_FALSE(model->clientName());
    EXPECT_EQ(model->terminalSummary(now), "");
}

TEST_F(HostModelSettings, RenameAndUnpairAreLoggedAndReachTheServer) {
    devices = {device(1, "Desk phone", "Desk"), device(2, "Pad")};
    start();
    // Copies taken before any change: `pad` goes on having no local name after the model calls
    // that device Tablet.
    const auto desk = devices[0], pad = devices[1];
    model->rename(pad, "Tablet");
    EXPECT_TRUE(logged("renamed Pad (key ID " + pad.id() + ") at this computer: now Tablet"));
    model->rename(desk, "Desk phone");
    EXPECT_TRUE(logged("renamed Desk (Desk phone) (key ID " + desk.id() +
                       ") at this computer: back to its own name, Desk phone"));
    EXPECT_EQ(model->paired()[0].localName, std::nullopt);
    model->unpair(model->paired()[1]);
    EXPECT_TRUE(logged("unpaired Tablet (Pad) (key ID " + pad.id() + ")"));
    EXPECT_EQ(model->paired().size(), 1u);
    EXPECT_EQ(calls, (std::vector<std::string>{"pairings changed"}));
    // A device no longer paired is still logged, by its own name.
    model->rename(pad, "Again");
    // No entry matches the ID now, so no local name is set, and the line reports the device's own
    // name although "Again" was asked for.
    EXPECT_TRUE(logged("renamed Pad (key ID " + pad.id() + ") at this computer: back to its own name, Pad"));
}

} // namespace
} // namespace quorvane::host
