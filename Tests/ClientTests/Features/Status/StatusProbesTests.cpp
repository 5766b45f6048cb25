/*
 * Checks how the client model's status probes turn scripted host replies into the text and the
 * sets of hosts kept by host id. A test scripts hosts by address and key, builds the model with
 * begin(), gives it saved hosts holding the same keys, starts a round and lets time pass before
 * reading the results. The router's list of dials is the shared evidence of whether a host was
 * asked at all. Later tests mix probes with sessions, nearby records, the status test mode and
 * staged hosts.
 */
#include "ClientTests/Model/ProbeFixture.hpp"

#include "Client/Diagnostics/StagedHosts.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using quorvane::testing::HostEnd;

namespace {

struct ClientModelProbes : ProbeFixture {
    // GoogleTest builds a new fixture for each test, so these keys are not shared between tests.
    // One key goes both to the scripted host and to its SavedHost, which ties the two together.
    std::vector<DeviceKey> keys{DeviceKey(), DeviceKey(), DeviceKey()};
    // Null until begin() runs, so begin() comes before line() or any other use of the model.
    std::shared_ptr<ClientModel> model;

    void begin(std::vector<std::string> arguments = {}) { model = probing(std::move(arguments)); }
    // Goes from list position to host id to status text, and gives "none" when the map has no
    // entry for that id. The index is not bounds-checked, so it must be below the number of paired
    // hosts.
    std::string line(std::size_t index) const {
        auto id = model->savedHosts()->paired()[index].id();
        auto it = model->probes()->hostStatus().find(id);
        return it == model->probes()->hostStatus().end() ? std::string("none") : it->second;
    }
};

TEST_F(ClientModelProbes, OneAnswerMakesTheSilentOnesSoundAsleep) {
    auto a = hostAt("10.0.0.1", keys[0]);
    a->reply.terminal = true;
    a->reply.secondDisplay = true;
    hostAt("10.0.0.2", keys[1])->peer = HostEnd::Peer::silent;
    hostAt("10.0.0.3", keys[2])->peer = HostEnd::Peer::silent;
    begin();
    // The order matters, as line() takes positions: A is 0 and D, which has no address, is 3.
    model->savedHosts()->setPaired({SavedHost("A", keys[0].publicKeyBytes(), {"10.0.0.1"}),
                                    SavedHost("B", keys[1].publicKeyBytes(), {"10.0.0.2"}),
                                    SavedHost("C", keys[2].publicKeyBytes(), {"10.0.0.3"}), host("D", 9)});
    model->probes()->keepHostStatusFresh(true);
    settle();
    // The silent hosts B and C keep the round open, while A and D already have their lines.
    EXPECT_TRUE(model->probes()->checkingHosts());
    EXPECT_EQ(line(3), "no address known");
    EXPECT_TRUE(line(0).starts_with("reachable")) << line(0);
    EXPECT_TRUE(model->probes()->hostsWithTerminal().contains(model->savedHosts()->paired()[0].id()));
    EXPECT_TRUE(
        model->probes()->hostsOfferingSecondDisplay().contains(model->savedHosts()->paired()[0].id()));
    wait(5.5);
    EXPECT_FALSE(model->probes()->checkingHosts());
    // A's answer in the same round brings this longer text; where no host answers, the next test
    // expects a plain "no answer".
    EXPECT_EQ(line(1), "no answer: it may be off, asleep or shut");
    EXPECT_EQ(line(2), "no answer: it may be off, asleep or shut");

    // The next round, 15 s on, answers the same way: the way is logged once.
    a->reply.locked = true;
    // With the 5.5 s already waited this makes 15.5 s, just past the start of the second round.
    // The reply still has secondDisplay set, so it is the lock that takes A out of the set.
    wait(10);
    EXPECT_FALSE(
        model->probes()->hostsOfferingSecondDisplay().contains(model->savedHosts()->paired()[0].id()));
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.starts_with("status: A answers by 10.0.0.1"); }),
        1);
    model->probes()->keepHostStatusFresh(false);
}

TEST_F(ClientModelProbes, AllSilentReadsNoAnswerAndNoProbeRunsDuringASession) {
    hostAt("10.0.0.2", keys[1])->peer = HostEnd::Peer::silent;
    begin();
    model->savedHosts()->setPaired({SavedHost("B", keys[1].publicKeyBytes(), {"10.0.0.2"})});
    model->probes()->refreshHostStatus();
    wait(5.5);
    EXPECT_EQ(line(0), "no answer");
    EXPECT_TRUE(model->probes()->reachAdvice());

    runSessions = false;
    model->connection()->connect("B");
    // Counted after connect(), so a dial made by the session itself is not taken for a probe.
    auto dials = router->dialled.size();
    model->probes()->checkHostsNow();
    settle();
    EXPECT_EQ(router->dialled.size(), dials);
    // The earlier "no answer" is gone from the map, not merely left unrefreshed.
    EXPECT_EQ(line(0), "none");
}

TEST_F(ClientModelProbes, AHostThatQuitIsThereWithoutItsHostAndAskedAgainOnceItHadTimeToEnd) {
    auto b = hostAt("10.0.0.2", keys[1]);
    // An empty reading is enough to put the host in macStatus(), which gives the later check
    // something to see removed.
    b->reply.mac = MacStatus{};
    // Set before begin() builds the model, so the session reaches the same scripted host as the
    // probes and b->channel can be used to speak for it.
    sessionConnector = router;
    begin();
    model->savedHosts()->setPaired({SavedHost("B", keys[1].publicKeyBytes(), {"10.0.0.2"})});
    const auto id = model->savedHosts()->paired()[0].id();
    model->probes()->refreshHostStatus();
    settle();
    ASSERT_TRUE(line(0).starts_with("reachable")) << line(0);
    ASSERT_TRUE(model->probes()->macStatus().contains(id));

    model->connection()->connect("B");
    wait(0.5);
    ASSERT_TRUE(b->channel);
    // The host ends the session from its side, giving quitting as the reason.
    b->channel->send(Bye{Bye::hostQuit, ""});
    settle();
    ASSERT_FALSE(model->connection()->session());
    // The card says what is known at once: the machine is there, its host is not; no reading of the host
    // while its session was still on stays.
    EXPECT_EQ(line(0), HostReach::hostNotRunning);
    EXPECT_FALSE(model->probes()->macStatus().contains(id));
    // The home screen asks at once as it shows; the host is asked only once it had time to end too.
    const auto dials = router->dialled.size();
    model->probes()->keepHostStatusFresh(true);
    settle();
    EXPECT_EQ(router->dialled.size(), dials);
    wait(StatusProbes::afterSessionSeconds);
    EXPECT_GT(router->dialled.size(), dials);
    model->probes()->keepHostStatusFresh(false);
}

TEST_F(ClientModelProbes, ASessionToAHostNotAskedYetAsksItOnceSoItsMenusKnowItCannotLock) {
    // As a session started from the command line, before any home screen asked.
    auto b = hostAt("10.0.0.2", keys[1]);
    b->reply.lock = false;
    sessionConnector = router;
    sessionDatagrams = std::make_shared<quorvane::testing::FakeDatagrams>();
    begin();
    model->savedHosts()->setPaired({SavedHost("B", keys[1].publicKeyBytes(), {"10.0.0.2"})});
    const auto id = model->savedHosts()->paired()[0].id();
    model->connection()->connect("B");
    wait(0.5);
    ASSERT_TRUE(b->channel);
    // Taken once the session's channel is up but before the host's acknowledgement, so a higher
    // count afterwards comes from the probe that the connected session sets off.
    const auto dials = router->dialled.size();
    b->channel->send(studioAck(Capabilities::hostActions));
    settle();
    ASSERT_TRUE(model->connection()->connected());
    EXPECT_GT(router->dialled.size(), dials);
    wait(1);
    EXPECT_TRUE(model->probes()->hostsRefusingLock().contains(id));
    // Once is enough: the next session does not ask again.
    const auto after = router->dialled.size();
    // Reports a second connected session directly, without building one; the dial count must stay
    // as it was.
    model->probes()->sessionConnected(id);
    EXPECT_EQ(router->dialled.size(), after);
}

TEST_F(ClientModelProbes, ANearbyRecordGivesAHostWithoutAddressesARoute) {
    hostAt("10.0.0.1", keys[0]);
    begin();
    model->savedHosts()->setPaired({SavedHost("A", keys[0].publicKeyBytes(), {})});
    model->probes()->refreshHostStatus();
    settle();
    EXPECT_EQ(line(0), "no address known");
    EXPECT_TRUE(router->dialled.empty());
    // The record is filed under the saved host's id, which is how a service found nearby becomes a
    // route for a host saved without addresses.
    model->pairing()->nearbyChanged(
        {{model->savedHosts()->paired()[0].id(),
          FoundHost(HostEndpoint::service("A", "_quorvane._tcp", "local."), "A", false, {}, {})}});
    model->probes()->refreshHostStatus();
    settle();
    // The first refresh dialled nobody, so this single dial belongs to the second.
    EXPECT_EQ(router->dialled.size(), 1u);
    EXPECT_TRUE(line(0).starts_with("reachable")) << line(0);
}

TEST_F(ClientModelProbes, TheStatusTestLogsEveryLineAndQuits) {
    hostAt("10.0.0.2", keys[1])->peer = HostEnd::Peer::silent;
    begin({"--status-test"});
    // Empty until quit is called, so the later comparison with 0 also fails if the model never
    // quits.
    std::optional<int> status;
    model->quit = [&](int s) { status = s; };
    model->savedHosts()->setPaired({SavedHost("B", keys[1].publicKeyBytes(), {"10.0.0.2"}), host("D", 9)});
    // At 1.5 s the silent host still holds the check open; the further 6 s bring the total to 7.5
    // s, by when the summary is logged and quit called.
    wait(1.5);
    EXPECT_TRUE(model->probes()->checkingHosts());
    wait(6);
    EXPECT_EQ(status, 0);
    auto ids = std::vector<std::string>{model->savedHosts()->paired()[0].id(),
                                        model->savedHosts()->paired()[1].id()};
    // A map sorts by id, and the summary is expected in that order rather than in the order the
    // hosts were saved.
    std::map<std::string, std::string> lines_{{ids[0], "no answer"}, {ids[1], "no address known"}};
    // This prefix is 8 characters long, so the size test below leaves out the separator before the
    // first host and puts "; " before the second.
    std::string expected = "status: ";
    for (const auto& [id, text] : lines_)
        expected += (expected.size() > 8 ? "; " : "") + id + " " + text;
    EXPECT_TRUE(logged(expected)) << expected;
    EXPECT_TRUE(logged("status: " + ids[0] + " says nothing of how it is doing"));
}

TEST_F(ClientModelProbes, TheStagedHostsStandInForTheSavedOnesAndNobodyIsDialled) {
    // A stored list is not read in the staged mode, even when it is in the store the model uses.
    SavedHostList stored;
    stored.hosts = {host("Kept", 5, {"10.0.0.5"})};
    ASSERT_TRUE(stored.save(*store));
    begin({"--pretend-macs", "--pretend-mac-count", "3", "--status-test"});
    std::optional<int> status;
    model->quit = [&](int s) { status = s; };
    // An absent staged list would compare as an empty one, so the size check that follows is what
    // proves there are three hosts.
    EXPECT_EQ(model->savedHosts()->paired(), model->standIns().hosts.value_or(std::vector<SavedHost>{}));
    ASSERT_EQ(model->savedHosts()->paired().size(), 3u);
    wait(7.5);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(router->dialled.empty());
    EXPECT_FALSE(model->probes()->hostStatus().empty());
    // No probe ran, so no probe logged its own line; the summary names every staged host.
    const auto summary = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.starts_with("status: "); });
    ASSERT_NE(summary, lines.end());
    for (const auto& [id, line] : model->probes()->hostStatus())
        EXPECT_NE(summary->find(id + " " + line), std::string::npos);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("status: "); }),
              1);
}

} // namespace
