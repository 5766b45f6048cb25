/*
 * Takes a HostModel from its start steps through pairing, status reports and handover to another
 * copy to its shutdown, over fakes. start() builds the model from the fixture's fields, so a test
 * sets those first, and calling it again makes a new model over the same fakes. The model's timers
 * stand still until a test moves the manual queue: drain() runs what is waiting and advance() also
 * lets timers come due. Results are read from lists of calls, steps and log lines, which go on
 * growing over several starts unless a test clears them.
 */
#include "AppFakes.hpp"

#include "Host/App/HostModel.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Clipboard/PasteboardTypes.hpp"
#include "Support/FakeFetcher.hpp"
#include "Support/FakePasteboard.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::host {
namespace {

using testing::FakeServer;
using testing::FakeSystem;

class HostModelStart : public ::testing::Test {
protected:
    quorvane::testing::TempHome home;
    std::vector<std::string> calls;
    std::vector<StartStep> steps;
    std::vector<StopStep> stopSteps;
    std::vector<std::string> lines;
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>(calls);
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>(calls);
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<platform::Defaults> store =
        std::make_shared<platform::Defaults>(home.path() / "store.json");
    std::size_t paired = 0;
    std::shared_ptr<HostModel> model;
    // Empty unless a test sets it before start(), which copies it into the environment; a later
    // change does not reach a model already made. `paired` and `devices` differ: callbacks read
    // them at the moment they are asked for.
    std::shared_ptr<platform::Pasteboard> pasteboard;
    std::shared_ptr<PairRequestPanel> panel;
    std::function<bool()> exposed;
    std::vector<PairedDevice> devices;
    int reloads = 0;
    std::shared_ptr<UpdateChecker> updates;
    std::shared_ptr<HostViews> views;
    std::function<void(bool)> gestureTest;

    // Gives back the model's exit code, or nothing when it goes on running. As it returns a value
    // it cannot use the ASSERT macros, so refused arguments fail the test and the start goes on
    // with default options.
    std::optional<int> start(const std::vector<std::string>& arguments) {
        auto parsed = HostOptions::parse(arguments);
        EXPECT_TRUE(parsed.options) << parsed.refusal.value_or("help");
        HostModel::Environment env;
        env.options = parsed.options.value_or(HostOptions{});
        env.main = main;
        env.system = system;
        env.server = server;
        env.store = store;
        env.pairedCount = [this] { return paired; };
        env.loadPaired = [this] {
            ++reloads;
            return devices;
        };
        env.pasteboard = pasteboard;
        env.requestPanel = panel;
        env.ownWindowsExposed = exposed;
        env.log = [this](const std::string& line) { lines.push_back(line); };
        env.onStep = [this](StartStep s) { steps.push_back(s); };
        env.onStopStep = [this](StopStep s) { stopSteps.push_back(s); };
        env.updates = updates;
        env.gestureTest = gestureTest;
        model = HostModel::make(std::move(env));
        // The views have to be attached before start(), because starting can already lead to the
        // set-up guide or a test panel being opened in them.
        if (views) model->attachViews(panel, views);
        return model->start();
    }
    bool logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// A checker over the test's defaults and a fetcher that answers with a newer version.
std::shared_ptr<UpdateChecker> hostChecker(const std::shared_ptr<platform::ManualQueue>& main,
                                           const std::shared_ptr<quorvane::testing::FakeFetcher>& fetcher,
                                           const std::shared_ptr<platform::Defaults>& standard,
                                           const std::optional<std::string>& feedSwitch = std::nullopt) {
    UpdateChecker::Services s;
    s.main = main;
    // Both queues are the manual one, so a single drain() carries a check through from request to
    // result.
    s.background = main;
    s.fetcher = fetcher;
    s.standard = standard;
    // The feed answers used below are measured against this: 0.2 is newer, 0.1 is not.
    s.running = "0.1.0";
    s.log = [](const std::string&) {};
    return UpdateChecker::make(UpdateCheck::Platform::mac, UpdateChecker::testFeed(feedSwitch), std::move(s));
}

TEST_F(HostModelStart, TheUpdateCheckStartsWithTheModelButNotInAScratchRunWithoutATestFeed) {
    const auto fetcher = std::make_shared<quorvane::testing::FakeFetcher>();
    updates = hostChecker(main, fetcher, store);
    ASSERT_FALSE(start({"--scratch"}));
    main->drain();
    EXPECT_TRUE(fetcher->requests().empty());
    EXPECT_TRUE(model->lookForUpdates());

    fetcher->answerBody(R"({"mac":{"version":"0.2"}})");
    updates = hostChecker(main, fetcher, store);
    ASSERT_FALSE(start({}));
    main->drain();
    EXPECT_EQ(fetcher->requests().size(), 1u);
    ASSERT_TRUE(model->updateOffer());
    EXPECT_EQ(model->updateOffer()->version, "0.2");
    // rfind() with position 0 matches at the very beginning or not at all, so this tests the
    // prefix and leaves out the time that follows.
    EXPECT_EQ(model->updateNote().rfind("Asked at ", 0), 0u);

    // The switch reaches the checker's stored choice and takes the offer and note away.
    model->setLookForUpdates(false);
    main->drain();
    EXPECT_FALSE(model->lookForUpdates());
    EXPECT_FALSE(model->updateOffer());
    EXPECT_EQ(model->updateNote(), "");
    EXPECT_EQ(store->value("updateCheck"), nlohmann::json(false));

    // Check Now asks at once, whatever the last check.
    model->setLookForUpdates(true);
    main->drain();
    fetcher->answerBody(R"({"mac":{"version":"0.1"}})");
    model->checkForUpdates();
    main->drain();
    // One request from the start and one from this call: switching the check off and on again made
    // none.
    EXPECT_EQ(fetcher->requests().size(), 2u);
    EXPECT_FALSE(model->updateOffer());
    EXPECT_EQ(model->updateNote().rfind("No newer version (asked at ", 0), 0u);
}

TEST_F(HostModelStart, AScratchRunWithATestFeedStartsTheCheck) {
    const auto fetcher = std::make_shared<quorvane::testing::FakeFetcher>();
    fetcher->answerBody(R"({"mac":{"version":"0.2"}})");
    updates = hostChecker(main, fetcher, store, "http://127.0.0.1:9/v.json");
    ASSERT_FALSE(start({"--scratch", "--update-feed", "http://127.0.0.1:9/v.json"}));
    main->drain();
    ASSERT_EQ(fetcher->requests().size(), 1u);
    EXPECT_EQ(fetcher->requests()[0].url, "http://127.0.0.1:9/v.json");
    EXPECT_TRUE(model->updateOffer());
}

TEST_F(HostModelStart, RunsEveryStepInOrderWithTheSwitchesThatAskForThem) {
    paired = 1;
    ASSERT_FALSE(
        start({"--scratch", "--drop", "5", "--encoder", "normal", "--write-pairing-code", "/tmp/x"}));
    std::vector<StartStep> expected;
    // Walks the enum from its first step to its last, so the enumerators must stand in the order
    // the steps run. A step added between them is expected here too, unless it joins the
    // exceptions below, whose switches this start does not give.
    for (int s = static_cast<int>(StartStep::initialState); s <= static_cast<int>(StartStep::willTerminate);
         ++s)
        if (s != static_cast<int>(StartStep::setLoginAgent) &&
            s != static_cast<int>(StartStep::turnOnStartAtLogin) &&
            s != static_cast<int>(StartStep::gestureTest) && s != static_cast<int>(StartStep::testPanel))
            expected.push_back(static_cast<StartStep>(s));
    EXPECT_EQ(steps, expected);
    // Both fakes write to this list, so it fixes the order across system and server: displays are
    // recovered and the watchers set before the server starts, and the permission prompts come
    // after it.
    EXPECT_EQ(calls, (std::vector<std::string>{"log /logs/host.log", "dock let go", "recover displays",
                                               "hold back off", "watchers", "reachable", "server start",
                                               "prompts"}));
    EXPECT_EQ(server->drop, 5);
    EXPECT_EQ(server->encoder, EncoderChoice::normal);
    EXPECT_EQ(model->encoderChoice(), "normal");
    EXPECT_EQ(server->loopback, false);
    EXPECT_TRUE(store->boolean("guideDone"));
    // Without Tailscale installed the line does not name it.
    EXPECT_TRUE(logged("== Quorvane Host started, Debian GNU/Linux 12 (bookworm)"));
    EXPECT_TRUE(logged("accessibility permission: granted"));
    EXPECT_TRUE(logged("screen recording permission: granted"));
}

TEST_F(HostModelStart, PlainStartSkipsWhatNoSwitchAsksFor) {
    system->trusted = false;
    ASSERT_FALSE(start({"--log", "/x/h.log", "--encoder", "fast"}));
    // The prompts are skipped although accessibility is missing: a missing permission alone does
    // not bring them up.
    for (auto skipped : {StartStep::setLoginAgent, StartStep::turnOnStartAtLogin, StartStep::drop,
                         StartStep::pairingCodeFile, StartStep::guideDone, StartStep::permissionPrompts})
        EXPECT_EQ(std::count(steps.begin(), steps.end(), skipped), 0) << startStepName(skipped);
    EXPECT_EQ(calls.front(), "log /x/h.log");
    // "fast" is not a name the model knows, so the server gets the automatic encoder while the
    // model keeps the word.
    EXPECT_EQ(server->encoder, EncoderChoice::automatic);
    EXPECT_EQ(model->encoderChoice(), "fast");
    EXPECT_FALSE(server->drop);
    EXPECT_TRUE(logged("accessibility permission: missing"));
}

TEST_F(HostModelStart, EarlyExits) {
    // The login switch changes the item and exits; a failed change exits non-zero.
    EXPECT_EQ(start({"--set-login-agent", "on"}), 0);
    EXPECT_EQ(steps.back(), StartStep::setLoginAgent);
    EXPECT_EQ(calls.back(), "login on");
    // A note from the system means that the change failed, and the exit code becomes 1.
    system->loginNote = "could not";
    // A capital makes a difference: "On" is not taken as "on", and the call that follows is "login
    // off".
    EXPECT_EQ(start({"--set-login-agent", "On"}), 1);
    EXPECT_EQ(calls.back(), "login off");

    // Another copy: the another-copy line, exit 0, before the start line and before serving.
    steps.clear();
    calls.clear();
    system->other = true;
    // The login item is still changed, since that step comes before the look for another copy. The
    // failing note is still set, yet the exit code is 0: on this path it comes from finding the
    // other copy.
    EXPECT_EQ(start({"--turn-on-start-at-login"}), 0);
    EXPECT_EQ(steps.back(), StartStep::singleCopy);
    EXPECT_EQ(lines.back(), "== another copy of Quorvane Host is already running; this one quits");
    EXPECT_EQ(calls, (std::vector<std::string>{"log /logs/host.log", "login on", "knock"}));
    // Where the serving copy's link answers, it opens its panel: that is said too.
    system->servingCopyAnswers = true;
    EXPECT_EQ(start({}), 0);
    EXPECT_EQ(lines.back(), "the running copy opens its panel");
}

// Views that count what the model opens.
struct Opened final : HostViews {
    // Guides opened at the start are counted apart from guides the user asked for, so a test can
    // tell which way one opened.
    int panels = 0, guides = 0, guidesAtStart = 0;
    void showPairing() override {}
    void closePairing() override {}
    void showGuide() override { ++guides; }
    void showGuideAtStart() override { ++guidesAtStart; }
    void showPanel() override { ++panels; }
    void showTestPanel() override {}
};

// The panel never opens by itself: only a later copy's knock or "--show" opens it; a first start's set-up
// guide opens as the start's, not as one the user asked for.
TEST_F(HostModelStart, ThePanelOpensOnlyWhenALaterStartOrShowAsksForIt) {
    const auto opened = std::make_shared<Opened>();
    views = opened;
    ASSERT_FALSE(start({}));
    main->advance(platform::seconds(5));
    EXPECT_EQ(opened->panels, 0);
    EXPECT_EQ(opened->guidesAtStart, 1);
    EXPECT_EQ(opened->guides, 0);
    // The model puts its handler here while starting. The check comes before the call because
    // calling an empty std::function throws.
    ASSERT_TRUE(system->knocked);
    system->knocked();
    system->knocked();
    EXPECT_EQ(opened->panels, 2);
    EXPECT_TRUE(logged("panel: opened for a later start of Quorvane Host"));

    // "--show" on a copy that serves opens its own panel once it serves.
    const auto second = std::make_shared<Opened>();
    views = second;
    // With the guide marked as done, the start does not open it, as the last check of this test
    // shows.
    store->set("guideDone", true);
    ASSERT_FALSE(start({"--show"}));
    EXPECT_EQ(second->panels, 0);
    // Moving on by nothing runs what is due at this moment: the panel waits for the queue and not
    // for a delay.
    main->advance(platform::seconds(0));
    EXPECT_EQ(second->panels, 1);
    EXPECT_EQ(second->guidesAtStart, 0);
}

TEST_F(HostModelStart, TheLoginCopyWaitsForTheOtherCopyThenServes) {
    // A copy started at login does not quit when it finds another, as the one in EarlyExits does.
    // It waits and looks again until `free` is true; `other` stays true to the end and does not
    // hold it back.
    system->agent = true;
    system->other = true;
    system->free = false;
    system->login = LoginItemStatus::enabled;
    system->cli = "/usr/bin/tailscale";
    ASSERT_FALSE(start({}));
    EXPECT_TRUE(
        logged("== Quorvane Host started at login (start at login: on), Debian GNU/Linux 12 (bookworm), "
               "tailscale CLI /usr/bin/tailscale"));
    EXPECT_TRUE(model->waitingForOtherCopy());
    EXPECT_TRUE(logged("another copy of Quorvane Host is running; waiting for it to quit before serving"));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "server start"), 0);
    main->advance(platform::seconds(1.0));
    EXPECT_TRUE(model->waitingForOtherCopy());
    system->free = true;
    main->advance(platform::seconds(1.0));
    EXPECT_FALSE(model->waitingForOtherCopy());
    EXPECT_TRUE(logged("the other copy has gone; serving now"));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "server start"), 1);
}

TEST_F(HostModelStart, AnIdleCopyHandsOverOnTheSecondTickThatSeesTheLoginCopy) {
    system->login = LoginItemStatus::enabled;
    ASSERT_FALSE(start({}));
    system->other = true; // the login copy appeared
    main->advance(platform::seconds(2.0));
    EXPECT_EQ(system->terminations, 0);
    // A connected device starts the count again.
    HostStatus busy;
    busy.client = "Pad";
    model->statusChanged(busy);
    // Traced by the clock: the tick at 2 s saw the login copy for the first time, this one at 4 s
    // finds a device connected and drops the count, 6 s counts one again, and 8 s makes two and
    // quits.
    main->advance(platform::seconds(2.0));
    model->statusChanged(HostStatus{});
    main->advance(platform::seconds(2.0));
    EXPECT_EQ(system->terminations, 0);
    main->advance(platform::seconds(2.0));
    EXPECT_EQ(system->terminations, 1);
    EXPECT_TRUE(logged("start at login: handing over to the copy started at login; this one quits"));
}

TEST_F(HostModelStart, PermissionChangesAreLoggedOnce) {
    ASSERT_FALSE(start({}));
    system->trusted = false;
    system->recording = false;
    main->advance(platform::seconds(2.0));
    // The poll at 2 s sees both permissions go and logs them; this one at 4 s finds the same state
    // and adds nothing.
    main->advance(platform::seconds(2.0));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "accessibility permission: missing"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "screen recording permission: missing"), 1);
    EXPECT_FALSE(model->accessibility());
}

TEST_F(HostModelStart, SwitchesAndDefaultsReachTheirServices) {
    // This fixture passes no preferences of its own, so the model takes the setting from the
    // standard defaults.
    platform::Defaults::standard()->set("holdBackSecrets", true);
    store->set("loopbackTest", true);
    system->silenced = true;
    ASSERT_FALSE(start({}));
    EXPECT_EQ(server->loopback, true);
    // With `silenced` set, the speakers are restored already at the start; the full start above
    // has no such call.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "restore speakers"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "hold back on"), calls.end());
    ASSERT_TRUE(system->holding);
    system->holding(true, true);
    EXPECT_TRUE(model->holdingSecondDisplay());
    // The second flag is still true here but does not count once the first is false, so both
    // displays read as not held.
    system->holding(false, true);
    EXPECT_FALSE(model->holdingDisplay());
    EXPECT_FALSE(model->holdingSecondDisplay());
    // The standard defaults are not the fixture's own, so the key is taken out again for the tests
    // that expect "hold back off".
    platform::Defaults::standard()->remove("holdBackSecrets");
}

TEST_F(HostModelStart, StatusReportsReachTheModelOnTheMainQueue) {
    ASSERT_FALSE(start({"--loopback-test"}));
    EXPECT_EQ(server->loopback, true);
    HostStatus status;
    status.client = "Pad";
    server->onStatus(status);
    // The server's report goes through the main queue. The tests below that call statusChanged()
    // directly skip that step and see the result at once.
    EXPECT_FALSE(model->status().client) << "not before the main queue runs";
    main->drain();
    EXPECT_EQ(model->status().client, "Pad");
}

TEST_F(HostModelStart, FilesStreamingInRedrawTheWindowsSpacedInTimeWithoutLosingTheLastCount) {
    ASSERT_FALSE(start({}));
    // Anything the start left waiting is run before the observer is added, so it cannot be counted
    // as a redraw.
    main->drain();
    // What the windows saw at each redraw.
    std::vector<std::pair<int, std::optional<std::string>>> drawn;
    model->observe([&] { drawn.emplace_back(model->status().filesReceived, model->status().client); });
    HostStatus status;
    // Sends the report the way the server does and lets it arrive, without moving time, so a
    // hundred calls all fall at the same moment.
    const auto fileArrives = [&] {
        ++status.filesReceived;
        status.lastFile = "small-" + std::to_string(status.filesReceived);
        server->onStatus(status);
        main->drain();
    };

    fileArrives();
    ASSERT_EQ(drawn.size(), 1u) << "the first file after a quiet spell shows at once";
    for (int i = 0; i < 99; ++i)
        fileArrives();
    EXPECT_EQ(drawn.size(), 1u);
    EXPECT_EQ(model->status().filesReceived, 100) << "the count is current even before it is drawn";
    // The waiting redraw comes when the spacing has passed. The 99 files after the first share it,
    // and it shows the count as it is then, 100.
    main->advance(platform::seconds(HostModel::fileRedrawSeconds));
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn.back().first, 100);

    // Any other change is drawn at once, with the count that waited; the waiting redraw then does not come.
    fileArrives();
    // File 101 falls within the spacing after the redraw just made, so it waits.
    EXPECT_EQ(drawn.size(), 2u);
    status.client = "Pad";
    server->onStatus(status);
    main->drain();
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(drawn.back(), std::make_pair(101, std::optional<std::string>("Pad")));
    // If the waiting redraw were still due, it would come here and draw 101 a second time.
    main->advance(platform::seconds(HostModel::fileRedrawSeconds));
    EXPECT_EQ(drawn.size(), 3u);

    // After a quiet spell the next file is drawn at once again.
    main->advance(platform::seconds(HostModel::fileRedrawSeconds));
    fileArrives();
    ASSERT_EQ(drawn.size(), 4u);
    EXPECT_EQ(drawn.back().first, 102);
}

TEST_F(HostModelStart, ThePairingCodeFileIsAskedForAfterOneSecond) {
    ASSERT_FALSE(start({"--write-pairing-code", (home.path() / "code").string()}));
    main->advance(platform::seconds(0.9));
    EXPECT_TRUE(server->codeRequests.empty());
    main->advance(platform::seconds(0.1));
    ASSERT_EQ(server->codeRequests.size(), 1u);
    // The list keeps the callbacks the model handed over, so the test answers in the server's
    // place. No code and no expiry stand for a key that could not be read.
    server->codeRequests[0](std::nullopt, std::nullopt);
    EXPECT_EQ(lines.back(), "pairing: no code written (this computer's key could not be read)");
}

// Views that count the test panels shown.
struct PanelCount final : HostViews {
    int panels = 0;
    void showPairing() override {}
    void closePairing() override {}
    void showGuide() override {}
    void showTestPanel() override { ++panels; }
};

TEST_F(HostModelStart, TheTestAidsComeOnlyInScratchRunsAndAtTheirTimes) {
    std::vector<bool> gestureTests;
    gestureTest = [&](bool allowed) { gestureTests.push_back(allowed); };
    const auto counter = std::make_shared<PanelCount>();
    views = counter;

    // Without "--scratch" neither aid comes.
    ASSERT_FALSE(start({"--gesture-test", "--test-window"}));
    // Longer than the two seconds the gesture test waits in a scratch run, so it would have come
    // by now.
    main->advance(platform::seconds(5));
    EXPECT_TRUE(gestureTests.empty());
    EXPECT_EQ(counter->panels, 0);

    // The gesture test two seconds in, told whether input may be posted; the panel at once.
    ASSERT_FALSE(start({"--scratch", "--gesture-test", "--test-window"}));
    main->advance(platform::seconds(0));
    EXPECT_EQ(counter->panels, 1);
    EXPECT_TRUE(logged("test: a window of this app's own is on the screen"));
    main->advance(platform::seconds(1.9));
    EXPECT_TRUE(gestureTests.empty());
    main->advance(platform::seconds(0.1));
    EXPECT_EQ(gestureTests, std::vector<bool>{true});
    // Input is forbidden here, and the gesture test still runs; it is told false. There is no
    // window switch, so the panel count stays at 1.
    ASSERT_FALSE(start({"--scratch", "--gesture-test", "--no-input"}));
    main->advance(platform::seconds(2));
    EXPECT_EQ(gestureTests, (std::vector<bool>{true, false}));

    // The panel after the delay asked for.
    ASSERT_FALSE(start({"--scratch", "--test-window-after", "1.5"}));
    main->advance(platform::seconds(1.4));
    EXPECT_EQ(counter->panels, 1);
    main->advance(platform::seconds(0.1));
    EXPECT_EQ(counter->panels, 2);
}

TEST_F(HostModelStart, ShutDownRunsInItsOrderOnce) {
    ASSERT_FALSE(start({}));
    calls.clear();
    model->willTerminate();
    model->willTerminate();
    EXPECT_EQ(calls, (std::vector<std::string>{"server stop", "windows 3", "restore speakers",
                                               "release displays", "dock back"}));
    // Nothing of the desktop's panel was changed, so nothing about it is said.
    EXPECT_EQ(stopSteps, (std::vector<StopStep>{StopStep::server, StopStep::windows, StopStep::speakers,
                                                StopStep::displays}));
    // The "dock back" call is made all the same, but it leaves neither a stop step nor this line.
    EXPECT_FALSE(logged("quitting: panel put back"));
    // The permission poll stops with it.
    lines.clear();
    // A running poll would log this change, and four seconds are enough for two polls.
    system->trusted = false;
    main->advance(platform::seconds(4.0));
    EXPECT_TRUE(lines.empty());
}

class RecordingPanel final : public PairRequestPanel {
public:
    std::vector<PairRequest> shown;
    // Holds the callback of the latest request, so a test can answer as the user would.
    std::function<void(bool)> answer;
    int closes = 0;
    void show(const PairRequest& request, std::function<void(bool)> a) override {
        shown.push_back(request);
        answer = std::move(a);
    }
    void close() override { ++closes; }
};

// Builds an equal code each time, so a test can hand one out and compare with the encoded form of
// another.
PairingCode sampleCode() {
    return PairingCode(Bytes(32, 1), Bytes(16, 2), 47800, "Studio", {"192.168.1.2"});
}

TEST_F(HostModelStart, APairingCodeIsShownUntilItExpires) {
    ASSERT_FALSE(start({}));
    model->startPairing();
    ASSERT_EQ(server->codeRequests.size(), 1u);
    // The expiry is a time on the system clock, while the queue moves by hand: going on 301 s
    // passes the 300 s given here.
    server->codeRequests[0](sampleCode(), std::chrono::system_clock::now() + std::chrono::seconds(300));
    ASSERT_TRUE(model->pairingCode());
    EXPECT_EQ(*model->pairingCode(), sampleCode().encoded());
    EXPECT_TRUE(model->pairingImage());
    EXPECT_EQ(model->pairingNote(), "");
    main->advance(platform::seconds(301));
    EXPECT_FALSE(model->pairingCode());
    EXPECT_FALSE(model->pairingImage());
    EXPECT_EQ(model->pairingNote(), "The code expired. Make a new one to pair.");
    EXPECT_EQ(server->cancels, 1);

    // No key: the note, and no code.
    model->startPairing();
    // Index 1, because the request for the expired code is still in the list.
    server->codeRequests[1](std::nullopt, std::nullopt);
    EXPECT_EQ(model->pairingNote(), "No pairing code was made: this computer's key could not be read.");
}

TEST_F(HostModelStart, NoCodeWhileARestrictedDeviceWouldSeeIt) {
    exposed = [] { return true; };
    ASSERT_FALSE(start({}));
    model->startPairing();
    // The windows are looked at before the server is asked, so no code exists that would have to
    // be taken back.
    EXPECT_TRUE(server->codeRequests.empty());
    EXPECT_EQ(model->pairingNote(),
              "A device that may not do everything is connected, and it would see this code "
              "in its picture. Disconnect it, then pair.");
    EXPECT_EQ(
        lines.back(),
        "pairing: no code shown: a restricted device is connected and this app's windows are in its picture");
}

TEST_F(HostModelStart, ACopiedCodeIsMarkedLocalOnlyAndCopiedIsShownOnlyAfterACopy) {
    auto fake = std::make_shared<quorvane::testing::FakePasteboard>();
    pasteboard = fake;
    ASSERT_FALSE(start({}));
    model->copyPairingCodeShowingCopied();
    EXPECT_FALSE(model->codeCopied()) << "nothing to copy, nothing said";
    model->startPairing();
    server->codeRequests[0](sampleCode(), std::chrono::system_clock::now() + std::chrono::seconds(300));
    model->copyPairingCodeShowingCopied();
    EXPECT_TRUE(model->codeCopied());
    const auto types = fake->types();
    EXPECT_NE(std::find(types.begin(), types.end(), PasteboardTypes::localOnly), types.end());
    const auto text = fake->data(PasteboardTypes::plainText);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(text->begin(), text->end()), sampleCode().encoded());
    main->advance(platform::seconds(2.0));
    EXPECT_FALSE(model->codeCopied());
}

TEST_F(HostModelStart, PairRequestsShowOncePanelsFollowTheServerAndPairingEndsTheCode) {
    auto recording = std::make_shared<RecordingPanel>();
    panel = recording;
    ASSERT_FALSE(start({}));
    // Starting reads the list as well, so the reloads are counted from here.
    const int startReloads = reloads;
    HostStatus status;
    status.pairRequest = PairRequest{1, "Pad", "123 456", false, std::nullopt, 0};
    model->statusChanged(status);
    // The same request ID means the same request, so no second panel comes.
    model->statusChanged(status);
    ASSERT_EQ(recording->shown.size(), 1u);
    recording->answer(true);
    EXPECT_EQ(server->answers, (std::vector<std::pair<int, bool>>{{1, true}}));
    status.pairRequest->id = 2;
    model->statusChanged(status);
    EXPECT_EQ(recording->shown.size(), 2u);
    status.pairRequest.reset();
    model->statusChanged(status);
    // One close in all: request 2 replaced request 1 without a close between them.
    EXPECT_EQ(recording->closes, 1);

    model->startPairing();
    server->codeRequests[0](sampleCode(), std::chrono::system_clock::now() + std::chrono::seconds(300));
    status.listVersion = 1;
    status.pairedEvents = 1;
    PairedDevice pad;
    pad.key = Bytes(32, 9);
    pad.name = "Pad";
    // The list must hold the device before the status arrives, since the rise of listVersion makes
    // the model read it again.
    devices = {pad};
    status.lastPaired = "Pad";
    status.lastPairedID = pad.id();
    model->statusChanged(status);
    model->statusChanged(status);
    EXPECT_EQ(reloads - startReloads, 1);
    EXPECT_FALSE(model->pairingCode());
    EXPECT_EQ(model->pairingNote(), "Paired with Pad.");
    // Renamed at this computer afterwards, the note names it as it is called now.
    devices[0].localName = "Ada's pad";
    // The status still says "Pad". The note gets the new name by looking up lastPairedID in the
    // list, and the higher version is what makes the model reload that list.
    ++status.listVersion;
    model->statusChanged(status);
    EXPECT_EQ(model->pairingNote(), "Paired with Ada's pad.");
}

TEST_F(HostModelStart, NearbyAutoAllowOnlyInScratchMode) {
    auto recording = std::make_shared<RecordingPanel>();
    panel = recording;
    ASSERT_FALSE(start({"--nearby-auto-allow"}));
    HostStatus status;
    status.pairRequest = PairRequest{7, "Pad", "1", false, std::nullopt, 0};
    model->statusChanged(status);
    EXPECT_EQ(recording->shown.size(), 1u);
    EXPECT_TRUE(server->answers.empty());

    ASSERT_FALSE(start({"--scratch", "--nearby-auto-allow"}));
    // This model is new and has not seen request 7, so the same status counts as a fresh request.
    // The panel count stays at 1 from the first start, and the answer goes straight to the server.
    model->statusChanged(status);
    EXPECT_EQ(recording->shown.size(), 1u);
    EXPECT_EQ(server->answers, (std::vector<std::pair<int, bool>>{{7, true}}));
}

} // namespace
} // namespace quorvane::host
