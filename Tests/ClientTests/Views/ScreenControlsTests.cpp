/*
 * Drives a ScreenControls built on a real ClientModel and checks that what goes in through run and
 * runShortcut comes out the same in the model, in the stored defaults and in the facts. The
 * fixture makes both anew for each test, with one paired host and no session. Tests that need a
 * session call connectLive first, and the others rely on its absence. Facts are fetched again
 * after each change, since a ScreenFacts already taken is a plain snapshot.
 */
#include "Client/Features/Apps/RemoteDock.hpp"
#include "Client/Views/ScreenControls.hpp"
#include "ClientTests/Model/ModelFixture.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using Phase = ClientSession::Phase;

namespace {

// Members are destroyed in reverse order, so controls goes before this fixture lets go of the
// model it was built on. Keep controls declared after model.
struct ScreenControlsTests : ModelFixture {
    std::shared_ptr<ClientModel> model;
    std::unique_ptr<ScreenControls> controls;
    // Raised by the changed callback. Tests compare it before and after a command instead of
    // expecting an exact count.
    int changes = 0;

    void SetUp() override {
        ModelFixture::SetUp();
        runSessions = false;
        auto env = environment();
        // Has to be set before env is moved into the model. The 2.0 is why a window of 1000 by 700
        // is expected as a viewport of 2000 by 1400 in the resize test.
        env.screenScale = [] { return 2.0; };
        model = ClientModel::make(std::move(env));
        // The name matters: connectLive connects to "Studio", and the scale test looks up the
        // remembered value under the same name.
        model->savedHosts()->setPaired({host("Studio", 1)});
        controls = std::make_unique<ScreenControls>(*model, standard, nullptr);
        controls->changed = [this] { ++changes; };
    }
    // Brings the model to a connected session without a real host: the connect is asked for by
    // name, then the connected phase is reported by hand. Keep this order, as the report is about
    // the connection just begun.
    void connectLive() {
        model->connection()->connect("Studio");
        advance(0.35);
        report(*model, Phase::connected());
        run();
    }
};

// Each switch the menus flip is the model's own: the model, the stored value and the facts agree.
TEST_F(ScreenControlsTests, SwitchesChangeTheModelsSettingsAndTheFactsReadThem) {
    // One switch, read by two separate routes. A null key marks state that lives only in the
    // model, so the stored value is checked just for the cases that have a key.
    struct Case {
        Command command;
        const char* key;
        std::function<bool()> inModel;
        std::function<bool(const ScreenFacts&)> inFacts;
    };
    // The readers run when called, not when the table is built, so the same case gives the value
    // before the command and the value after it.
    const std::vector<Case> cases{
        {Command::stats, "showStats", [&] { return model->settings()->values().showStats; },
         [](const ScreenFacts& f) { return f.showStats; }},
        {Command::pointerInVideo, "cursorInVideo", [&] { return model->settings()->values().cursorInVideo; },
         [](const ScreenFacts& f) { return f.cursorInVideo; }},
        {Command::sound, "soundOn", [&] { return model->settings()->values().soundOn; },
         [](const ScreenFacts& f) { return f.soundOn; }},
        {Command::hotCorners, "hotCorners", [&] { return model->settings()->values().hotCorners; },
         [](const ScreenFacts& f) { return f.hotCorners; }},
        {Command::clipboardAuto, "clipboardAuto", [&] { return model->settings()->values().clipboardAuto; },
         [](const ScreenFacts& f) { return f.clipboardAuto; }},
        {Command::sharpText, "sharpText", [&] { return model->settings()->values().sharpText; },
         [](const ScreenFacts& f) { return f.sharpText; }},
        {Command::dataSaver, "dataSaver", [&] { return model->settings()->values().dataSaver; },
         [](const ScreenFacts& f) { return f.dataSaver; }},
        {Command::trackpadGestures, "sendTrackpadGestures",
         [&] { return model->settings()->values().sendTrackpadGestures; },
         [](const ScreenFacts& f) { return f.sendTrackpadGestures; }},
        {Command::alwaysRelative, "pointerAlwaysRelative",
         [&] { return model->settings()->values().pointerAlwaysRelative; },
         [](const ScreenFacts& f) { return f.pointerAlwaysRelative; }},
        // The window's own state for this run: kept in the model, never stored.
        {Command::pictureInPicture, nullptr, [&] { return model->connection()->pictureInPicture(); },
         [](const ScreenFacts& f) { return f.pictureInPicture; }},
        {Command::dock, nullptr, [&] { return model->dock()->shown(); },
         [](const ScreenFacts& f) { return f.dockShown; }},
        {Command::captureShortcuts, nullptr, [&] { return model->connection()->captureSystemShortcuts(); },
         [](const ScreenFacts& f) { return f.captureSystemShortcuts; }},
    };
    // Each switch is compared with its own earlier value, so the test holds whatever the defaults
    // are: one that starts false must read true in the model, the facts and the store after a
    // single run.
    for (const auto& c : cases) {
        const bool before = c.inModel();
        EXPECT_EQ(c.inFacts(controls->facts()), before) << c.key;
        const int told = changes;
        controls->run(c.command);
        EXPECT_EQ(c.inModel(), !before) << int(c.command);
        EXPECT_EQ(c.inFacts(controls->facts()), !before) << int(c.command);
        // More than one notification for a command is allowed; none at all is not.
        EXPECT_GT(changes, told) << int(c.command);
        if (c.key) {
            EXPECT_EQ(stored::boolean(standard->value(c.key)), !before) << c.key;
        }
    }
    for (const char* key : {"pictureInPicture", "dockShown", "captureSystemShortcuts"})
        EXPECT_FALSE(standard->value(key)) << key;
    // A change made on the model shows in the facts at once: there is no second copy to drift.
    model->settings()->setSoundOn(true);
    // Set to true outright, not flipped, so the checks below don't depend on where the loop left
    // these two switches.
    model->settings()->setShowStats(true);
    EXPECT_TRUE(controls->facts().soundOn);
    EXPECT_TRUE(controls->showStats());
    EXPECT_TRUE(controls->soundOn());
}

// Each bad value follows a good one that differs from it, so a command that was wrongly taken
// would show as a changed number. The value has to be right in the model and in the facts.
TEST_F(ScreenControlsTests, ValuedCommandsGoToTheModelAndOutOfRangeValuesAreIgnored) {
    controls->run(Command::frameRate, 120);
    EXPECT_EQ(model->settings()->values().frameRate, 120);
    EXPECT_EQ(stored::whole(standard->value("frameRate")), 120);
    // None of these may replace the 120 set above, whether too low, in between or too high.
    for (std::int64_t bad : {0, 45, 240})
        controls->run(Command::frameRate, bad);
    EXPECT_EQ(controls->facts().frameRate, 120);

    controls->run(Command::bitrateLimit, 8);
    controls->run(Command::bitrateLimit, -1);
    EXPECT_EQ(model->settings()->bitrateLimit(), 8);
    EXPECT_EQ(controls->facts().bitrateLimit, 8);

    // Unlike the switches above, this command carries its state: 1 turns it on and 0 turns it off,
    // so both directions are run.
    controls->run(Command::favourSharp, 1);
    EXPECT_TRUE(model->settings()->favourSharp());
    EXPECT_TRUE(controls->facts().favourSharp);
    controls->run(Command::favourSharp, 0);
    EXPECT_FALSE(model->settings()->favourSharp());

    // 101 is past a full hundred and is dropped, which leaves 20. This value is kept by the
    // connection, not by the settings.
    controls->run(Command::dropPercent, 20);
    controls->run(Command::dropPercent, 101);
    EXPECT_EQ(model->connection()->dropPercent(), 20);
    EXPECT_EQ(controls->facts().dropPercent, 20);
}

// The chosen scale is the model's: the host hears it at once, it is remembered for the host, and a later
// resize of the window still asks for it.
TEST_F(ScreenControlsTests, TheChosenScaleLivesInTheModelAndOutlastsAResize) {
    connectLive();
    controls->run(Command::scale, 150);
    run();
    EXPECT_EQ(model->settings()->scalePercent(), 150);
    EXPECT_EQ(controls->facts().scalePercent, 150);
    // Asserted and not merely expected, because the next line dereferences it.
    ASSERT_TRUE(model->connection()->quality().lastSentViewport());
    EXPECT_EQ(model->connection()->quality().lastSentViewport()->scalePercent, 150);
    // A fresh HostSettings over the same store finds 150, so the scale was written for this host
    // and not just held by the model.
    EXPECT_EQ(HostSettings(standard).scalePercent("Studio"), 150);

    // The new size is looked for only once viewportSettle has passed. The window's 1000 by 700
    // times the screen scale 2.0 gives 2000 by 1400, and the 150 chosen earlier must still go with
    // it.
    model->connection()->windowChanged(1000, 700);
    advance(StreamQuality::viewportSettle);
    EXPECT_EQ(model->connection()->quality().lastSentViewport(), (Viewport{2000, 1400, 2.0, 150}));

    for (std::int64_t bad : {9, 401})
        controls->run(Command::scale, bad);
    EXPECT_EQ(model->settings()->scalePercent(), 150);
    controls->run(Command::actualSize);
    EXPECT_EQ(model->settings()->scalePercent(), 100);
}

// Two kinds of watching are kept apart here: hostAllows is what the host permits, while watchOnly
// is the viewer's own switch, which handsOff flips.
TEST_F(ScreenControlsTests, HostStateAndHandsOffAreTheModels) {
    controls->run(Command::handsOff);
    EXPECT_FALSE(model->connection()->watchOnly()); // nothing to hold back without a session

    connectLive();
    // This refers to the replies of the current session, so don't use it after the second connect
    // at the end of the test.
    auto& replies = *model->connection()->session()->replies();
    replies.received(DevicePermissions::watchOnly);
    HostState locked;
    locked.locked = true;
    replies.received(locked);
    ScreenFacts f = controls->facts();
    EXPECT_EQ(f.hostAllows, DevicePermissions::watchOnly);
    EXPECT_EQ(controls->hostAllows(), DevicePermissions::watchOnly);
    EXPECT_TRUE(f.hostLocked);
    // The host is already locked and permits watching only, so locking it isn't on offer.
    EXPECT_FALSE(f.canLockHost);

    // The menu command turns the switch on and the keyboard shortcut turns it off again, which
    // shows that both routes act on the same state.
    controls->run(Command::handsOff);
    EXPECT_TRUE(model->connection()->watchOnly());
    EXPECT_TRUE(controls->facts().watchOnly);
    controls->runShortcut(KeyboardShortcutAction::handsOff);
    EXPECT_FALSE(model->connection()->watchOnly());

    // A new session starts from the model's fresh host state.
    model->connection()->connect("Studio");
    EXPECT_FALSE(controls->facts().hostLocked);
}

// The letGo shortcut does two things at once: it ends the capture kept in the model and calls
// releasePointer.
TEST_F(ScreenControlsTests, LettingGoEndsTheCaptureOfSystemShortcuts) {
    int released = 0;
    controls->releasePointer = [&] { ++released; };
    controls->setCaptureSystemShortcuts(true);
    EXPECT_TRUE(model->connection()->captureSystemShortcuts());
    controls->runShortcut(KeyboardShortcutAction::letGo);
    EXPECT_FALSE(model->connection()->captureSystemShortcuts());
    EXPECT_EQ(released, 1);
    // With true as the second argument the callback isn't called, so the count stays at 1.
    controls->runShortcut(KeyboardShortcutAction::letGo, true);
    EXPECT_EQ(released, 1);
}

} // namespace
