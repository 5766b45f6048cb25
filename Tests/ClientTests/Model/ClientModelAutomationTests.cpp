/*
 * Starts the client model with command-line switches and moves a manual clock to check when each
 * automated step happens: pairing, connecting, the stream tests and quitting. The quit callback is
 * replaced so that the exit status is recorded, and report() feeds a session the phase a test
 * needs. Later tests use the same fixture under a second suite name for notices and for the limits
 * on frame rate and bitrate.
 */
#include "ModelFixture.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using Phase = ClientSession::Phase;

using ClientModelAutomation = ModelFixture;

TEST_F(ClientModelAutomation, ConnectAtOneAndAHalfSecondsThenQuitAfterTheSeconds) {
    auto model = start({"--connect", "Studio", "--seconds", "10"});
    std::optional<int> exit;
    model->quit = [&](int status) { exit = status; };
    model->savedHosts()->setPaired({host("Studio", 1)});
    advance(1.5);
    EXPECT_EQ(model->connection()->session(), nullptr);
    advance(0.5); // the view-appeared step connects 0.5 s later
    ASSERT_NE(model->connection()->session(), nullptr);
    report(*model, Phase::connected());
    // A second showing does nothing.
    auto count = made.size();
    model->viewAppeared();
    // On the test's clock the showing is at 1.5 s and the connect at 2 s. This step reaches 11.99
    // s; the disconnect falls at 12 s and the quit at 12.5 s, so the ten seconds count from the
    // connect, not from the showing.
    advance(10.0 - 0.01);
    EXPECT_FALSE(exit);
    EXPECT_EQ(made.size(), count);
    advance(0.01);
    EXPECT_FALSE(exit); // disconnected at 10.5 s after the showing, quits 0.5 s after that
    advance(0.5);
    EXPECT_EQ(exit, 0);
}

TEST_F(ClientModelAutomation, PairFirstAndAFailedPairingExitsWithTwoBeforeAnyConnect) {
    auto model = start({"--connect", "Studio", "--pair", "not a code"});
    std::optional<int> exit;
    model->quit = [&](int status) { exit = status; };
    // At 2 s the connect step would have been due, so an empty list of made sessions shows that
    // the failed pairing stopped it.
    advance(2.0);
    EXPECT_EQ(exit, 2);
    EXPECT_TRUE(
        logged("pairing failed: That is not a Quorvane pairing code. On the computer you want to reach, open "
               "Quorvane Host and choose Pair a Device…"));
    EXPECT_TRUE(made.empty());
}

TEST_F(ClientModelAutomation, PairAloneQuitsAtOneAndAHalfSeconds) {
    auto model = start({"--pair", "quorvane-pair:junk"});
    std::optional<int> exit;
    model->quit = [&](int status) { exit = status; };
    advance(1.49);
    EXPECT_FALSE(exit);
    // With no connect to follow, the failure ends the run at the showing itself, 1.5 s, again with
    // status 2.
    advance(0.01);
    EXPECT_EQ(exit, 2);
}

TEST_F(ClientModelAutomation, SwitchesFireOnTheirTimesAndNeedALiveSession) {
    auto model = start({"--connect", "Studio", "--chroma-switch", "ON", "--fps-switch", "+45",
                        "--resize-test", "--input-test"});
    // With sessions not run, the session stays in the phase reported below, which the timed
    // switches depend on.
    runSessions = false;
    int inputTests = 0;
    model->runInputTest = [&] { ++inputTests; };
    // An address keeps the session from ending at its start; its dial never runs here.
    model->savedHosts()->setPaired({host("Studio", 1, {"192.0.2.1"})});
    advance(1.5);
    advance(0.5);
    report(*model, Phase::connected());
    advance(2.5); // 3 s after the showing
    EXPECT_EQ(inputTests, 1);
    advance(1.0); // 4 s: the first resize step
    EXPECT_TRUE(logged("resize-test: open, landscape -> 2670x1878 at 100%"));
    EXPECT_FALSE(logged("resize-test: open, portrait -> 1878x2670 at 100%"));
    advance(2.5);
    EXPECT_TRUE(logged("resize-test: open, portrait -> 1878x2670 at 100%"));
    EXPECT_TRUE(logged("chroma-switch: asking for 4:2:0"));
    EXPECT_TRUE(logged("fps-switch: asking for 45 fps"));
    // Resize steps are 2.5 s apart, the first 4 s after the showing. Six more bring the clock from
    // 6.5 s to 21.5 s, and the next, at 24 s, logs the end.
    advance(2.5 * 6);
    EXPECT_FALSE(logged("resize-test: done"));
    advance(2.5);
    EXPECT_TRUE(logged("resize-test: open, landscape, scale 50% -> 2670x1878 at 50%"));
    EXPECT_TRUE(logged("resize-test: done"));
}

TEST_F(ClientModelAutomation, TheResizeTestStopsWithoutAConnectedSession) {
    auto model = start({"--connect", "Studio", "--resize-test"});
    model->savedHosts()->setPaired({host("Studio", 1)});
    advance(2.0);
    // The clock now stands at 32 s, past the 25.5 s at which a full resize test would have ended,
    // so the missing lines are not just late.
    advance(30);
    EXPECT_FALSE(
        std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("resize-test"); }));
}

TEST_F(ClientModelAutomation, AFixedViewportIsAskedForAtDoubleScale) {
    auto model = start({"--viewport", "1920x1080"});
    auto v = model->connection()->quality().viewport();
    EXPECT_EQ(v.width, 1920);
    EXPECT_EQ(v.height, 1080);
    EXPECT_EQ(v.scale, 2.0);
    // A value that is not a width and height does not stop the start; the width is then 2560.
    EXPECT_EQ(start({"--viewport", "wide"})->connection()->quality().viewport().width, 2560);
}

using ClientModelNotices = ModelFixture;

TEST_F(ClientModelNotices, ANewerNoticeReplacesAndOnlyTheLatestTimerClearsIt) {
    auto model = start();
    model->notices()->showNotice("first");
    advance(2.0);
    model->notices()->showNotice("second");
    EXPECT_EQ(model->notices()->notice(), "second");
    // A notice lasts 2.5 s. The first timer is due at 2.5 s, when the second notice is only half a
    // second old; the second is due at 4.5 s.
    advance(0.5); // the first notice's timer finds a newer notice
    EXPECT_EQ(model->notices()->notice(), "second");
    advance(2.0);
    EXPECT_EQ(model->notices()->notice(), std::nullopt);
}

// Data saver caps at 30 fps and 3,000,000 bits, and the lower of cap and given limit wins: 2 gives
// 2,000,000, while 8 is held to 3,000,000. Zero means no limit, so it must not win as the smaller
// number.
TEST_F(ClientModelNotices, DataSaverCapsFrameRateAndBitrate) {
    struct Case {
        std::vector<std::string> arguments;
        std::int64_t fps;
        std::int64_t bits;
    };
    for (const auto& c :
         std::vector<Case>{{{}, 60, 0},
                           {{"--fps", "120"}, 120, 0},
                           {{"--data-saver"}, 30, 3'000'000},
                           {{"--data-saver", "--bitrate-limit", "2"}, 30, 2'000'000},
                           {{"--data-saver", "--bitrate-limit", "8", "--fps", "90"}, 30, 3'000'000},
                           {{"--bitrate-limit", "8"}, 60, 8'000'000}}) {
        auto model = start(c.arguments);
        EXPECT_EQ(model->connection()->quality().effectiveFrameRate(), c.fps)
            << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(model->connection()->quality().effectiveLimitBits(), c.bits)
            << ::testing::PrintToString(c.arguments);
    }
}
