/*
 * Takes the client model's connection through dialling, refusal, loss and retry, on a clock that
 * the test moves and with an owner check that the test answers. A test starts a model, saves its
 * paired hosts and connects; it then reports phases as a session would, or advances time to let
 * timers fire. Results are read from the connection's state, the notice shown to the user, the log
 * lines and the fixture's records of sessions made and keep-awake changes. Whether a session had
 * ever connected matters most: a lost one is retried, while one that failed on its first dial is
 * not.
 */
#include "ClientTests/Model/ModelFixture.hpp"

#include "Client/Core/LinkWatch.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using Phase = ClientSession::Phase;

using ClientModelConnect = ModelFixture;

TEST_F(ClientModelConnect, AnUnknownHostIsRefusedButItsSettingsAreApplied) {
    auto model = start();
    // Stored before the connect, so the check at the end can tell that this host's settings were
    // taken up even though the connect itself was refused.
    HostSettings(standard).remember("Nowhere", "frameRate", 30);
    model->connection()->connect("Nowhere");
    EXPECT_EQ(model->notices()->message(),
              "This device is not paired with Nowhere. On Nowhere, open Quorvane Host and "
              "choose Pair a Device…");
    EXPECT_TRUE(logged("not paired with Nowhere"));
    EXPECT_EQ(model->connection()->session(), nullptr);
    EXPECT_EQ(model->connection()->phase(), std::nullopt);
    EXPECT_EQ(model->settings()->values().frameRate, 30);
}

TEST_F(ClientModelConnect, TheStartWaitsForTheLayoutOrAtMostAThirdOfASecond) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    model->connection()->connect("Studio");
    // The session exists and is revealed at once, but it has not started: no route has been tried
    // until the layout is known or the wait runs out.
    ASSERT_NE(model->connection()->session(), nullptr);
    EXPECT_TRUE(model->connection()->sessionRevealed());
    EXPECT_EQ(model->connection()->phase(), Phase{});
    // The wait is 0.35 s. At 0.34 s nothing may have been dialled; the further 0.01 s below
    // completes it, and the dial uses the default viewport.
    advance(0.34);
    EXPECT_TRUE(model->connection()->session()->routesTried().empty());
    EXPECT_FALSE(
        std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("connecting to"); }));
    advance(0.01);
    EXPECT_TRUE(logged("connecting to Studio (key ID " + host("Studio", 1).id() +
                       ") by nothing: no address known, viewport 2560x1600 px @2.0x, scale setting 100%"));
    // No address: the session is refused and nothing is tried again.
    EXPECT_EQ(model->connection()->session(), nullptr);
    EXPECT_EQ(model->notices()->message(),
              "No address is known for Studio. Connect on the same network as it, or pair with it again.");
    EXPECT_EQ(model->connection()->reconnecting(), std::nullopt);

    model->connection()->connect("Studio");
    // The layout arrives before the wait is over and starts the dial within 0.05 s. 1000.5 x 700
    // at 2.0x would be 2001 x 1400, and the viewport is logged as 2000x1400, without the odd
    // pixel.
    model->connection()->windowChanged(1000.5, 700);
    advance(0.05);
    EXPECT_TRUE(logged("connecting to Studio (key ID " + host("Studio", 1).id() +
                       ") by nothing: no address known, viewport 2000x1400 px @2.0x, scale setting 100%"));
    // The 0.35 s timer later finds nothing to start.
    auto count = lines.size();
    advance(0.5);
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(count), lines.end(),
                            [](auto& l) { return l.starts_with("connecting to"); }),
              0);
}

// "--address" is the model's one route override: a connect dials that address alone, though the saved host
// knows none.
TEST_F(ClientModelConnect, TheAddressSwitchIsTheRouteOfEveryDial) {
    runSessions = false; // the routes are read, not dialled
    for (const bool named : {false, true}) {
        auto model = named ? start({"--address", "192.0.2.10"}) : start();
        model->savedHosts()->setPaired({host("Studio", 1)});
        const std::string id = host("Studio", 1).id();

        model->connection()->connect("Studio");
        advance(0.35);
        const std::string by = named ? "192.0.2.10" : "nothing: no address known";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with("connecting to Studio (key ID " + id + ") by " + by + ",");
        })) << named;
        // The session is ended and the log emptied, so that the second pass cannot match a line
        // left by the first.
        model->connection()->disconnect();
        run();
        lines.clear();
    }
}

TEST_F(ClientModelConnect, AskFirstHostsNeedTheOwnerAndOneCheckRunsAtATime) {
    auto model = start();
    auto studio = host("Studio", 1);
    studio.askFirst = true;
    model->savedHosts()->setPaired({studio});
    model->connection()->connect("Studio");
    EXPECT_TRUE(model->ownerGate()->authenticating());
    EXPECT_EQ(owner->reasons, std::vector<std::string>{"Connect to Studio"});
    // A second connect while the check is still open adds no second question and starts no
    // session.
    model->connection()->connect("Studio");
    EXPECT_EQ(owner->reasons.size(), 1u);
    EXPECT_EQ(model->connection()->session(), nullptr);

    // A failed check leaves its code in the log and tells the user; the cancelled one further down
    // must not start a session either.
    owner->answer({OwnerCheck::Outcome::failed, 7});
    run();
    EXPECT_FALSE(model->ownerGate()->authenticating());
    EXPECT_TRUE(logged("owner check failed: 7"));
    EXPECT_EQ(model->notices()->message(), "That was not accepted. Try again.");

    model->connection()->connect("Studio");
    owner->answer({OwnerCheck::Outcome::cancelled, {}});
    run();
    EXPECT_EQ(model->connection()->session(), nullptr);

    model->connection()->connect("Studio");
    owner->answer({OwnerCheck::Outcome::confirmed, {}});
    run();
    EXPECT_NE(model->connection()->session(), nullptr);
    // A retry never asks.
    owner->reasons.clear();
    Connection::ConnectRequest retry("Studio");
    retry.retry = true;
    model->connection()->connect(retry);
    EXPECT_TRUE(owner->reasons.empty());
}

TEST_F(ClientModelConnect, TwoHostsWithOneNameAreToldApartByKey) {
    auto model = start();
    auto first = host("Studio", 1);
    auto second = host("Studio", 2);
    // The hosts differ in this mark as well as in their key, so being asked at all shows which of
    // the two was chosen.
    second.askFirst = true;
    model->savedHosts()->setPaired({first, second});
    Connection::ConnectRequest request("Studio");
    // The name fits both hosts, so the key ID has to decide.
    request.keyID = second.id();
    model->connection()->connect(request);
    EXPECT_TRUE(model->ownerGate()->authenticating()); // the second one asks first; the first does not
    owner->answer({OwnerCheck::Outcome::confirmed, {}});
    run();
    advance(0.35);
    EXPECT_TRUE(logged("connecting to Studio (key ID " + second.id() +
                       ") by nothing: no address known, viewport 2560x1600 px @2.0x, scale setting 100%"));
    // Forgetting goes by key too; by name it could remove the wrong host or both.
    model->forget(first);
    ASSERT_EQ(model->savedHosts()->paired().size(), 1u);
    EXPECT_EQ(model->savedHosts()->paired()[0].key, second.key);
}

TEST_F(ClientModelConnect, SavedHostsReorderLearnAndTheAskFirstMarkNeedsTheOwnerToTurnOff) {
    auto model = start();
    auto a = host("A", 1), b = host("B", 2), c = host("C", 3);
    model->savedHosts()->setPaired({a, b, c});
    // Moves the third host to the front: A, B, C becomes C, A, B. The next move starts from an
    // index that does not exist and changes nothing.
    model->savedHosts()->move(2, 0);
    EXPECT_EQ(model->savedHosts()->paired()[0].name, "C");
    model->savedHosts()->move(5, 0);
    EXPECT_EQ(model->savedHosts()->paired()[0].name, "C");
    model->savedHosts()->learn(std::string("pc"), std::vector<std::string>{"10.0.0.9"}, a.id());
    // A second model reads the hosts from storage, which shows that the learned address was saved.
    // A is at index 1 since the move above.
    EXPECT_EQ(start()->savedHosts()->paired()[1].addresses, std::vector<std::string>{"10.0.0.9"});

    // Turning the mark on takes effect at once and asks nobody. The single reason recorded below
    // comes from turning it off.
    model->savedHosts()->setAskFirst(a, true);
    EXPECT_TRUE(logged("A: asks for the password before connecting"));
    model->savedHosts()->setAskFirst(a, false);
    EXPECT_EQ(owner->reasons, std::vector<std::string>{"Stop asking before connecting to A"});
    owner->answer({OwnerCheck::Outcome::confirmed, {}});
    run();
    EXPECT_TRUE(logged("A: no longer asks for the password before connecting"));
    EXPECT_EQ(model->savedHosts()->paired()[1].askFirst, false);
    // A forgotten host's mark changes nothing.
    auto before = lines.size();
    model->savedHosts()->setAskFirst(host("Gone", 9), true);
    EXPECT_EQ(lines.size(), before);
}

// Seconds with not one datagram from the host, counted once the first picture showed, say the picture is
// frozen from the second one on; anything that comes ends it, and so does the session's end.
TEST_F(ClientModelConnect, SecondsWithNothingFromTheHostSayThePictureIsFrozen) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    model->connection()->connect("Studio");
    report(*model, Phase::connected());
    // Plays one second of the session's statistics; the argument is the number of datagrams, so 0
    // is a quiet second. run() delivers the report to the model before the next check.
    const auto second = [&](std::int64_t datagrams) {
        ClientStats stats;
        stats.datagramsExpected = datagrams;
        model->connection()->session()->callbacks().onStats(stats);
        run();
    };
    const auto& watch = *model->linkWatch();
    second(0);
    second(0);
    EXPECT_EQ(watch.quietSeconds(), 0) << "nothing is frozen before the first picture";
    model->connection()->session()->callbacks().onFirstPicture();
    run();
    // The two quiet seconds before the picture do not count. If they did, this one would make
    // three and the sentence would already show.
    second(0);
    EXPECT_EQ(watch.quietSentence(), std::nullopt) << "one quiet second is not yet a frozen picture";
    second(0);
    EXPECT_EQ(watch.quietSentence(), "Nothing has come from Studio for 2 s");
    second(0);
    EXPECT_EQ(watch.quietSentence(), "Nothing has come from Studio for 3 s");
    // A single datagram is enough to set the count back to 0, and two further quiet seconds are
    // needed before the sentence returns.
    second(1);
    EXPECT_EQ(watch.quietSeconds(), 0);
    second(0);
    second(0);
    EXPECT_TRUE(watch.quietSentence());
    // The end comes while the picture counts as frozen, so the zero below is the end's doing and
    // not left over.
    report(*model, Phase::ended("gone"));
    run();
    EXPECT_EQ(watch.quietSeconds(), 0) << "an ended session's picture is not said to be frozen";
}

using ClientModelReconnect = ModelFixture;

TEST_F(ClientModelReconnect, ALostSessionIsTriedAgainOnTheRunsDelaysUntilItGivesUp) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    model->connection()->connect("Studio");
    // The session has to have connected once; without this the loss below would be a failed first
    // dial and would not be retried.
    report(*model, Phase::connected());
    EXPECT_EQ(awake, std::vector<bool>{true});
    report(*model, Phase::ended("gone"));
    EXPECT_TRUE(logged("connection lost (gone); reconnecting to Studio, attempt 1 in 0.3 s"));
    EXPECT_EQ(model->connection()->reconnecting(), 1);
    EXPECT_NE(model->connection()->session(), nullptr); // the viewer stays on the ended session
    EXPECT_TRUE(model->connection()->keepingAwake());
    // Counted before the delay runs out, so that the retry shows up as exactly one new session.
    auto sessions = made.size();
    advance(0.3);
    ASSERT_EQ(made.size(), sessions + 1);
    // The retry started at once and, with no address, was refused: the run is over.
    EXPECT_EQ(model->connection()->session(), nullptr);
    EXPECT_EQ(model->connection()->reconnecting(), std::nullopt);
}

TEST_F(ClientModelReconnect, FailedAttemptsWaitForTheHostForSixtySeconds) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    model->connection()->connect("Studio");
    report(*model, Phase::connected());
    report(*model, Phase::ended("gone"));
    std::vector<std::string> delays;
    double elapsed = 0;
    // The limit of 40 keeps the test from running forever if the connection should never give up.
    for (int attempt = 1; attempt < 40 && model->connection()->reconnecting(); ++attempt) {
        // Take the next attempt's session before it starts, and report its loss before connecting.
        auto work = std::find_if(lines.rbegin(), lines.rend(),
                                 [](auto& l) { return l.starts_with("connection lost"); });
        auto text = *work;
        // Searching from the back finds the " in " before the delay even if the reason holds one.
        // From "0.3 s" on, stod reads 0.3 and stops at the space.
        auto at = text.rfind(" in ");
        delays.push_back(text.substr(at + 4));
        double delay = std::stod(text.substr(at + 4));
        // Move just short of the attempt, then report its session lost as a dial failure would.
        main->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(delay)));
        elapsed += delay;
        main->drain();
        report(*model, Phase::ended("no answer"));
        EXPECT_TRUE(model->connection()->waitingForHost() || !model->connection()->reconnecting());
    }
    ASSERT_GE(delays.size(), 5u);
    // The delays grow over the first five attempts and add up to 11.3 s; the later ones are
    // bounded only by the total checked below.
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 5),
              (std::vector<std::string>{"0.3 s", "1.0 s", "2.0 s", "3.0 s", "5.0 s"}));
    EXPECT_FALSE(model->connection()->reconnecting());
    // The run may end up to 5 s before or after the full minute, since giving up is decided at a
    // loss and the delays do not add up to 60 exactly.
    EXPECT_GE(elapsed, 60 - 5.0);
    EXPECT_LT(elapsed, 65);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](auto& l) { return l.starts_with("giving up on Studio after "); }));
    // The user sees the reason of the last failed attempt, not the "gone" that began the run, and
    // the computer may sleep again.
    EXPECT_EQ(model->notices()->message(), "no answer");
    EXPECT_EQ(awake.back(), false);
}

TEST_F(ClientModelReconnect, AnAttemptThatConnectsWithoutMediaCarriesTheRunOn) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    model->connection()->connect("Studio");
    report(*model, Phase::connected());
    report(*model, Phase::ended("gone"));
    main->advance(std::chrono::milliseconds(300));
    main->drain();
    report(*model, Phase::connected());
    EXPECT_TRUE(logged("reconnected to Studio on attempt 1"));
    report(*model, Phase::ended("gone again"));
    // Connecting without a first picture does not end the run: the next loss is attempt 2 with the
    // second delay, 1.0 s, not attempt 1 with 0.3 s again. A host that accepts and drops at once
    // is thus not dialled at the shortest delay forever.
    EXPECT_TRUE(logged("connection lost (gone again); reconnecting to Studio, attempt 2 in 1.0 s"));
}

TEST_F(ClientModelReconnect, AFreshConnectThatFailsIsNotRetriedAndTheUsersEndShowsNothing) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    model->connection()->connect("Studio");
    // This session ends without ever having connected, so it is dropped with its reason shown and
    // no attempt is planned.
    report(*model, Phase::ended("no route"));
    EXPECT_EQ(model->connection()->reconnecting(), std::nullopt);
    EXPECT_EQ(model->notices()->message(), "no route");
    EXPECT_EQ(model->connection()->session(), nullptr);

    model->connection()->connect("Studio");
    report(*model, Phase::connected());
    model->connection()->disconnect();
    run();
    // One second is longer than the first retry delay of 0.3 s, so a retry planned by mistake
    // would have shown itself. The "no route" notice from before is gone as well.
    advance(1);
    EXPECT_EQ(model->connection()->session(), nullptr);
    EXPECT_EQ(model->notices()->message(), std::nullopt);
    EXPECT_EQ(model->connection()->reconnecting(), std::nullopt);
}

TEST_F(ClientModelReconnect, DisconnectWhileWaitingDropsTheEndedSession) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    model->connection()->connect("Studio");
    report(*model, Phase::connected());
    report(*model, Phase::ended("gone"));
    // Between attempts the ended session is kept for the viewer, so disconnecting has to drop it
    // directly; no further report will come to do that.
    model->connection()->disconnect();
    EXPECT_TRUE(logged("reconnecting cancelled"));
    EXPECT_EQ(model->connection()->session(), nullptr);
    EXPECT_FALSE(model->connection()->keepingAwake());
    auto sessions = made.size();
    // The planned attempt's 0.3 s pass in here, and the unchanged count shows that it no longer
    // makes a session.
    advance(1);
    EXPECT_EQ(made.size(), sessions);
}

TEST_F(ClientModelReconnect, ReportsOfAReplacedSessionChangeNothing) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    model->connection()->connect("Studio");
    auto old = model->connection()->session();
    // The callback is taken from the first session before the second connect replaces it, and then
    // called late, as a report already under way would arrive.
    auto onPhase = old->callbacks().onPhase;
    model->connection()->connect("Studio");
    onPhase(Phase::ended("late"));
    // The late end must touch neither the session that took over nor the notice. Taken as current,
    // it would have dropped a live session and shown "late" to the user.
    EXPECT_NE(model->connection()->session(), nullptr);
    EXPECT_EQ(model->notices()->message(), std::nullopt);
}
