/*
 * Checks how a client model turns window size, screen, settings and switches into the viewport,
 * frame rate, bitrate and colour it asks a host for, and how it keeps settings and host state. A
 * test builds a model with begin(), usually joins it to a host with connectTo(), changes something
 * and steps the clock with advance(). Results are read from the model, from the log in lines or
 * from the stored values in standard. Both of those belong to the fixture, so a second model in
 * the same test shares them with the first.
 */
#include "ClientTests/Model/ModelFixture.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using Phase = ClientSession::Phase;

namespace {

// The screen's rate and scale reach the model through callbacks that read these fields at the time
// of the call, so a test may change them before or after begin(). The callbacks capture the
// fixture and must not be called once it is gone.
struct ClientModelQuality : ModelFixture {
    double screenHz = 60;
    double scale = 2;

    std::shared_ptr<ClientModel> begin(std::vector<std::string> arguments = {}) {
        auto env = environment(std::move(arguments));
        env.screenMaxFrameRate = [this] { return screenHz; };
        env.screenScale = [this] { return scale; };
        return ClientModel::make(std::move(env));
    }
    // A session that the test declares connected; it never dials.
    void connectTo(ClientModel& model) {
        // Has to be off before connect(), or the session would run for real instead of waiting for
        // the phase reported below.
        runSessions = false;
        model.savedHosts()->setPaired({host("Studio", 1)});
        model.connection()->connect("Studio");
        advance(0.35);
        report(model, Phase::connected());
        run();
    }
    // Counts whole lines, not parts of them: the same message with another size or percentage does
    // not match. Lines of earlier steps count too unless the test clears them.
    std::size_t count(std::string_view text) const {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
};

TEST_F(ClientModelQuality, ViewportIsEvenPixelsOfTheWindow) {
    auto model = begin();
    // No window size has been told yet, so this is the starting viewport: at scale 2 it equals a
    // window of 1280 by 800.
    EXPECT_EQ(model->connection()->quality().viewport(), (Viewport{2560, 1600, 2.0, 100}));
    model->connection()->windowChanged(960.3, 800);
    // 960.3 times 2 is 1920.6, which must come down to the even 1920 and not round up to 1921.
    EXPECT_EQ(model->connection()->quality().viewport().width, 1920);

    // Each text lacks a usable width or height. The switch is then ignored as a whole, even where
    // a width can be read, and the viewport follows the window: 100 times 2 is 200.
    for (const char* text : {"1920", "axb", "1920x"}) {
        lines.clear();
        auto fixed = begin({"--viewport", text});
        fixed->connection()->windowChanged(100, 100);
        EXPECT_EQ(fixed->connection()->quality().viewport().width, 200) << text;
    }
    // A complete size wins over the window, which would otherwise have given 200x200.
    auto fixed = begin({"--viewport", "1920x1080"});
    fixed->connection()->windowChanged(100, 100);
    EXPECT_EQ(fixed->connection()->quality().viewport(), (Viewport{1920, 1080, 2.0, 100}));
}

TEST_F(ClientModelQuality, WindowChangesSettleBeforeOneViewportGoesOut) {
    auto model = begin();
    connectTo(*model);
    // Connected with the viewport of the hello: nothing more to say.
    advance(0.3);
    EXPECT_EQ(count("view is now 2560x1600 px, scale setting 100%: asking the host to match"), 0u);

    // Each change restarts the wait of 0.25 s. Had the first change kept its own timer, it would
    // have run out 0.05 s after the third one and the count below would already be 1 after 0.24 s.
    model->connection()->windowChanged(1000, 700);
    advance(0.1);
    model->connection()->windowChanged(1100, 700);
    advance(0.1);
    model->connection()->windowChanged(1200, 700);
    advance(0.24);
    EXPECT_EQ(count("view is now 2400x1400 px, scale setting 100%: asking the host to match"), 0u);
    advance(0.01);
    EXPECT_EQ(count("view is now 2400x1400 px, scale setting 100%: asking the host to match"), 1u);
    EXPECT_EQ(model->connection()->quality().lastSentViewport(), (Viewport{2400, 1400, 2.0, 100}));
    // The size equals the last viewport sent, so even after the wait there is nothing to ask for.
    model->connection()->windowChanged(1200, 700);
    advance(0.3);
    EXPECT_EQ(count("view is now 2400x1400 px, scale setting 100%: asking the host to match"), 1u);

    model->settings()->setScalePercent(150);
    // The scale setting is a single deliberate change and skips the settling wait: work already
    // due is enough to send it.
    advance(0);
    EXPECT_TRUE(logged("view is now 2400x1400 px, scale setting 150%: asking the host to match"));
    // A fresh HostSettings over the same store shows that the percentage was written under the
    // host's name and not just held in the model.
    EXPECT_EQ(HostSettings(standard).scalePercent("Studio"), 150);
}

TEST_F(ClientModelQuality, AFixedViewportMovesOnlyWithTheScaleSetting) {
    auto model = begin({"--viewport", "1920x1080"});
    connectTo(*model);
    model->connection()->windowChanged(500, 500);
    // Far longer than the settling wait, so a request that was merely delayed would have shown up.
    advance(1);
    EXPECT_FALSE(
        std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("view is now"); }));
    // The pixels stay fixed, but the percentage is part of the viewport, so changing it alone
    // makes a new request.
    model->settings()->setScalePercent(125);
    advance(0);
    EXPECT_TRUE(logged("view is now 1920x1080 px, scale setting 125%: asking the host to match"));
}

TEST_F(ClientModelQuality, FrameRateFollowsTheScreenTheDecoderAndTheDataSaver) {
    struct Case {
        double screen;
        std::int64_t wanted;
        std::int64_t expected;
    };
    // The lowest bound wins. A 60 Hz screen cuts 120 to 60, a 120 Hz screen lets 120 through, and
    // at 144 Hz the rate still stops at 120. A screen that reports 0 Hz is taken as 60, so 90
    // becomes 60.
    for (const Case& c : {Case{60, 120, 60}, Case{120, 120, 120}, Case{144, 144, 120}, Case{0, 90, 60}}) {
        screenHz = c.screen;
        auto model = begin();
        model->settings()->setFrameRate(c.wanted);
        EXPECT_EQ(model->connection()->quality().effectiveFrameRate(), c.expected) << c.screen << " Hz";
        model->connection()->quality().setDataSaver(true);
        EXPECT_EQ(model->connection()->quality().effectiveFrameRate(), 30);
        model->connection()->quality().setDataSaver(false);
    }
    // The screen still reports 0 Hz from the last case, which allows 60; the switch's 24 is lower
    // and stands.
    EXPECT_EQ(begin({"--fps", "24"})->connection()->quality().effectiveFrameRate(), 24);
}

TEST_F(ClientModelQuality, BitrateAndColourAreSentOnlyWhenTheirEffectiveValueChanges) {
    auto model = begin({"--pretend-full-host"});
    connectTo(*model);
    // Drops what was logged while connecting, so the checks below match only what the changes
    // cause.
    lines.clear();

    model->connection()->quality().setDataSaver(true);
    EXPECT_TRUE(logged("asking the host for 30 fps"));
    EXPECT_TRUE(logged("asking the host for at most 3 Mbps"));
    // The smaller of the user's limit and the data saver's 3 Mbps counts: 2 goes below it and is
    // sent, while 10 later brings the request back to 3.
    model->settings()->setBitrateLimit(2);
    EXPECT_TRUE(logged("asking the host for at most 2 Mbps"));
    model->settings()->setBitrateLimit(10);
    EXPECT_TRUE(logged("asking the host for at most 3 Mbps"));
    lines.clear();
    model->settings()->setSharpText(true);
    EXPECT_TRUE(lines.empty()); // data saver keeps 4:2:0
    // Both values held back by the saver are released here, the limit of 10 and the sharp text,
    // and they go out together in one request.
    model->connection()->quality().setDataSaver(false);
    EXPECT_TRUE(logged("asking the host for 60 fps"));
    EXPECT_TRUE(logged("asking the host for at most 10 Mbps, 4:4:4 colour"));
    lines.clear();
    // Zero stands for no limit, not for a rate of nothing.
    model->settings()->setBitrateLimit(0);
    model->settings()->setFavourSharp(true);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"asking the host for no bitrate limit",
                                        "asking the host for sharp pictures when the bitrate is short"}));
    lines.clear();
    // Both values are already in effect, so setting them again must stay silent.
    model->settings()->setFrameRate(60);
    model->settings()->setFavourSharp(true);
    EXPECT_TRUE(lines.empty());
}

// Sharp text asked off from the menus lets go of "--chroma444" too, and the host hears 4:2:0; the default
// set in the settings leaves no computer with a choice of its own that differs from it.
TEST_F(ClientModelQuality, SharpTextChosenOffLetsGoOfTheSwitchAndTheDefaultIsEveryComputers) {
    auto model = begin({"--pretend-full-host", "--chroma444"});
    connectTo(*model);
    auto& quality = model->connection()->quality();
    EXPECT_TRUE(quality.wantedSharpText());
    lines.clear();
    quality.chooseSharpText(false);
    EXPECT_FALSE(quality.wantedSharpText());
    EXPECT_TRUE(logged("asking the host for 4:2:0 colour"));
    lines.clear();
    quality.chooseSharpText(true);
    EXPECT_TRUE(logged("asking the host for 4:4:4 colour"));
    EXPECT_EQ(standard->object("hostSettings")["Studio"]["sharpText"], true);

    // Studio has its own choice, on, at this point. Left in the store it would outrank the new
    // default and the host would keep 4:4:4, so the entry has to go.
    model->settings()->setDefaultSharpText(false);
    EXPECT_FALSE(model->settings()->defaultSharpText());
    EXPECT_FALSE(standard->object("hostSettings")["Studio"].contains("sharpText"));
    EXPECT_EQ(standard->value("sharpText"), false);
    EXPECT_TRUE(logged("asking the host for 4:2:0 colour"));
}

TEST_F(ClientModelQuality, AHostWithoutTheCapabilitiesHearsNoQuality) {
    auto model = begin();
    connectTo(*model);
    lines.clear();
    // A host started with "--pretend-full-host" is told of such changes; this one must not be,
    // though the settings themselves are accepted.
    model->settings()->setBitrateLimit(5);
    model->settings()->setSharpText(true);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ClientModelQuality, LowDataModeAndTheSessionsDataSaver) {
    auto model = begin({"--pretend-full-host"});
    connectTo(*model);
    model->connection()->quality().setLowDataMode(true);
    EXPECT_TRUE(logged("Low Data Mode is on for the network in use: data saver on until it is off"));
    EXPECT_EQ(model->notices()->notice(), "Data saver on: Low Data Mode");
    EXPECT_TRUE(model->connection()->quality().dataSaverOn());
    model->connection()->quality().setLowDataMode(false);
    EXPECT_EQ(model->notices()->notice(), "Data saver off");

    model->connection()->quality().setSessionDataSaver(true);
    EXPECT_TRUE(logged("data saver on for this session"));
    lines.clear();
    model->connection()->quality().setDataSaver(false); // already off, but ends the session's saver
    EXPECT_TRUE(logged("data saver off for this session"));
    // The user has set no limit, so lifting the saver's cap is told as no limit at all.
    EXPECT_TRUE(logged("asking the host for no bitrate limit"));
    EXPECT_FALSE(model->connection()->quality().dataSaverOn());

    model->connection()->quality().setDataSaver(true);
    model->connection()->quality().setLowDataMode(true);
    EXPECT_TRUE(logged("Low Data Mode is on for the network in use"));
    EXPECT_EQ(model->notices()->notice(), "Data saver off"); // no new notice while the user's saver is on
}

TEST_F(ClientModelQuality, HotCornersAreToldOnlyWhenTheyNeedSaying) {
    auto model = begin();
    model->settings()->setHotCorners(true);
    connectTo(*model);
    EXPECT_EQ(count("hot corners: on"), 1u);
    model->settings()->setHotCorners(false);
    EXPECT_EQ(count("hot corners: off"), 1u);

    // Hot corners are now stored as off and this model has told its host nothing else, so
    // connecting adds no line. The log was not cleared: both counts still come from the first
    // model.
    auto quiet = begin();
    connectTo(*quiet);
    EXPECT_EQ(count("hot corners: on"), 1u);
    EXPECT_EQ(count("hot corners: off"), 1u);
}

TEST_F(ClientModelQuality, SettingsAreStoredAndKeepAwakeFollowsTheSetting) {
    auto model = begin();
    model->settings()->setPointerSpeed(1.5);
    model->settings()->setSoundVolume(3);
    model->settings()->setShowStats(false);
    EXPECT_EQ(stored::number(standard->value("pointerSpeed")), 1.5);
    // The volume is capped before it is stored: 3 becomes 1.0.
    EXPECT_EQ(stored::number(standard->value("soundVolume")), 1.0);
    EXPECT_EQ(stored::boolean(standard->value("showStats")), false);
    model->settings()->setSendTrackpadGestures(false);
    model->settings()->setPointerAlwaysRelative(true);
    model->connection()->setPictureInPicture(true);
    EXPECT_EQ(stored::boolean(standard->value("sendTrackpadGestures")), false);
    EXPECT_EQ(stored::boolean(standard->value("pointerAlwaysRelative")), true);
    // A second model over the same store stands for the next run of the program.
    auto next = begin();
    EXPECT_FALSE(next->settings()->values().sendTrackpadGestures);
    EXPECT_TRUE(next->settings()->values().pointerAlwaysRelative);
    EXPECT_FALSE(next->connection()->pictureInPicture()); // the window's state is not kept between runs

    model->settings()->setKeepScreenAwake(true);
    EXPECT_TRUE(awake.empty()); // between sessions nothing is held
    connectTo(*model);
    EXPECT_EQ(awake, std::vector<bool>{true});
    model->settings()->setKeepScreenAwake(false);
    EXPECT_EQ(awake, (std::vector<bool>{true, false}));
    EXPECT_EQ(stored::boolean(standard->value("keepScreenAwake")), false);
}

TEST_F(ClientModelQuality, HostStateComesFromTheSessionAndIsClearedAtConnect) {
    auto model = begin();
    struct Held : HostReplies {
        std::vector<bool> held;
        void pointerHeld(bool on) override { held.push_back(on); }
    };
    const auto replies = std::make_shared<Held>();
    model->connection()->replies().add(replies);
    connectTo(*model);
    auto& r = *model->connection()->session()->replies();
    HostState state;
    state.locked = true;
    state.adminWindowBlocks = true;
    state.textFocused = true;
    state.secureText = true;
    r.received(state);
    r.received(DevicePermissions::watchOnly);
    r.received(PointerHeld{true});
    EXPECT_TRUE(model->connection()->hostSays().locked());
    EXPECT_TRUE(model->connection()->hostSays().adminWindowBlocks());
    EXPECT_TRUE(model->connection()->hostSays().textFocused());
    EXPECT_TRUE(model->connection()->hostSays().secureText());
    EXPECT_EQ(model->connection()->hostAllows(), DevicePermissions::watchOnly);
    EXPECT_TRUE(model->connection()->hostSays().holdsPointer());
    EXPECT_EQ(replies->held, std::vector<bool>{true});

    // The state must be gone as soon as connect() returns, with no clock step, so that nothing the
    // last session reported is taken for the new one. The reference r belongs to the earlier
    // session and is not used after this.
    model->connection()->connect("Studio");
    EXPECT_FALSE(model->connection()->hostSays().locked());
    EXPECT_FALSE(model->connection()->hostSays().adminWindowBlocks());
    EXPECT_FALSE(model->connection()->hostSays().holdsPointer());

    // "--pretend-watch-only": every session's host lets this device watch only, whatever it reports.
    const auto pretending = begin({"--pretend-watch-only"});
    connectTo(*pretending);
    EXPECT_EQ(pretending->connection()->hostAllows(), DevicePermissions::watchOnly);
    pretending->connection()->session()->replies()->received(DevicePermissions::everything);
    EXPECT_EQ(pretending->connection()->hostAllows(), DevicePermissions::watchOnly);
    // The refusal comes from the client itself: input is turned down although the host has just
    // reported that everything is allowed.
    EXPECT_FALSE(pretending->connection()->sendInput(InputEvent::key(0, true)));
}

} // namespace
