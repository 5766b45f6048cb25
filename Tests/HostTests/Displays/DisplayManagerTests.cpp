/*
 * Runs the display manager against a fake display server and a hand-moved clock, so waits, grace
 * periods and retries are tested to the tenth of a second without real waiting. A test sets up the
 * fake's behaviour, asks for a display, moves the clock or lets the server settle, then reads the
 * server's state, the log and the files on disk. The fixture ties these together, and a second
 * manager made from it plays the next start of the host, since it shares the server and the files.
 * The later tests do the same for the black-out, whose gamma record is a separate file.
 */
#include "Host/Displays/DisplayManager.hpp"

#include "Support/FakeDisplayServer.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvane::host {
namespace {

using platform::FakeDisplayServer;
using Use = DisplayManager::Use;

// Points first, then pixels, equal at single density. The refresh rate is not part of the plan;
// the fixture asks for 120 Hz with every acquire.
const DisplayPlan plan1366{1366, 768, 1366, 768, false};

// Members are initialised in the order written, and that order matters: the manager is built from
// the folder, queue and server, and its callbacks write to the two vectors, so all of these stand
// before it.
struct Fixture {
    quorvane::testing::TempFolder folder;
    // Time stands still until a test advances it, which is why log lines can be compared with
    // exact durations such as "ready in 0 ms".
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<FakeDisplayServer> server = std::make_shared<FakeDisplayServer>();
    // This computer's own screen is added before the manager is made. It gets identifier 1, which
    // the expected log lines name.
    std::uint32_t own = server->addOwn(0, 0, 1920, 1080);
    std::vector<std::string> logs;
    std::vector<bool> holding;
    std::shared_ptr<DisplayManager> manager = makeManager();
    int sessionA = 0, sessionB = 0; // owners, compared by address

    // Every call gives a fresh manager over the same server, queue, files and log. Tests use a
    // second one as the next run of the host, which knows only what the first left behind.
    std::shared_ptr<DisplayManager> makeManager() {
        auto m = DisplayManager::make({server, main, folder / "displays-before-session.json",
                                       folder / "gamma-before-blackout.json",
                                       [this](const std::string& line) { logs.push_back(line); }});
        m->onHoldingChanged = [this](bool on) { holding.push_back(on); };
        return m;
    }

    // Starts an acquire; the result lands in the returned slot once the main queue has run it.
    std::shared_ptr<std::optional<DisplayManager::Result>> acquire(
        const DisplayPlan& plan, const void* owner, Use use = Use::session,
        std::function<bool()> wanted = [] { return true; }) {
        // The slot is shared with the callback because the answer may come long after this
        // function has returned, once a test has advanced the clock or settled the server.
        auto slot = std::make_shared<std::optional<DisplayManager::Result>>();
        manager->acquire(plan, 120, owner, use, std::move(wanted),
                         [slot](DisplayManager::Result r) { *slot = r; });
        main->drain();
        return slot;
    }
    // For tests that expect the display at once. Anything else, a failure or an answer still
    // pending, is recorded as a test failure and returned as 0.
    std::uint32_t acquired(const DisplayPlan& plan, const void* owner, Use use = Use::session) {
        auto slot = acquire(plan, owner, use);
        EXPECT_TRUE(slot->has_value());
        if (!slot->has_value() || !std::holds_alternative<std::uint32_t>(**slot)) {
            ADD_FAILURE() << (slot->has_value() ? std::get<DisplayManager::Failure>(**slot).description
                                                : "pending");
            return 0;
        }
        return std::get<std::uint32_t>(**slot);
    }
    // A pending answer and a success both give the placeholder text, so a comparison fails
    // readably instead of throwing from std::get.
    std::string failure(const std::shared_ptr<std::optional<DisplayManager::Result>>& slot) {
        if (!slot->has_value() || !std::holds_alternative<DisplayManager::Failure>(**slot))
            return "<no failure>";
        return std::get<DisplayManager::Failure>(**slot).description;
    }
    // A display that is not online gives a default value and no error, so a test that cares
    // whether it exists has to ask online as well.
    platform::DisplayInfo info(std::uint32_t id) {
        for (const auto& d : server->online())
            if (d.id == id) return d;
        return {};
    }
    bool online(std::uint32_t id) {
        for (const auto& d : server->online())
            if (d.id == id) return true;
        return false;
    }
    // Matches the start of a line, so a test can leave out the changing end. It looks through the
    // whole log, so a test that needs only newer lines clears it first.
    bool logged(const std::string& prefix) const {
        return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::filesystem::path record() const { return folder / "displays-before-session.json"; }
};

TEST(DisplayManager, ASessionDisplayIsMadeArrangedAndLetGoWithTheArrangementPutBack) {
    Fixture f;
    const auto before = Displays::ownSnapshot(*f.server);
    const auto id = f.acquired(plan1366, &f.sessionA);
    ASSERT_NE(id, 0u);
    // The name tells the two uses apart at the server: a session's display is "Quorvane", a second
    // display "Quorvane Display".
    EXPECT_EQ(f.server->descriptorNames, (std::vector<std::string>{"Quorvane"}));
    EXPECT_TRUE(f.info(id).isMain);
    EXPECT_EQ(f.info(id).mode->pixelsWide, 1366);
    // The desktop lives on the session's display: it is at the origin, and this computer's own screen
    // mirrors it there, its 1920x1080 mode scaled to exactly the display's bounds.
    EXPECT_EQ(f.info(id).x, 0);
    EXPECT_EQ(f.info(id).y, 0);
    EXPECT_EQ(f.info(f.own).mirrorOf, id);
    EXPECT_EQ(f.info(f.own).x, 0);
    EXPECT_EQ(f.info(f.own).y, 0);
    EXPECT_EQ(f.info(f.own).width, 1366);
    EXPECT_EQ(f.info(f.own).mode->pixelsWide, 1920);
    // The scale is the session's width over the screen's own: 1366 / 1920 is about 0.711, so the
    // 1920 pixel mode fills 1366 points.
    EXPECT_DOUBLE_EQ(f.info(f.own).transform[0], 1366.0 / 1920);
    EXPECT_TRUE(f.logged("displays before session: id 1 at (0,0) 1920x1080pt 1920x1080px 60Hz MAIN"));
    EXPECT_TRUE(
        f.logged("virtual display " + std::to_string(id) + ": 1366x768 pt, 1366x768 px, ready in 0 ms"));
    EXPECT_TRUE(f.logged("virtual display: asked for 120 Hz, the mode reports 120 Hz"));
    // The file must already hold the arrangement from before the session while the session runs,
    // as it is all a later start would have if this run ended here.
    const auto recorded = DisplayRecordFile::read(f.record());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(decodeDisplayRecord(*recorded), before);

    f.manager->release(0, &f.sessionA, false);
    EXPECT_FALSE(f.online(id));
    EXPECT_EQ(Displays::ownSnapshot(*f.server), before);
    EXPECT_FALSE(f.manager->display());
    // The manager looks at the displays again 1.5 s after putting them back and only then logs
    // that they match.
    f.main->advance(platform::seconds(1.5));
    EXPECT_TRUE(f.logged("displays restored exactly (0 ms)"));
    EXPECT_FALSE(std::filesystem::exists(f.record()));
}

// A compositor that runs its virtual monitors at a rate of its own: the display is ready once it has the
// size, not after waiting seconds for a rate it never offers.
TEST(DisplayManager, ADisplayAtTheOnlyRateItsServerOffersIsReadyOnceItHasTheSize) {
    Fixture f;
    // The fake then offers 60 Hz whatever is asked. The clock is never advanced in this test, so a
    // manager that waited for 120 Hz would leave the answer pending.
    f.server->onlyRate = 60;
    const auto id = f.acquired(plan1366, &f.sessionA);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(
        f.logged("virtual display " + std::to_string(id) + ": 1366x768 pt, 1366x768 px, ready in 0 ms"));
    EXPECT_TRUE(f.logged("virtual display: asked for 120 Hz, the mode reports 60 Hz"));
}

TEST(DisplayManager, TheSamePlanAgainTouchesNothingAndANewSizeIsAppliedAndArrangedAgain) {
    Fixture f;
    const auto id = f.acquired(plan1366, &f.sessionA);
    // The fake counts the arrangements made on it. The same plan again must leave the count alone,
    // while a new size must add exactly one.
    const auto configurations = f.server->configurations;
    EXPECT_EQ(f.acquired(plan1366, &f.sessionA), id);
    EXPECT_EQ(f.server->configurations, configurations);

    // Double density: 1600x900 points are drawn with 3200x1800 pixels, and the mode has to report
    // both.
    const DisplayPlan bigger{1600, 900, 3200, 1800, true};
    EXPECT_EQ(f.acquired(bigger, &f.sessionA), id);
    EXPECT_EQ(f.info(id).mode->pixelsWide, 3200);
    EXPECT_EQ(f.info(id).mode->pointsWide, 1600);
    EXPECT_EQ(f.server->configurations, configurations + 1) << "a changed display is arranged again";
    EXPECT_TRUE(
        f.logged("virtual display " + std::to_string(id) + ": 1600x900 pt, 3200x1800 px (double density)"));
}

TEST(DisplayManager, AKeptDisplayServesTheNextSessionWithinTheGraceAndGoesWhenItEnds) {
    Fixture f;
    const auto id = f.acquired(plan1366, &f.sessionA);
    const auto record = DisplayRecordFile::read(f.record());
    // Sixty seconds of grace. The second session comes after thirty, gets the same display, and
    // its arrival ends the holding.
    f.manager->release(60, &f.sessionA, false);
    EXPECT_TRUE(f.manager->isHolding());
    EXPECT_TRUE(f.logged("virtual display: keeping it for 60 s in case the client returns"));
    f.main->advance(platform::seconds(30));
    EXPECT_EQ(f.acquired(plan1366, &f.sessionB), id);
    EXPECT_FALSE(f.manager->isHolding());
    EXPECT_EQ(f.holding, (std::vector<bool>{true, false}));
    // At this moment the virtual display is the main one, so a record written anew would save the
    // session's arrangement in place of the one to return to.
    EXPECT_EQ(DisplayRecordFile::read(f.record()), record) << "the record of the first session stays";

    // A release counts only from the present owner. Without that rule the first session, ending
    // late, would take the display away from the second.
    f.manager->release(0, &f.sessionA, false);
    EXPECT_TRUE(f.online(id)) << "a late release of the earlier session is ignored";

    f.manager->release(60, &f.sessionB, false);
    // The grace starts afresh with this release: at 59 s the display is still there, at 60 s it is
    // gone.
    f.main->advance(platform::seconds(59));
    EXPECT_TRUE(f.online(id));
    f.main->advance(platform::seconds(1));
    EXPECT_FALSE(f.online(id));
    EXPECT_EQ(f.holding.back(), false);
    EXPECT_TRUE(f.info(f.own).isMain);
}

TEST(DisplayManager, ASecondDisplayStandsBesideTheOwnDisplaysAndChangesNothing) {
    Fixture f;
    const auto before = Displays::ownSnapshot(*f.server);
    const auto id = f.acquired(plan1366, &f.sessionA, Use::secondDisplay);
    EXPECT_EQ(f.server->descriptorNames, (std::vector<std::string>{"Quorvane Display"}));
    EXPECT_EQ(Displays::ownSnapshot(*f.server), before);
    // Nothing of this computer's arrangement is changed for a second display, so there is nothing
    // to put back and no record is written.
    EXPECT_FALSE(std::filesystem::exists(f.record()));
    EXPECT_TRUE(f.logged("second display: this computer's displays, left as they are: id 1 at (0,0)"));
    EXPECT_TRUE(
        f.logged("second display " + std::to_string(id) +
                 " is at (1920,0) 1366x768 pt beside this computer's displays; the main display is 1"));
    f.manager->release(0, &f.sessionA, false);
    EXPECT_TRUE(f.logged("second display " + std::to_string(id) +
                         ": removed; this computer's own displays were never changed"));
    EXPECT_EQ(Displays::ownSnapshot(*f.server), before);
}

TEST(DisplayManager, AKeptSecondDisplayIsReplacedByASessionDisplayOnceItHasGone) {
    Fixture f;
    const auto second = f.acquired(plan1366, &f.sessionA, Use::secondDisplay);
    f.manager->release(60, &f.sessionA, false);
    // The fake keeps a destroyed display online until it settles, so the replacement cannot be
    // made at once.
    f.server->destroyLingers = true;
    auto slot = f.acquire(plan1366, &f.sessionB);
    EXPECT_TRUE(
        f.logged("virtual display: the one kept was for a second display; replacing it with a session's"));
    EXPECT_FALSE(slot->has_value()) << "it waits for the old display to leave";
    // A second of waiting brings neither a failure nor a display; the answer comes only once the
    // server has let the old one go.
    f.main->advance(platform::seconds(1.0));
    EXPECT_FALSE(slot->has_value());
    f.server->settle();
    f.main->drain();
    ASSERT_TRUE(slot->has_value());
    const auto id = std::get<std::uint32_t>(**slot);
    EXPECT_NE(id, second);
    EXPECT_FALSE(f.online(second));
    EXPECT_TRUE(f.info(id).isMain);
}

TEST(DisplayManager, FailuresToMakeOrShowTheDisplayTearItDownAndSayWhy) {
    // The wait is how many seconds of the fixture's clock pass before the failure is reported.
    // Zero means it has to come within the first drain.
    struct Case {
        const char* name;
        std::function<void(FakeDisplayServer&)> arrange;
        double wait;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no spare output", [](auto& s) { s.spareOutputs = 0; }, 0,
         "the system refused to create a virtual display"},
        {"settings refused", [](auto& s) { s.refuseSettings = true; }, 0,
         "the virtual display refused 1366x768"},
        {"wrong size", [](auto& s) { s.comesUpAs = std::make_pair(800, 600); }, 4.0,
         "the virtual display came up as (800, 600) instead of (1366, 768)"},
        {"configuration refused", [](auto& s) { s.configureError = 5; }, 0,
         "could not make the virtual display the main display (error 5)"},
        {"arrangement never shows", [](auto& s) { s.configureIgnored = true; }, 2.0,
         "could not make the virtual display the main display (error 0)"},
    };
    // Each case gets its own fixture, and the fault is set only after the arrangement has been
    // read, so cases cannot affect one another and each starts from a server that works.
    for (const auto& c : cases) {
        Fixture f;
        const auto before = Displays::ownSnapshot(*f.server);
        c.arrange(*f.server);
        auto slot = f.acquire(plan1366, &f.sessionA);
        if (c.wait > 0) {
            // The answer must still be pending here. A wrong size could yet be followed by the
            // right one, so the manager gives it 4 s; an arrangement that was accepted but does
            // not show gets 2 s, and its message then carries error 0.
            EXPECT_FALSE(slot->has_value()) << c.name;
            f.main->advance(platform::seconds(c.wait));
        }
        EXPECT_EQ(f.failure(slot), c.expected) << c.name;
        EXPECT_FALSE(f.manager->display()) << c.name;
        // Only this computer's own screen is left: a display that was made but could not be used
        // has been removed again.
        EXPECT_EQ(f.server->online().size(), 1u) << c.name;
        EXPECT_EQ(Displays::ownSnapshot(*f.server), before) << c.name;
        if (std::string(c.name) == "no spare output") {
            EXPECT_FALSE(std::filesystem::exists(f.record())) << c.name;
        }
    }
}

TEST(DisplayManager, WithoutADisplayServerAskingFailsAndNothingBreaks) {
    quorvane::testing::TempFolder folder;
    auto main = platform::ManualQueue::make("main");
    // Built by hand, since the fixture always brings a fake server with a screen.
    auto manager = DisplayManager::make({platform::noDisplayServer(), main, folder / "before.json",
                                         folder / "gamma.json", [](const std::string&) {}});
    int owner = 0;
    std::optional<DisplayManager::Result> result;
    manager->acquire(
        plan1366, 120, &owner, Use::session, [] { return true; },
        [&](DisplayManager::Result r) { result = r; });
    main->drain();
    ASSERT_TRUE(result && std::holds_alternative<DisplayManager::Failure>(*result));
    EXPECT_EQ(std::get<DisplayManager::Failure>(*result).description,
              "the system refused to create a virtual display");
    // Releasing a display that was never made, letting a minute pass and destroying the manager
    // must all go through quietly.
    manager->release(0, &owner, false);
    main->advance(platform::seconds(60));
    manager.reset();
}

TEST(DisplayManager, AModeThatComesLateIsWaitedFor) {
    Fixture f;
    // The fake holds the new mode back until it settles. A second passes first, which shows that
    // the wait outlasts a short delay and that a late mode still counts as success.
    f.server->modeLags = true;
    auto slot = f.acquire(plan1366, &f.sessionA);
    EXPECT_FALSE(slot->has_value());
    f.main->advance(platform::seconds(1.0));
    f.server->settle();
    f.main->drain();
    ASSERT_TRUE(slot->has_value());
    EXPECT_TRUE(std::holds_alternative<std::uint32_t>(**slot));
}

// Three requests overlap. The first is held up by the late mode and the other two queue behind it;
// when it finishes, the second is turned down and the third gets the display the first one made.
TEST(DisplayManager, ASecondAskerWaitsItsTurnAndGetsNothingOnceItsSessionEnded) {
    Fixture f;
    f.server->modeLags = true;
    auto first = f.acquire(plan1366, &f.sessionA);
    bool wanted = true;
    auto second = f.acquire(plan1366, &f.sessionB, Use::session, [&] { return wanted; });
    auto third = f.acquire(plan1366, &f.sessionB);
    EXPECT_TRUE(f.logged("virtual display: waiting for the change of the display under way to finish first"));
    // Changed only after the request has been queued. The callback reads this variable by
    // reference, so the refusal shows that the manager asks when the turn comes and not just when
    // the request is made.
    wanted = false;
    f.server->settle();
    f.main->drain();
    ASSERT_TRUE(first->has_value() && second->has_value() && third->has_value());
    EXPECT_EQ(std::get<DisplayManager::Failure>(**second).kind,
              DisplayManager::Failure::Kind::noLongerWanted);
    EXPECT_EQ(f.failure(second), "its session ended while an earlier change of the display was under way");
    EXPECT_EQ(std::get<std::uint32_t>(**third), std::get<std::uint32_t>(**first))
        << "the third reuses the display";
}

TEST(DisplayManager, AnArrangementThatDoesNotComeBackIsTriedAgainAndTheRecordKept) {
    Fixture f;
    f.acquired(plan1366, &f.sessionA);
    // The server now takes arrangements without applying them, so the restore at the release has
    // no effect. The manager checks after 1.5 s, tries again, checks after another 1.5 s and then
    // gives up, keeping the file.
    f.server->configureIgnored = true;
    f.manager->release(0, &f.sessionA, false);
    f.main->advance(platform::seconds(1.5));
    EXPECT_TRUE(f.logged("displays DIFFER after restore; trying again. now: "));
    f.main->advance(platform::seconds(1.5));
    EXPECT_TRUE(f.logged("displays STILL differ: "));
    EXPECT_TRUE(std::filesystem::exists(f.record())) << "left for the recovery at the next launch";

    // The server works again, and a new manager finds the kept record, sees that the displays
    // differ from it and restores them.
    f.server->configureIgnored = false;
    auto next = f.makeManager();
    next->recoverAfterCrash();
    EXPECT_TRUE(f.logged("recovery: displays differ from before the last session; restoring. now: "));
    EXPECT_TRUE(
        f.logged("recovery: restore returned 0; now: id 1 at (0,0) 1920x1080pt 1920x1080px 60Hz MAIN"));
    EXPECT_FALSE(std::filesystem::exists(f.record()));
}

// A display whose picture is scaled keeps its transform in the record; one of the identity is written with
// the eleven keys alone.
TEST(DisplayManager, TheRecordKeepsAScaledDisplaysTransform) {
    // The numbers belong together: 1280 x 0.9 is 1152 and 720 x 0.9 is 648, so the size in points
    // is the mode scaled by the transform.
    DisplayState scaled;
    scaled.uuid = "DUMMY0";
    scaled.id = 7;
    scaled.width = 1152;
    scaled.height = 648;
    scaled.pixelsWide = 1280;
    scaled.pixelsHigh = 720;
    scaled.refresh = 60;
    scaled.transform = {0.9, 0, 0, 0, 0.9, 0, 0, 0, 1};
    DisplayState plain = scaled;
    plain.id = 8;
    plain.transform = platform::identityTransform;
    const auto text = encodeDisplayRecord({scaled, plain});
    EXPECT_EQ(decodeDisplayRecord(text), (std::vector<DisplayState>{scaled, plain}));
    // The first and last places where the word occurs are the same only if it is not written
    // twice. The decoding above shows that the scaled display has it, so the plain one does not.
    EXPECT_EQ(text.find("transform"), text.rfind("transform")) << text;
    EXPECT_EQ(scaled.line(), "id 7 at (0,0) 1152x648pt 1280x720px 60Hz scaled 0.9x0.9");
}

TEST(DisplayManager, RecoveryAtLaunch) {
    Fixture f;
    // A record that matches is only logged and deleted.
    ASSERT_FALSE(DisplayRecordFile::write(f.record(), encodeDisplayRecord(Displays::ownSnapshot(*f.server))));
    f.manager->recoverAfterCrash();
    EXPECT_TRUE(f.logged("recovery: the last run ended before it had checked the displays after a session"));
    EXPECT_FALSE(std::filesystem::exists(f.record()));

    // A damaged one is left alone; no record at all logs nothing.
    for (const std::string damaged : {"[{\"id\":1}]", "not json",
                                      "[{\"uuid\":\"A\",\"id\":1,\"x\":99999,\"y\":0,"
                                      "\"width\":1,\"height\":1,\"pixelsWide\":1,"
                                      "\"pixelsHigh\":1,\"refresh\":60,\"isMain\":true,"
                                      "\"mirrorOf\":0}]",
                                      "[{\"uuid\":\"A\",\"id\":1,\"x\":0,\"y\":0,"
                                      "\"width\":1,\"height\":1,\"pixelsWide\":1,"
                                      "\"pixelsHigh\":1,\"refresh\":60,\"isMain\":true,"
                                      "\"mirrorOf\":0,\"transform\":[1,0,0]}]"}) {
        // The four texts fail in different ways: keys are missing, it is not JSON at all, x is
        // 99999, or the transform has three numbers where a full one has nine. Each must leave the
        // file where it is and the log empty.
        ASSERT_FALSE(DisplayRecordFile::write(f.record(), damaged));
        f.logs.clear();
        f.manager->recoverAfterCrash();
        EXPECT_TRUE(std::filesystem::exists(f.record())) << damaged;
        EXPECT_TRUE(f.logs.empty()) << damaged;
    }
    // The last damaged file is still there, so it has to be removed before the case without a
    // record can be tried.
    DisplayRecordFile::remove(f.record());
    f.manager->recoverAfterCrash();
    EXPECT_TRUE(f.logs.empty());
}

// A quit right after a session (before the check 1.5 s later) and a start on another X server find nothing
// to recover: no record is left behind, and a record of other displays is not forced onto these.
TEST(DisplayManager, NoRecoveryAfterACleanEndNorFromAnotherServersRecord) {
    Fixture f;
    const auto before = Displays::ownSnapshot(*f.server);
    f.acquired(plan1366, &f.sessionA);
    ASSERT_TRUE(std::filesystem::exists(f.record()));
    f.manager->release(0, &f.sessionA, false);
    EXPECT_FALSE(std::filesystem::exists(f.record())) << "put back at once, so nothing is left to recover";
    // Cleared so that the next check sees only what the new manager logs.
    f.logs.clear();
    f.makeManager()->recoverAfterCrash();
    EXPECT_FALSE(f.logged("recovery:"));

    FakeDisplayServer other;
    other.addOwn(0, 0, 1920, 1080);
    // The record now describes two screens where this server has one. It is deleted all the same,
    // since it could not be used here at any later start either.
    other.addOwn(1920, 0, 1280, 1024);
    ASSERT_FALSE(DisplayRecordFile::write(f.record(), encodeDisplayRecord(Displays::ownSnapshot(other))));
    f.makeManager()->recoverAfterCrash();
    EXPECT_TRUE(
        f.logged("recovery: the record left by the last run is of other displays than these; nothing to "
                 "restore. now: "));
    EXPECT_FALSE(f.logged("recovery: displays differ from before the last session; restoring."));
    EXPECT_FALSE(std::filesystem::exists(f.record()));
    EXPECT_EQ(Displays::ownSnapshot(*f.server), before);

    // Another server whose outputs have the same identifiers as these (every dummy server's do) is told by
    // the outputs' stable text.
    auto sameIDs = before;
    // The size is changed along with the text. If only identifiers were compared, these records
    // would look like this server's own screen in another mode, and the recovery would log a
    // restore.
    for (auto& d : sameIDs) {
        d.uuid += "@another";
        d.width = d.pixelsWide = 1024;
        d.height = d.pixelsHigh = 768;
    }
    ASSERT_FALSE(DisplayRecordFile::write(f.record(), encodeDisplayRecord(sameIDs)));
    f.logs.clear();
    f.makeManager()->recoverAfterCrash();
    EXPECT_TRUE(f.logged("recovery: the record left by the last run is of other displays than these"));
    EXPECT_FALSE(f.logged("recovery: displays differ from before the last session; restoring."));
    EXPECT_EQ(Displays::ownSnapshot(*f.server), before);
}

TEST(DisplayManager, AMonitorPluggedInDuringASessionIsArrangedOnceAfterTheLastChange) {
    // The wait starts again with every change. The screens come at 0 and 0.5 s; at 1.1 s nothing
    // has happened, although more than a second has passed since the first, and at 1.2 s, 0.7 s
    // after the second, one arrangement covers both.
    Fixture f;
    f.acquired(plan1366, &f.sessionA);
    int rearranged = 0;
    f.manager->onRearranged = [&] { ++rearranged; };
    const auto plugged = f.server->addOwn(1366, 0, 1280, 1024);
    f.main->drain();
    EXPECT_TRUE(
        f.logged("display " + std::to_string(plugged) + " appeared during the session; arranging again"));
    f.main->advance(platform::seconds(0.5));
    const auto other = f.server->addOwn(5000, 0, 800, 600);
    f.main->drain();
    f.main->advance(platform::seconds(0.6));
    EXPECT_EQ(rearranged, 0);
    f.main->advance(platform::seconds(0.1));
    EXPECT_EQ(rearranged, 1);
    // Each mirrors the session's display too.
    for (const auto own : {f.own, plugged, other}) {
        // The second screen was plugged in at x 5000 and has to be brought to the origin like the
        // others, at the session display's width.
        EXPECT_EQ(f.info(own).mirrorOf, *f.manager->display()) << own;
        EXPECT_EQ(f.info(own).x, 0) << own;
        EXPECT_EQ(f.info(own).width, 1366) << own;
    }
    EXPECT_TRUE(f.logged("displays arranged again: "));
}

// A server whose displays cannot mirror one of another size (GNOME's, as yet) has this computer's own screens
// stand in a row to the right of the session's display instead, in identifier order, overlapping none of it.
TEST(DisplayManager, WhereScaledMirroringCannotBeTheOwnScreensStandBeside) {
    Fixture f;
    f.server->mirrors = false;
    // Placed far to the right, with a gap, so that its later position can only come from the
    // manager's own row.
    const auto plugged = f.server->addOwn(5000, 0, 1280, 1024);
    const auto before = Displays::ownSnapshot(*f.server);
    const auto id = f.acquired(plan1366, &f.sessionA);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(f.info(id).isMain);
    EXPECT_EQ(f.info(f.own).mirrorOf, 0u);
    EXPECT_EQ(f.info(f.own).x, 1366);
    EXPECT_EQ(f.info(f.own).width, 1920);
    // The session's display ends at 1366 and the first screen is 1920 wide, so the next starts at
    // 3286, with no gap between them.
    EXPECT_EQ(f.info(plugged).x, 1366 + 1920);
    EXPECT_EQ(f.info(plugged).y, 0);
    f.manager->release(0, &f.sessionA, false);
    EXPECT_EQ(Displays::ownSnapshot(*f.server), before);
}

TEST(DisplayManager, AVirtualDisplayTurnedOffByAnotherClientIsLogged) {
    Fixture f;
    const auto id = f.acquired(plan1366, &f.sessionA);
    // The display goes without the manager having asked for it. The drain lets the manager hear of
    // the change before the log is read.
    f.server->unplug(id);
    f.main->drain();
    EXPECT_EQ(f.logs.back(), "virtual display: the system ended it");
}

TEST(DisplayManager, PuttingAwayAKeptSessionDisplay) {
    Fixture f;
    const auto id = f.acquired(plan1366, &f.sessionA);
    // Kept for ten minutes, and the clock is never advanced, so the display can only have gone
    // because it was put away.
    f.manager->release(600, &f.sessionA, false);
    bool done = false;
    f.manager->putAwaySessionDisplay([&] { done = true; });
    f.main->drain();
    // The caller is told through the callback, which lets a session that shows the own screen
    // start after the virtual display has gone.
    EXPECT_TRUE(done);
    EXPECT_FALSE(f.online(id));
    EXPECT_FALSE(f.manager->isHolding());
    EXPECT_TRUE(f.logged("virtual display: let go now; a session that shows this computer's own display as "
                         "it is is starting"));
}

TEST(DisplayManager, DisplaySleep) {
    Fixture f;
    f.manager->sleepDisplay("Ann's iPad");
    EXPECT_EQ(f.server->sleeps, 1);
    EXPECT_EQ(f.logs.back(), "end of session: putting the display to sleep (Ann's iPad's session)");
    // From here the fake answers with an error, and its text has to appear in the log after the
    // manager's own words.
    f.server->sleepError = "the X server offers no DPMS";
    f.manager->sleepDisplay("Ann's iPad");
    EXPECT_EQ(f.logs.back(),
              "end of session: could not put the display to sleep: the X server offers no DPMS");
}

// MARK: black-out

TEST(DisplayBlackout, DarkensTheOwnScreensAgainEveryTwoSecondsAndRestoresThem) {
    // The manager darkens again on a two-second timer, and that is how a screen plugged in later
    // is caught: it is still lit right after it appears and dark at the next turn.
    Fixture f;
    const auto id = f.acquired(plan1366, &f.sessionA);
    const auto lit = f.server->gamma(f.own);
    f.manager->setBlackout(true);
    EXPECT_TRUE(f.server->isDark(f.own));
    // The session's own display has to stay lit, as the viewer is looking at it.
    EXPECT_FALSE(f.server->isDark(id));
    const auto plugged = f.server->addOwn(2000, 0, 800, 600);
    f.main->drain();
    EXPECT_FALSE(f.server->isDark(plugged));
    f.main->advance(platform::seconds(2.0));
    EXPECT_TRUE(f.server->isDark(plugged)) << "a monitor plugged in goes dark within 2 s";

    f.manager->setBlackout(false);
    EXPECT_FALSE(f.server->isDark(f.own));
    EXPECT_FALSE(f.server->isDark(plugged));
    EXPECT_EQ(f.server->gamma(f.own), lit);
    EXPECT_FALSE(std::filesystem::exists(f.folder / "gamma-before-blackout.json"));
    // Counted after the lift. Four seconds would hold two turns of the timer, so an unchanged
    // count shows that it has stopped.
    const auto darkenings = f.server->darkenings;
    f.main->advance(platform::seconds(4.0));
    EXPECT_EQ(f.server->darkenings, darkenings) << "the timer is gone";
}

TEST(DisplayBlackout, ASecondDisplayOrNoDisplayDarkensNothing) {
    Fixture f;
    // No session display exists yet, so the request darkens nothing and starts no timer. Otherwise
    // this computer's screens would go dark with no session to see them by.
    f.manager->setBlackout(true);
    EXPECT_FALSE(f.server->isDark(f.own));
    EXPECT_FALSE(f.manager->blackoutRunning());
    f.acquired(plan1366, &f.sessionA, Use::secondDisplay);
    f.manager->setBlackout(true);
    EXPECT_FALSE(f.server->isDark(f.own));
    EXPECT_TRUE(f.logged("second display: this computer's screens are not blacked out"));
}

TEST(DisplayBlackout, HeldThroughTheGraceAndLiftedByTheNextChoice) {
    Fixture f;
    f.acquired(plan1366, &f.sessionA);
    f.manager->setBlackout(true);
    // The true asks for the black-out to be held. The same release comes twice, and the count
    // below shows that it is logged only once.
    f.manager->release(60, &f.sessionA, true);
    f.manager->release(60, &f.sessionA, true);
    EXPECT_EQ(
        std::count(f.logs.begin(), f.logs.end(), "black-out: kept on until the end of the session's grace"),
        1);
    // The grace runs out and the display goes, but the screens stay dark until setBlackout(false)
    // is called.
    f.main->advance(platform::seconds(60));
    EXPECT_FALSE(f.manager->display());
    EXPECT_TRUE(f.server->isDark(f.own)) << "the screens stay dark after the display has gone";
    f.main->advance(platform::seconds(4));
    EXPECT_TRUE(f.server->isDark(f.own));
    f.manager->setBlackout(false);
    EXPECT_FALSE(f.server->isDark(f.own));

    // Without the hold, the release lifts it.
    f.acquired(plan1366, &f.sessionB);
    f.manager->setBlackout(true);
    // Here the display is itself kept for 60 s, yet the screens are lit at once: the hold on the
    // black-out and the hold on the display are separate.
    f.manager->release(60, &f.sessionB, false);
    EXPECT_FALSE(f.server->isDark(f.own));
}

TEST(DisplayBlackout, ScreensLeftDarkByARunThatEndedAreLitAtTheNextStart) {
    Fixture f;
    f.acquired(plan1366, &f.sessionA);
    const auto lit = f.server->gamma(f.own);
    f.manager->setBlackout(true);
    ASSERT_TRUE(f.server->isDark(f.own));
    // The run ends without lifting it; the next one starts over the same server and files.
    auto next = f.makeManager();
    // The first manager still exists and has not lifted anything. The new one lights the screens
    // from the gamma file alone, and the whole ramp must equal the one read before the black-out.
    next->recoverAfterCrash();
    EXPECT_EQ(f.server->gamma(f.own), lit);
    EXPECT_TRUE(f.logged("black-out: screens lit again after the last run ended during a black-out"));
}

// A lift the X server did not take (its connection had failed) keeps the record, so the screens are lit at
// the next lift, or at the latest at the next start.
TEST(DisplayBlackout, ALiftTheServerDidNotTakeKeepsTheRecordForTheNextTry) {
    Fixture f;
    f.acquired(plan1366, &f.sessionA);
    const auto lit = f.server->gamma(f.own);
    f.manager->setBlackout(true);
    // The fake now refuses gamma changes, so the lift below leaves the screen dark. Deleting the
    // file at that point would lose the only copy of the old ramps that outlives this run.
    f.server->gammaUnreachable = true;
    f.manager->setBlackout(false);
    EXPECT_TRUE(f.server->isDark(f.own));
    EXPECT_TRUE(std::filesystem::exists(f.folder / "gamma-before-blackout.json"));
    f.server->gammaUnreachable = false;
    auto next = f.makeManager();
    // With the server reachable again the recovery succeeds, and only then does the file go.
    next->recoverAfterCrash();
    EXPECT_EQ(f.server->gamma(f.own), lit);
    EXPECT_FALSE(std::filesystem::exists(f.folder / "gamma-before-blackout.json"));
}

} // namespace
} // namespace quorvane::host
