// The model against a real host server on 127.0.0.1: pairing by code, then a connect that reaches the
// server's admission; and pairing by number over the control port.
#include "ClientTests/Model/ModelFixture.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "Support/Inbox.hpp"
#include "Support/LoopbackHost.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <future>
#include <iostream>

namespace quorvane::client {
namespace {

class ClientModelNetwork : public ::testing::Test {
protected:
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::SerialQueue> hostQueue = platform::SerialQueue::make("quorvane.host");
    std::shared_ptr<platform::SerialQueue> background = platform::SerialQueue::make("test.background");
    std::shared_ptr<platform::SerialQueue> hostMain = platform::SerialQueue::make("test.host-main");
    quorvane::testing::LoopbackHost loopback{folder.path(), hostQueue, background, hostMain};
    std::shared_ptr<host::HostServer>& server = loopback.server;
    std::uint16_t& port = loopback.port;

    // The viewer's main queue runs when the test pumps it, on real time.
    std::shared_ptr<platform::ManualQueue> main =
        platform::ManualQueue::make("main", platform::SystemClock::shared());
    std::shared_ptr<platform::SerialQueue> work = platform::SerialQueue::make("quorvane.pairing");
    std::vector<std::string> lines;
    std::mutex linesLock;
    // What the host reads as its addresses on its networks when it makes a code.
    std::vector<std::string> networkAddresses;

    void SetUp() override {
        loopback.environment.localAddresses = [this] { return networkAddresses; };
        ASSERT_TRUE(loopback.start());
    }
    void TearDown() override { loopback.stop(); }

    PairingCode code() {
        auto future = loopback.askCode();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get().value_or(PairingCode{});
    }

    std::shared_ptr<ClientModel> model(bool fixedAddress = true) {
        ClientModel::Environment env;
        if (fixedAddress) env.switches.address = "127.0.0.1";
        env.switches.ephemeralKey = true;
        env.main = main;
        env.standard = std::make_shared<platform::Defaults>(folder / "client.json");
        env.store = env.standard;
        env.vault = std::make_shared<platform::KeyVault>(folder / "client-vault");
        env.clientName = "Laptop";
        env.work = work;
        env.connector = std::make_shared<NetworkConnector>();
        env.log = [this](std::string_view line) {
            std::lock_guard lock(linesLock);
            lines.emplace_back(line);
        };
        env.makeSession = [this](const std::string& host) {
            ClientSession::Setup base;
            base.hostName = host;
            base.connector = std::make_shared<NetworkConnector>();
            base.datagrams = std::make_shared<NetworkDatagramConnector>();
            base.links = LinkJudge::system();
            base.callbackQueue = main;
            const auto sessionQueue = platform::SerialQueue::make("quorvane.client");
            base.sessionQueue = sessionQueue;
            base.kind = std::string("mac");
            base.log = [this](std::string_view line) {
                std::lock_guard lock(linesLock);
                lines.emplace_back(line);
            };
            return ViewerSession::make(std::move(base), MediaSwitches{}, sessionQueue);
        };
        return ClientModel::make(std::move(env));
    }

    bool pumpUntil(const std::function<bool()>& condition) {
        return quorvane::testing::eventually([&] {
            main->drain();
            return condition();
        });
    }
};

// A code that carries no address (no Tailscale) waits for its host to be found on the network, then pairs
// over what the search found.
TEST_F(ClientModelNetwork, ACodeWithoutAnAddressPairsOnceItsHostIsFound) {
    auto viewer = model(false);
    auto pairing = code();
    pairing.addresses.clear();
    std::optional<bool> paired;
    viewer->pairing()->pair(pairing.encoded(), [&](bool ok) { paired = ok; });
    main->drain();
    EXPECT_TRUE(viewer->pairing()->pairing()) << "waiting for the host to be found";
    EXPECT_FALSE(paired.has_value());
    EXPECT_EQ(viewer->notices()->message(), std::nullopt);

    std::map<std::string, FoundHost> found;
    found.insert_or_assign(KeyID::of(pairing.hostKey),
                           FoundHost(HostEndpoint::hostPort("127.0.0.1", port), "Studio", true, {}, {}));
    viewer->pairing()->nearbyChanged(found);
    ASSERT_TRUE(pumpUntil([&] { return paired.has_value(); }));
    EXPECT_TRUE(*paired) << viewer->notices()->message().value_or("");
    ASSERT_EQ(viewer->savedHosts()->paired().size(), 1u);
    EXPECT_EQ(viewer->savedHosts()->paired()[0].key, pairing.hostKey);
    // Reached only on loopback, which is never kept: the log says no address was, not an empty list.
    EXPECT_TRUE(viewer->savedHosts()->paired()[0].addresses.empty());
    std::lock_guard lock(linesLock);
    const auto kept = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.starts_with("paired with Studio"); });
    ASSERT_NE(kept, lines.end());
    EXPECT_TRUE(kept->ends_with("; no address kept, it is looked for nearby")) << *kept;
}

// The host on this very computer, with no network and no search of it here: its code carries no address and
// nothing will ever be found nearby, so this computer is asked at once, with no --address given.
TEST_F(ClientModelNetwork, ACodeWithoutAnAddressAndNoSearchPairsWithTheHostOnThisComputer) {
    auto viewer = model(false);
    viewer->pairing()->nearbySearchRuns = [] { return false; };
    auto pairing = code();
    pairing.addresses.clear();
    std::optional<bool> paired;
    viewer->pairing()->pair(pairing.encoded(), [&](bool ok) { paired = ok; });
    ASSERT_TRUE(pumpUntil([&] { return paired.has_value(); }));
    EXPECT_TRUE(*paired) << viewer->notices()->message().value_or("");
    ASSERT_EQ(viewer->savedHosts()->paired().size(), 1u);
    EXPECT_EQ(viewer->savedHosts()->paired()[0].key, pairing.hostKey);
}

// Where no discovery daemon answers (nothing is ever found nearby) and there is no Tailscale, the code
// carries the host's network addresses in its six places, without loopback, link-local or repeats, in the
// code's own text format; the viewer dials them at once and pairs, instead of waiting for a search that finds
// nothing.
TEST_F(ClientModelNetwork, WithoutADiscoveryDaemonACodePairsOverTheNetworkAddressesItCarries) {
    networkAddresses = {"127.0.0.1",    "169.254.9.9", "fe80::1",  "192.168.1.20", "10.0.0.7", "2001:db8::5",
                        "192.168.1.20", "172.16.0.9",  "10.1.1.1", "10.2.2.2",     "10.3.3.3"};
    auto pairing = code();
    const std::vector<std::string> carried{"192.168.1.20", "10.0.0.7", "2001:db8::5",
                                           "172.16.0.9",   "10.1.1.1", "10.2.2.2"};
    EXPECT_EQ(pairing.addresses, carried);
    const auto read = PairingCode::read(pairing.encoded());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->addresses, carried);

    // In this test's network only loopback reaches the host: it stands for the host's address on the
    // network, behind one that does not answer.
    pairing.addresses = {"192.0.2.1", "127.0.0.1"};
    auto viewer = model(false);
    std::optional<bool> paired;
    viewer->pairing()->pair(pairing.encoded(), [&](bool ok) { paired = ok; });
    ASSERT_TRUE(pumpUntil([&] { return paired.has_value(); }));
    EXPECT_TRUE(*paired) << viewer->notices()->message().value_or("");
    ASSERT_EQ(viewer->savedHosts()->paired().size(), 1u);
    EXPECT_EQ(viewer->savedHosts()->paired()[0].key, pairing.hostKey);
    std::lock_guard lock(linesLock);
    EXPECT_EQ(
        std::find_if(lines.begin(), lines.end(),
                     [](const std::string& l) { return l.find("not in sight yet") != std::string::npos; }),
        lines.end());
}

TEST_F(ClientModelNetwork, PairsByCodeThenConnectsAndReportsTheHostsAnswer) {
    auto viewer = model();
    auto pairing = code();
    ASSERT_FALSE(pairing.hostKey.empty());

    std::optional<bool> paired;
    viewer->pairing()->pair(pairing.encoded(), [&](bool ok) { paired = ok; });
    EXPECT_TRUE(viewer->pairing()->pairing());
    ASSERT_TRUE(pumpUntil([&] { return paired.has_value(); }));
    ASSERT_TRUE(*paired) << viewer->notices()->message().value_or("");
    ASSERT_EQ(viewer->savedHosts()->paired().size(), 1u);
    EXPECT_EQ(viewer->savedHosts()->paired()[0].name, "Studio");
    EXPECT_EQ(viewer->savedHosts()->paired()[0].key, pairing.hostKey);
    EXPECT_EQ(viewer->notices()->notice(), "Paired with Studio");

    // The code is used: another device is refused with its sentence.
    auto other = model();
    std::optional<bool> again;
    other->pairing()->pair(pairing.encoded(), [&](bool ok) { again = ok; });
    ASSERT_TRUE(pumpUntil([&] { return again.has_value(); }));
    EXPECT_FALSE(*again);
    EXPECT_EQ(other->notices()->message(),
              "Studio refused that code: it has been used already or has expired. Make a new "
              "one on Studio.");

    viewer->connection()->connect("Studio");
    ASSERT_NE(viewer->connection()->session(), nullptr);
    // The session reaches the host, says hello and ends with the host's own answer; a session that never
    // connected is not tried again.
    ASSERT_TRUE(pumpUntil([&] {
        return viewer->connection()->session() == nullptr ||
               (viewer->connection()->phase() &&
                viewer->connection()->phase()->kind == ClientSession::Phase::Case::connected);
    }));
    if (viewer->connection()->session()) {
        // A host able to stream: the session is live; the user's end leaves no message.
        viewer->connection()->disconnect();
        ASSERT_TRUE(pumpUntil([&] { return viewer->connection()->session() == nullptr; }));
        EXPECT_EQ(viewer->notices()->message(), std::nullopt);
    } else {
        std::cout << "host answered: " << viewer->notices()->message().value_or("") << "\n";
        ASSERT_TRUE(viewer->notices()->message().has_value());
        EXPECT_FALSE(viewer->notices()->message()->empty());
        EXPECT_EQ(viewer->connection()->reconnecting(), std::nullopt);
    }
    std::lock_guard lock(linesLock);
    EXPECT_NE(
        std::find_if(lines.begin(), lines.end(),
                     [](const std::string& l) { return l.starts_with("connecting to Studio (key ID "); }),
        lines.end());
}

TEST_F(ClientModelNetwork, PairsByNumberWhenBothScreensAgree) {
    auto viewer = model();
    // Pairing by number is open while the host's pairing panel is: a code is on offer.
    auto pairing = code();
    ASSERT_FALSE(pairing.hostKey.empty());
    viewer->pairing()->nearbyChanged(
        {{KeyID::of(pairing.hostKey),
          FoundHost(HostEndpoint::hostPort("127.0.0.1", port), "Studio", true, {}, {})}});
    ASSERT_EQ(viewer->pairing()->nearbyMacs().size(), 1u);
    viewer->pairing()->pairNearby(viewer->pairing()->nearbyMacs()[0]);
    ASSERT_TRUE(viewer->pairing()->nearbyAttempt());
    ASSERT_TRUE(pumpUntil([&] {
        return viewer->pairing()->nearbyAttempt() && viewer->pairing()->nearbyAttempt()->number;
    })) << viewer->notices()->message().value_or("");

    std::optional<host::PairRequest> request;
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        hostQueue->sync([&] { request = server->status().pairRequest; });
        return request.has_value();
    }));
    EXPECT_EQ(request->number, viewer->pairing()->nearbyAttempt()->number);
    EXPECT_EQ(request->name, "Laptop");
    viewer->pairing()->confirmNearby();
    server->answerPairRequest(request->id, true);

    ASSERT_TRUE(pumpUntil([&] { return !viewer->pairing()->nearbyAttempt(); }));
    EXPECT_EQ(viewer->notices()->message(), std::nullopt);
    ASSERT_EQ(viewer->savedHosts()->paired().size(), 1u);
    EXPECT_EQ(viewer->savedHosts()->paired()[0].name, "Studio");
    EXPECT_EQ(viewer->savedHosts()->paired()[0].key, pairing.hostKey);
    EXPECT_EQ(viewer->notices()->notice(), "Paired with Studio");
    // The host now leaves the hosts offered for pairing.
    EXPECT_TRUE(viewer->pairing()->nearbyMacs().empty());

    // The host kept the device.
    int pairedEvents = 0;
    hostQueue->sync([&] { pairedEvents = server->status().pairedEvents; });
    EXPECT_EQ(pairedEvents, 1);
}

} // namespace
} // namespace quorvane::client
