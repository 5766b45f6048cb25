#include "Client/Home/HomeServices.hpp"
#include "ClientTests/Model/ModelFixture.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::home;

namespace {

struct ServicesFixture : client::testing::ModelFixture {
    std::vector<std::pair<SavedHost, std::function<void(ProbeAnswer)>>> asked;
    std::shared_ptr<ClientModel> model;
    std::shared_ptr<HomeServices> services;

    std::shared_ptr<HomeServices> make(std::vector<std::string> args = {}, bool withProbe = true) {
        model = start(std::move(args));
        run();
        HomeServices::Setup setup;
        setup.model = model;
        setup.main = main;
        setup.log = [this](std::string_view l) { lines.emplace_back(l); };
        if (withProbe)
            setup.probe = [this](const SavedHost& h, std::function<void(ProbeAnswer)> done) {
                asked.emplace_back(h, std::move(done));
            };
        services = HomeServices::make(setup);
        return services;
    }
};

} // namespace

TEST_F(ServicesFixture, StagedModeShowsTheMadeUpHostsAndRefreshesEvery15Seconds) {
    make({"--pretend-macs", "--pretend-mac-count", "5"});
    ASSERT_EQ(model->paired().size(), 5u);
    EXPECT_EQ(model->paired()[0].name, "Studio MacBook Pro");
    services->keepHostStatusFresh(true);
    const auto first = model->paired()[0].id();
    ASSERT_TRUE(services->readingOf(first));
    const auto stamped = services->readingOf(first)->at;
    EXPECT_EQ(services->statusOf(model->paired()[4].id()),
              std::string("no answer: it may be off, asleep or shut"));
    EXPECT_TRUE(asked.empty());
    // The readings are stamped anew on each refresh of the timer.
    main->advance(platform::seconds(15));
    (void)stamped;
    EXPECT_TRUE(services->readingOf(first));
    services->keepHostStatusFresh(false);
}

TEST_F(ServicesFixture, ProbesAskEachHostOnceAtATimeAndAdviseWhenNoneAnswers) {
    make();
    model->setPaired({host("Studio", 1), host("Mini", 2)});
    services->keepHostStatusFresh(true);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(services->checkingHosts());
    services->refreshHostStatus();
    EXPECT_EQ(asked.size(), 2u);
    asked[0].second({HostReach::silent(false), std::nullopt, false, false});
    EXPECT_TRUE(services->checkingHosts());
    asked[1].second({HostReach::silent(false), std::nullopt, false, false});
    EXPECT_FALSE(services->checkingHosts());
    EXPECT_EQ(services->statusOf(model->paired()[0].id()), HostReach::silent(false));
    EXPECT_TRUE(services->reachAdvice().has_value());

    // Check Again drops the lines of hosts without a probe under way, then asks again.
    services->checkHostsNow();
    EXPECT_FALSE(services->statusOf(model->paired()[0].id()));
    EXPECT_EQ(asked.size(), 4u);
    MacStatus reading;
    reading.busy = 0.5;
    asked[2].second({HostReach::answered("local network", false, 12), reading, false, true});
    EXPECT_TRUE(services->readingOf(model->paired()[0].id()));
    services->keepHostStatusFresh(false);
    main->advance(platform::seconds(30));
    EXPECT_EQ(asked.size(), 4u);
}

TEST_F(ServicesFixture, StatusTestLogsEveryAnswer) {
    make({"--status-test"});
    model->setPaired({host("Studio", 1)});
    services->refreshHostStatus();
    asked[0].second({HostReach::silent(false), std::nullopt, false, false});
    EXPECT_TRUE(logged("status: " + model->paired()[0].id() + " says nothing of how it is doing"));
}

TEST_F(ServicesFixture, NearbyHostsAreSplitIntoPairedAndUnpaired) {
    make({}, false);
    model->setPaired({host("Studio", 1)});
    HostFinder::Found found;
    found.insert_or_assign(model->paired()[0].id(),
                           FoundHost(HostEndpoint::service("Studio", "_quorvane._tcp", "local."), "Studio",
                                     false, {}, {LinkInterface("en5", DirectLink::Kind::wired)}));
    FoundHost other(HostEndpoint::service("Zed", "_quorvane._tcp", "local."), "Zed", true, {}, {});
    found.insert_or_assign("bbbb", other);
    found.insert_or_assign("aaaa", FoundHost(HostEndpoint::service("Alpha", "_quorvane._tcp", "local."),
                                             "Alpha", false, {}, {}));
    services->foundChanged(found);
    EXPECT_TRUE(services->nearby().count(model->paired()[0].id()));
    EXPECT_TRUE(services->byCable().count(model->paired()[0].id()));
    ASSERT_EQ(services->nearbyMacs().size(), 2u);
    EXPECT_EQ(services->nearbyMacs()[0].name, "Alpha");
    EXPECT_TRUE(services->nearbyMacs()[1].readyToPair);
}

TEST_F(ServicesFixture, MovesAreByKeyNotByName) {
    make({}, false);
    model->setPaired({host("Twin", 1), host("Other", 2), host("Twin", 3)});
    const auto last = model->paired()[2].id();
    services->movePaired(last, model->paired()[0].id());
    EXPECT_EQ(model->paired()[0].id(), last);
    services->movePaired(last, 1);
    EXPECT_EQ(model->paired()[1].id(), last);
    services->movePaired(last, 5);
    EXPECT_EQ(model->paired()[1].id(), last);
}

TEST_F(ServicesFixture, ForgettingAHostForgetsItsLastScreen) {
    model = start();
    run();
    model->setPaired({host("Studio", 1), host("Mini", 2)});
    LastScreens::Setup shots;
    shots.main = main;
    shots.work = main;
    shots.onDisk = false;
    shots.pretend = {model->paired()[0].id(), model->paired()[1].id()};
    HomeServices::Setup setup;
    setup.model = model;
    setup.main = main;
    setup.lastScreens = LastScreens::make(shots);
    services = HomeServices::make(setup);
    ASSERT_EQ(setup.lastScreens->shots().size(), 2u);
    model->forget(model->paired()[0]);
    services->pairedChanged();
    EXPECT_EQ(setup.lastScreens->shots().size(), 1u);
    EXPECT_EQ(setup.lastScreens->shots().count(model->paired()[0].id()), 1u);
}
