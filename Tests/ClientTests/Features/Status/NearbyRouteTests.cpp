// Pairing by a code without addresses, and connecting, reach the host where the nearby search sees it.

#include "ClientTests/Model/ProbeFixture.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

// Named: the test files are compiled in batches, where file-local names would meet.
namespace nearbyroute {

// The pairing code, the sighting and the saved entry all carry hostKey, the key of the host placed
// at 192.168.1.20. Pairing and sessions share one router, so a dial from either shows up in
// router->dialled.
struct NearbyRoute : ProbeFixture {
    DeviceKey hostKey;
    std::shared_ptr<ClientModel> model;
    std::shared_ptr<quorvane::testing::HostEnd> host;
    std::shared_ptr<quorvane::testing::FakeDatagrams> datagrams =
        std::make_shared<quorvane::testing::FakeDatagrams>();

    void SetUp() override {
        ProbeFixture::SetUp();
        host = hostAt("192.168.1.20", hostKey);
        auto env = environment();
        env.work = work;
        env.connector = router;
        // Sessions run on the fixture's own queues with a manual clock, and their log lines join
        // the model's in lines, where the tests look for them.
        env.makeSession = [this](const std::string& name) {
            ClientSession::Setup setup;
            setup.hostName = name;
            setup.connector = router;
            setup.datagrams = datagrams;
            setup.callbackQueue = main;
            setup.sessionQueue = sessionQueue;
            setup.clock = SessionClock::manual(sessionQueue);
            setup.log = [this](std::string_view line) { lines.emplace_back(line); };
            return ViewerSession::make(setup, MediaSwitches{}, sessionQueue);
        };
        model = ClientModel::make(std::move(env));
        settle();
    }
    // The last argument is the address list, left empty: the code gives key, port and name but
    // nowhere to dial.
    std::string code() const {
        return PairingCode(hostKey.publicKeyBytes(), Bytes(16, 9), 47800, "Studio", {}).encoded();
    }
    // The sighting is filed under the ID of the same key the code holds, and it supplies the
    // address that the code and the saved host lack.
    void seeHost() {
        model->pairing()->nearbyChanged(
            {{KeyID::of(hostKey.publicKeyBytes()),
              FoundHost(HostEndpoint::hostPort("192.168.1.20", 47800), "Studio", false, {}, {})}});
        settle();
    }
};

} // namespace nearbyroute

using namespace nearbyroute;

TEST_F(NearbyRoute, ACodeWithoutAddressesWaitsForTheHostToBeSeenNearby) {
    host->reply.status = HandshakeStatus::paired;
    std::optional<bool> paired;
    model->pairing()->pair(code(), [&](bool ok) { paired = ok; });
    settle();
    EXPECT_TRUE(model->pairing()->pairing());
    EXPECT_TRUE(router->dialled.empty());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("pairing: Studio is not in sight yet; waiting up to ");
    }));
    // Two seconds pass with the attempt still open, so the dial that follows comes from the
    // sighting and not from the code.
    wait(2);
    seeHost();
    EXPECT_EQ(router->dialled, std::vector<std::string>{"192.168.1.20"});
    wait(1);
    EXPECT_EQ(paired, true);
    ASSERT_EQ(model->savedHosts()->paired().size(), 1u);
    EXPECT_EQ(model->savedHosts()->paired()[0].name, "Studio");
}

TEST_F(NearbyRoute, AHostNeverSeenIsNotFoundAfterTheWait) {
    std::optional<bool> paired;
    model->pairing()->pair(code(), [&](bool ok) { paired = ok; });
    wait(Pairing::discoveryWait - 0.5);
    // This checks that the optional is still empty, meaning no outcome yet; a reported failure
    // would hold false, as expected half a second past the limit.
    EXPECT_FALSE(paired);
    wait(1);
    EXPECT_EQ(paired, false);
    EXPECT_FALSE(model->pairing()->pairing());
    EXPECT_EQ(model->notices()->message(),
              "Studio cannot be found. Put this device on the same network as it, and try again.")
        << "no Tailscale is installed in the test's environment";
    EXPECT_TRUE(router->dialled.empty());
}

TEST_F(NearbyRoute, AConnectDialsTheRouteTheSearchFound) {
    model->savedHosts()->setPaired({SavedHost("Studio", hostKey.publicKeyBytes(), {})});
    seeHost();
    // Dials made while the host came into sight are dropped, so that whatever is found below was
    // dialled by connect().
    router->dialled.clear();
    model->connection()->connect("Studio");
    wait(0.5);
    EXPECT_NE(std::find(router->dialled.begin(), router->dialled.end(), "192.168.1.20"),
              router->dialled.end());
    // The saved host has no address of its own, so this line would be logged if connect() ignored
    // the sighting.
    EXPECT_FALSE(logged("connecting to Studio (key ID " + KeyID::of(hostKey.publicKeyBytes()) +
                        ") by nothing: no address known, viewport 1280x800 px @2.0x, scale setting 100%"));
}
