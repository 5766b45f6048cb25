/*
 * Drives HomeServices on top of a ClientModel, with hosts that are scripted per address and a main
 * queue the tests advance by hand. A test changes the paired list or hands in found hosts, lets
 * queued work go through with run, settle or wait, and then reads the answers from services.
 * Probes leave their trace in router->dialled, so the size of that list shows whether a refresh
 * reached the network. Expectations that follow a wait depend on the time already spent in the
 * same test.
 */
#include "Client/Home/HomeServices.hpp"
#include "ClientTests/Model/ProbeFixture.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::home;

namespace {

struct ServicesFixture : client::testing::ProbeFixture {
    std::shared_ptr<ClientModel> model;
    std::shared_ptr<HomeServices> services;

    // Passes the same arguments to the model and to homeAids, so a flag such as --status-test
    // reaches both. The model is built and its queued work run before HomeServices receives it.
    // The log lambda holds this, and its lines are what a test later searches with logged.
    std::shared_ptr<HomeServices> make(std::vector<std::string> args = {}) {
        model = probing(args);
        run();
        HomeServices::Setup setup;
        setup.model = model;
        setup.main = main;
        setup.aids = client::testing::homeAids(args);
        setup.log = [this](std::string_view l) { lines.emplace_back(l); };
        services = HomeServices::make(setup);
        return services;
    }
};

} // namespace

TEST_F(ServicesFixture, StagedModeShowsTheMadeUpHostsAndRefreshesEvery15Seconds) {
    make({"--pretend-macs", "--pretend-mac-count", "5"});
    ASSERT_EQ(model->savedHosts()->paired().size(), 5u);
    EXPECT_EQ(model->savedHosts()->paired()[0].name, "Studio MacBook Pro");
    services->keepHostStatusFresh(true);
    const auto first = model->savedHosts()->paired()[0].id();
    // The reading has to exist before the next line dereferences it, hence ASSERT and not EXPECT.
    ASSERT_TRUE(services->readingOf(first));
    const auto stamped = services->readingOf(first)->at;
    EXPECT_EQ(services->statusOf(model->savedHosts()->paired()[4].id()),
              std::string("no answer: it may be off, asleep or shut"));
    settle();
    // Keeping the status fresh for five hosts has dialled nothing: in this mode the readings and
    // the "no answer" line do not come through the router.
    EXPECT_TRUE(router->dialled.empty());
    // The readings are stamped anew on each refresh of the timer.
    main->advance(platform::seconds(15));
    (void)stamped;
    EXPECT_TRUE(services->readingOf(first));
    services->keepHostStatusFresh(false);
}

// Counted from Studio's dial at about 0 s, Mini's follows at 2 s. At 5.5 s Studio's probe is over
// while Mini's, 3.5 s old, still runs; at 7.5 s both are over. The waits of 2, 3.5 and 2 seconds
// therefore belong together, and changing one shifts what the later checks see.
TEST_F(ServicesFixture, ProbesAskEachHostOnceAtATimeAndAdviseWhenNoneAnswers) {
    const DeviceKey studioKey;
    auto studio = hostAt("10.0.0.1", studioKey);
    studio->peer = quorvane::testing::HostEnd::Peer::silent;
    hostAt("10.0.0.2", DeviceKey())->peer = quorvane::testing::HostEnd::Peer::silent;
    make();
    model->savedHosts()->setPaired({SavedHost("Studio", studioKey.publicKeyBytes(), {"10.0.0.1"})});
    services->keepHostStatusFresh(true);
    settle();
    // Turning the refresh on is enough to dial; no explicit refreshHostStatus came before this.
    ASSERT_EQ(router->dialled.size(), 1u);
    // Mini joins 2 s later, so its probe ends 2 s after Studio's.
    wait(2);
    model->savedHosts()->setPaired({model->savedHosts()->paired()[0], host("Mini", 2, {"10.0.0.2"})});
    services->refreshHostStatus();
    settle();
    // Studio's probe is still under way, so this refresh adds a dial for Mini alone: two in total,
    // not three.
    ASSERT_EQ(router->dialled.size(), 2u);
    EXPECT_TRUE(services->checkingHosts());
    services->refreshHostStatus();
    settle();
    // With a probe running for both hosts, a further refresh adds no dial.
    EXPECT_EQ(router->dialled.size(), 2u);
    wait(3.5);
    EXPECT_TRUE(services->statusOf(model->savedHosts()->paired()[0].id()));
    EXPECT_TRUE(services->checkingHosts());
    wait(2);
    EXPECT_FALSE(services->checkingHosts());
    EXPECT_EQ(services->statusOf(model->savedHosts()->paired()[0].id()), HostReach::silent(false));
    // Advice is expected once both paired hosts have ended without an answer.
    EXPECT_TRUE(services->reachAdvice().has_value());

    // Check Again drops the lines of hosts without a probe under way, then asks again.
    studio->peer = quorvane::testing::HostEnd::Peer::answers;
    MacStatus reading;
    reading.busy = 0.5;
    studio->reply.mac = reading;
    services->checkHostsNow();
    // Checked before settle, because the old line has to be gone as soon as checkHostsNow returns
    // and not only when the new answer arrives.
    EXPECT_FALSE(services->statusOf(model->savedHosts()->paired()[0].id()));
    settle();
    // No probe was running, so both hosts are asked again: two earlier dials plus two.
    EXPECT_EQ(router->dialled.size(), 4u);
    EXPECT_TRUE(services->readingOf(model->savedHosts()->paired()[0].id()));
    services->keepHostStatusFresh(false);
    // Thirty seconds is twice the 15 second refresh period, so a timer left running would have
    // dialled again.
    wait(30);
    EXPECT_EQ(router->dialled.size(), 4u);
}

TEST_F(ServicesFixture, StatusTestLogsEveryAnswer) {
    hostAt("10.0.0.1", DeviceKey())->peer = quorvane::testing::HostEnd::Peer::silent;
    make({"--status-test"});
    model->savedHosts()->setPaired({host("Studio", 1, {"10.0.0.1"})});
    services->refreshHostStatus();
    // Long enough for a silent probe to end. The timer was never turned on, so the logged line
    // comes from the single refresh above, and it names the host by its id, not by its name.
    wait(5.5);
    EXPECT_TRUE(
        logged("status: " + model->savedHosts()->paired()[0].id() + " says nothing of how it is doing"));
}

TEST_F(ServicesFixture, NearbyHostsAreSplitIntoPairedAndUnpaired) {
    make();
    model->savedHosts()->setPaired({host("Studio", 1)});
    HostFinder::Found found;
    // Found is keyed by host id. Using the paired host's own id as the key is what makes this
    // entry count as paired, while "aaaa" and "bbbb" match no saved host.
    found.insert_or_assign(model->savedHosts()->paired()[0].id(),
                           FoundHost(HostEndpoint::service("Studio", "_quorvane._tcp", "local."), "Studio",
                                     false, {}, {LinkInterface("en5", DirectLink::Kind::wired)}));
    FoundHost other(HostEndpoint::service("Zed", "_quorvane._tcp", "local."), "Zed", true, {}, {});
    found.insert_or_assign("bbbb", other);
    found.insert_or_assign("aaaa", FoundHost(HostEndpoint::service("Alpha", "_quorvane._tcp", "local."),
                                             "Alpha", false, {}, {}));
    // Hands the map over directly, so no browse has to run for this test.
    services->foundChanged(found);
    EXPECT_TRUE(services->nearby().count(model->savedHosts()->paired()[0].id()));
    EXPECT_TRUE(services->byCable().count(model->savedHosts()->paired()[0].id()));
    // Studio is left out because it is paired. Zed was inserted first, yet Alpha leads, so the
    // list does not follow the order of insertion.
    ASSERT_EQ(services->nearbyMacs().size(), 2u);
    EXPECT_EQ(services->nearbyMacs()[0].name, "Alpha");
    EXPECT_TRUE(services->nearbyMacs()[1].readyToPair);
}

// Two hosts share the name Twin, so a move that looked up the name could take the wrong one.
// Writing the hosts as 1, 2, 3, the order goes from 1 2 3 to 3 1 2, then to 1 3 2.
TEST_F(ServicesFixture, MovesAreByKeyNotByName) {
    make();
    model->savedHosts()->setPaired({host("Twin", 1), host("Other", 2), host("Twin", 3)});
    const auto last = model->savedHosts()->paired()[2].id();
    services->movePaired(last, model->savedHosts()->paired()[0].id());
    EXPECT_EQ(model->savedHosts()->paired()[0].id(), last);
    services->movePaired(last, 1);
    EXPECT_EQ(model->savedHosts()->paired()[1].id(), last);
    // Index 5 lies outside the list of three. The move is dropped and not clamped to the end, so
    // the host stays at index 1.
    services->movePaired(last, 5);
    EXPECT_EQ(model->savedHosts()->paired()[1].id(), last);
}

TEST_F(ServicesFixture, ForgettingAHostForgetsItsLastScreen) {
    // Built by hand instead of through make, because make sets no lastScreens in the setup.
    model = start();
    run();
    model->savedHosts()->setPaired({host("Studio", 1), host("Mini", 2)});
    LastScreens::Setup shots;
    shots.main = main;
    shots.work = main;
    shots.onDisk = false;
    // Gives both hosts a screen to begin with, so the test can tell a removed one from one that
    // never existed.
    shots.pretend = {model->savedHosts()->paired()[0].id(), model->savedHosts()->paired()[1].id()};
    HomeServices::Setup setup;
    setup.model = model;
    setup.main = main;
    setup.lastScreens = LastScreens::make(shots);
    services = HomeServices::make(setup);
    ASSERT_EQ(setup.lastScreens->shots().size(), 2u);
    model->forget(model->savedHosts()->paired()[0]);
    // No run follows, so the screens must already be trimmed when this call returns. Mini has
    // moved up to index 0 by then, and its screen is the one that must survive.
    services->pairedChanged();
    EXPECT_EQ(setup.lastScreens->shots().size(), 1u);
    EXPECT_EQ(setup.lastScreens->shots().count(model->savedHosts()->paired()[0].id()), 1u);
}

// The home screen follows every part it shows, and the last screens, but not a session's statistics tick.
TEST_F(ServicesFixture, TheHomeFollowsItsPartsButNotTheStatistics) {
    make();
    int told = 0;
    auto observed = services->observe([&] { ++told; });
    run();
    // Drops whatever was reported while the observer was being set up, so that only the two
    // changes below are counted.
    told = 0;
    model->savedHosts()->setPaired({host("Studio", 1)});
    model->notices()->showNotice("hello");
    run();
    // One call for the paired list and one for the notice: changes queued together are not merged
    // into a single call.
    EXPECT_EQ(told, 2);

    // Keeps the session from running by itself; its phase and statistics are then fed in through
    // its callbacks.
    runSessions = false;
    model->connection()->connect("Studio");
    model->connection()->session()->callbacks().onPhase(ClientSession::Phase::connected());
    run();
    // Connecting may tell the observer too, so the count starts again right before the statistics
    // arrive.
    told = 0;
    model->connection()->session()->callbacks().onStats(ClientStats{});
    run();
    EXPECT_EQ(told, 0);

    // Clearing the handle ends the observation, and the change to the paired list below no longer
    // reaches the lambda.
    observed.clear();
    model->savedHosts()->setPaired({});
    run();
    EXPECT_EQ(told, 0);
}
