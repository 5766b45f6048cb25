/*
 * Checks how the client model probes its paired hosts and words the result, using in-memory hosts
 * in place of a network. A router hands each dial to the host registered for that address, and the
 * queues run only when a test drains them, on one shared clock. A test registers hosts, builds the
 * model, sets the paired list and then waits in simulated time. The cases cover mixed answers,
 * complete silence, a session that holds probes back, and the status test that logs and quits.
 */
#include "ModelFixture.hpp"

#include "QuorvaneKitTests/Session/ClientSessionFixture.hpp"

#include "QuorvaneKit/Pairing/HostReach.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;
using quorvane::testing::HostEnd;
using quorvane::testing::TempFolder;

namespace {

// Status dials reach one of several in-memory hosts by the address they dial.
class Router final : public ChannelConnector {
public:
    std::map<std::string, std::shared_ptr<HostEnd>> hosts;
    // Mutable because transport() is const in the interface. Dials without a host and port are
    // recorded as an empty string.
    mutable std::vector<std::string> dialled;
    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes& wishes) const override {
        const auto* at = std::get_if<HostEndpoint::HostPort>(&endpoint.value);
        const std::string address = at ? at->host : std::string();
        dialled.push_back(address);
        for (const auto& [prefix, host] : hosts)
            if (address.starts_with(prefix)) return host->transport(endpoint, wishes);
        // Unknown addresses go to the first host, so at least one must be registered before any
        // dial.
        return hosts.begin()->second->transport(endpoint, wishes);
    }
};

struct ClientModelProbes : ModelFixture {
    TempFolder guardFolder;
    std::shared_ptr<platform::ManualQueue> work = platform::ManualQueue::make("work", main->clock());
    std::shared_ptr<platform::ManualQueue> hostQ = platform::ManualQueue::make("host", main->clock());
    std::shared_ptr<Router> router = std::make_shared<Router>();
    std::vector<DeviceKey> keys{DeviceKey(), DeviceKey(), DeviceKey()};
    std::shared_ptr<ClientModel> model;

    // The router shares the returned host, so a test can change its reply or silence it between
    // rounds. A second call with the same address replaces the first host.
    std::shared_ptr<HostEnd> hostAt(const std::string& address, const DeviceKey& key) {
        auto host = std::make_shared<HostEnd>(
            key, std::make_shared<HandshakeReplayGuard>(guardFolder / ("replay-" + address)), hostQ);
        router->hosts[address] = host;
        return host;
    }
    void begin(std::vector<std::string> arguments = {}) {
        auto env = environment(std::move(arguments));
        env.work = work;
        env.connector = router;
        model = ClientModel::make(std::move(env));
    }
    // Runs what is ready without moving the clock. Work can hop between the queues in any
    // direction, so it repeats until all four are idle, for 50 passes at most.
    void settle() {
        for (int i = 0; i < 50; ++i)
            if (work->drain() + hostQ->drain() + main->drain() + sessionQueue->drain() == 0) break;
    }
    void wait(double seconds) {
        // Time moves in steps of at most half a second, with the queues emptied after each, so an
        // answer is handled before a much later timeout fires. A wait of 5.5 s takes eleven steps.
        for (double passed = 0; passed < seconds; passed += 0.5) {
            main->advance(std::chrono::duration_cast<platform::Duration>(
                std::chrono::duration<double>(std::min(0.5, seconds - passed))));
            settle();
        }
    }
    std::string line(std::size_t index) const {
        auto id = model->paired()[index].id();
        auto it = model->hostStatus().find(id);
        return it == model->hostStatus().end() ? std::string("none") : it->second;
    }
};

TEST_F(ClientModelProbes, OneAnswerMakesTheSilentOnesSoundAsleep) {
    auto a = hostAt("10.0.0.1", keys[0]);
    a->reply.terminal = true;
    a->reply.secondDisplay = true;
    hostAt("10.0.0.2", keys[1])->peer = HostEnd::Peer::silent;
    hostAt("10.0.0.3", keys[2])->peer = HostEnd::Peer::silent;
    begin();
    model->setPaired({SavedHost("A", keys[0].publicKeyBytes(), {"10.0.0.1"}),
                      SavedHost("B", keys[1].publicKeyBytes(), {"10.0.0.2"}),
                      SavedHost("C", keys[2].publicKeyBytes(), {"10.0.0.3"}), host("D", 9)});
    model->keepHostStatusFresh(true);
    settle();
    // The round is still open because B and C have not answered, though A's line is already set. D
    // has no address, so its line needs no dial.
    EXPECT_TRUE(model->checkingHosts());
    EXPECT_EQ(line(3), "no address known");
    EXPECT_TRUE(line(0).starts_with("reachable")) << line(0);
    EXPECT_TRUE(model->hostsWithTerminal().contains(model->paired()[0].id()));
    EXPECT_TRUE(model->hostsOfferingSecondDisplay().contains(model->paired()[0].id()));
    wait(5.5);
    EXPECT_FALSE(model->checkingHosts());
    // A's answer shows that the network works, so silence is put down to the host itself.
    EXPECT_EQ(line(1), "no answer: it may be off, asleep or shut");
    EXPECT_EQ(line(2), "no answer: it may be off, asleep or shut");

    // The next round, 15 s on, answers the same way: the way is logged once.
    a->reply.locked = true;
    // This brings the clock to 15.5 s, just past the second round. A still offers a second display
    // in its reply, but being locked takes it off the list.
    wait(10);
    EXPECT_FALSE(model->hostsOfferingSecondDisplay().contains(model->paired()[0].id()));
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.starts_with("status: A answers by 10.0.0.1"); }),
        1);
    model->keepHostStatusFresh(false);
}

TEST_F(ClientModelProbes, AllSilentReadsNoAnswerAndNoProbeRunsDuringASession) {
    hostAt("10.0.0.2", keys[1])->peer = HostEnd::Peer::silent;
    begin();
    model->setPaired({SavedHost("B", keys[1].publicKeyBytes(), {"10.0.0.2"})});
    model->refreshHostStatus();
    wait(5.5);
    // With no answer from any host the fault may be on this side, so the line stays plain and
    // advice is offered.
    EXPECT_EQ(line(0), "no answer");
    EXPECT_TRUE(model->reachAdvice());

    runSessions = false;
    model->connect("B");
    // Counted after the connect, so that only dials made by the check below would show. The old
    // line is cleared as well.
    auto dials = router->dialled.size();
    model->checkHostsNow();
    settle();
    EXPECT_EQ(router->dialled.size(), dials);
    EXPECT_EQ(line(0), "none");
}

TEST_F(ClientModelProbes, TheStatusTestLogsEveryLineAndQuits) {
    hostAt("10.0.0.2", keys[1])->peer = HostEnd::Peer::silent;
    begin({"--status-test"});
    std::optional<int> status;
    model->quit = [&](int s) { status = s; };
    model->setPaired({SavedHost("B", keys[1].publicKeyBytes(), {"10.0.0.2"}), host("D", 9)});
    wait(1.5);
    EXPECT_TRUE(model->checkingHosts());
    wait(6);
    EXPECT_EQ(status, 0);
    auto ids = std::vector<std::string>{model->paired()[0].id(), model->paired()[1].id()};
    // The log lists hosts in the order of their ids, not of the paired list, and the sorted map
    // gives the same order.
    std::map<std::string, std::string> lines_{{ids[0], "no answer"}, {ids[1], "no address known"}};
    std::string expected = "status: ";
    // Eight is the length of "status: ", so the separator is left out before the first host.
    for (const auto& [id, text] : lines_)
        expected += (expected.size() > 8 ? "; " : "") + id + " " + text;
    EXPECT_TRUE(logged(expected)) << expected;
    EXPECT_TRUE(logged("status: " + ids[0] + " says nothing of how it is doing"));
}

} // namespace
