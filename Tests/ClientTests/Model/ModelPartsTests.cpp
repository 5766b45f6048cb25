// The model's parts each tell their own observers, once per turn of the main queue; the statistics of a
// session have observers of their own.
#include "ClientTests/Model/ModelFixture.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using Phase = ClientSession::Phase;

namespace {

// A started model with one counting observer on each part, and a second one on the connection for
// its statistics. Tests make a change through after() and compare the counts with the parts they
// expect to be told.
struct ModelParts : ModelFixture {
    std::shared_ptr<ClientModel> model;
    std::map<std::string, int> told;
    // Keeps the observers subscribed; clearing it ends them all.
    std::vector<Observers::Subscription> held;

    void SetUp() override {
        // Comes first because it creates the folder and the stores that start() builds the model
        // on.
        ModelFixture::SetUp();
        // No session dials or ends by itself, so the counts come from the test's own changes.
        runSessions = false;
        model = start();
        // Makes an observer that adds one to the count of its part. The name is captured by value
        // because the observer outlives this call.
        const auto count = [this](std::string part) { return [this, part] { ++told[part]; }; };
        held = {model->savedHosts()->observe(count("saved hosts")),
                model->pairing()->observe(count("pairing")),
                model->probes()->observe(count("probes")),
                model->connection()->observe(count("connection")),
                model->connection()->observeStats(count("statistics")),
                model->clipboard()->observe(count("clipboard")),
                model->settings()->observe(count("settings")),
                model->notices()->observe(count("notices"))};
        // Delivers whatever starting the model left on the queue, then forgets it, so that each
        // test begins from zero.
        run();
        told.clear();
    }
    // Returns the parts told because of this change and how often. A part that heard nothing has
    // no entry, so comparing whole maps also catches a part told needlessly or twice.
    std::map<std::string, int> after(const std::function<void()>& change) {
        told.clear();
        change();
        run();
        return told;
    }
};

using Told = std::map<std::string, int>;

TEST_F(ModelParts, EachChangeTellsOnlyThePartItBelongsTo) {
    // The cases run in order on one model, so each starts from the state the earlier ones left.
    const struct {
        const char* what;
        std::function<void()> change;
        Told expected;
    } cases[] = {
        {"a saved host", [&] { model->savedHosts()->setPaired({host("Studio", 1)}); }, {{"saved hosts", 1}}},
        {"a name to pair", [&] { model->savedHosts()->setNames({"Old iMac"}); }, {{"saved hosts", 1}}},
        {"hosts in sight", [&] { model->pairing()->nearbyChanged({}); }, {{"pairing", 1}}},
        {"a setting", [&] { model->settings()->setShowStats(false); }, {{"settings", 1}}},
        {"a notice", [&] { model->notices()->showNotice("hello"); }, {{"notices", 1}}},
        {"the window's state", [&] { model->connection()->setPictureInPicture(true); }, {{"connection", 1}}},
        {"a staged attempt",
         [&] { model->pairing()->stageNearbyAttempt(NearbyAttempt("Attic", false)); },
         {{"pairing", 1}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(after(c.change), c.expected) << c.what;
}

TEST_F(ModelParts, ChangesInOneTurnAreToldOnceAndADroppedObserverHearsNothing) {
    // All three setters run before the queue does, so their notifications fold into one: the count
    // is 1, not 3.
    EXPECT_EQ(after([&] {
                  model->settings()->setShowStats(false);
                  model->settings()->setReverseScroll(true);
                  model->settings()->setFrameRate(30);
              }),
              (Told{{"settings", 1}}));
    // Nothing changes when told nothing.
    EXPECT_EQ(after([] {}), Told{});
    // Drops the subscriptions while the model lives on; the change below then reaches nobody.
    held.clear();
    EXPECT_EQ(after([&] { model->settings()->setShowStats(true); }), Told{});
}

// A statistics tick once a second must not redraw the home screen or the window: only the statistics'
// observers hear it.
TEST_F(ModelParts, AStatisticsTickTellsOnlyTheStatisticsObservers) {
    model->savedHosts()->setPaired({host("Studio", 1)});
    // Must come before report(), which reads the callbacks of the session made here.
    model->connection()->connect("Studio");
    report(*model, Phase::connected());
    // Lets the connection's own news out first; left on the queue, it would be counted together
    // with the tick.
    run();
    ClientStats stats;
    stats.path = "lan";
    EXPECT_EQ(after([&] { model->connection()->session()->callbacks().onStats(stats); }),
              (Told{{"statistics", 1}}));
    EXPECT_EQ(model->connection()->stats().path, "lan");
}

} // namespace
