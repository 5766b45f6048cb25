/*
 * Runs a real HostServer on loopback sockets and checks what a device gets back: pairing by code
 * and by number, status probes, a connect as far as admission, and answers while the handshake
 * table is full. The fixture starts the server on its own queue and waits until its port is known;
 * dial() then runs a Dialer on a separate device queue and blocks the test thread until an outcome
 * comes. Server state is read by a sync onto the host queue, while statuses and messages cross
 * threads through Inbox objects. A device key has to be paired before status or connect is
 * answered with "ok".
 */
#include "Host/Server/HostServer.hpp"
#include "Support/ServerStandIns.hpp"

#include "Platform/Discovery/Discovery.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Pairing/NearbyPairing.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"
#include "SlotHoggers.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvane::host {
namespace {

using quorvane::testing::Inbox;

// The system's connections, each made from a given loopback address: a device the host has never seen.
class ConnectorFrom final : public ChannelConnector {
public:
    explicit ConnectorFrom(std::string address) : address_(std::move(address)) {}
    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes& wishes) const override {
        auto made = NetworkConnector().transport(endpoint, wishes);
        // Only a socket transport has a descriptor to bind, so a transport of another kind is
        // returned as it was made.
        if (auto socket = std::dynamic_pointer_cast<SocketTransport>(made))
            socket->setPrepare([address = address_](int fd, Sock::Address&) {
                // The port stays zero from the braces, so the system picks a free source port and
                // only the address is fixed.
                sockaddr_in from{};
                from.sin_family = AF_INET;
                ::inet_pton(AF_INET, address.c_str(), &from.sin_addr);
                // The hook reports zero on success and errno when the bind fails. It holds its own
                // copy of the address, so it does not need this connector to be alive when it
                // runs.
                return ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 ? 0 : errno;
            });
        return made;
    }

private:
    std::string address_;
};

// A real server listening on 127.0.0.1 only (Tailscale-only with the loopback test listeners), and a device
// that reaches it through the module's own dialer and control channel.
class HostServerNetwork : public ::testing::Test {
protected:
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::SerialQueue> hostQueue = platform::SerialQueue::make("quorvane.host");
    std::shared_ptr<platform::SerialQueue> background = platform::SerialQueue::make("test.background");
    std::shared_ptr<platform::SerialQueue> mainQueue = platform::SerialQueue::make("test.main");
    std::shared_ptr<platform::SerialQueue> deviceQueue = platform::SerialQueue::make("test.device");
    std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::Defaults>(folder / "host.json");
    std::shared_ptr<HostServer> server;
    Inbox<HostStatus> statuses;
    DeviceKey deviceKey;
    std::uint16_t port = 0;
    Bytes hostKey;
    // Time of the last remote input in microseconds, on the host queue's clock; a negative value
    // means there has been none. It is atomic because the test thread sets it while the server may
    // be reading it through lastRemoteInput.
    std::atomic<std::int64_t> lastInputMicros{-1};

    void SetUp() override {
        auto preferences =
            std::make_shared<HostPreferences>(defaults, HostPreferences::Switches{.tailscaleOnly = true});
        auto permissions = std::make_shared<DevicePermissionStore>(defaults, preferences, nullptr);
        HostServer::Environment env;
        env.lock = std::make_shared<UnknownLock>();
        env.sessions = std::make_shared<NoSessions>();
        env.queue = hostQueue;
        env.background = background;
        env.main = mainQueue;
        env.preferences = preferences;
        env.permissions = permissions;
        // The permission store has to be made before this list, which takes its hooks.
        env.devices = std::make_shared<PairedDevices>(defaults, "host", permissions->hooks());
        env.vault = std::make_shared<platform::KeyVault>(folder / "vault");
        env.tailscale = std::make_shared<NoTailscale>();
        env.announcer = platform::discovery::Registry::make();
        env.replayGuard = std::make_shared<HandshakeReplayGuard>(folder / "replay");
        env.hostName = [] { return std::string("Studio"); };
        // Port zero lets the system choose a free one, so runs side by side do not fight over a
        // number. The chosen port is read back once the server listens.
        env.listenPort = 0;
        env.lastRemoteInput = [this]() -> std::optional<std::uint64_t> {
            const auto mark = lastInputMicros.load();
            if (mark < 0) return std::nullopt;
            return static_cast<std::uint64_t>(mark);
        };
        env.watchPaths = false;
        server = HostServer::make(std::move(env));
        server->setOnStatus([this](const HostStatus& s) { statuses.put(s); });
        server->setLoopbackTest(true);
        server->start();
        // Listening starts asynchronously, so the port is polled. Each look runs on the host
        // queue, and port is written only when there is a value.
        ASSERT_TRUE(quorvane::testing::eventually([&] {
            std::optional<std::uint16_t> p;
            hostQueue->sync([&] { p = server->loopbackPort(); });
            if (p) port = *p;
            return p.has_value();
        }));
        hostQueue->sync([&] { hostKey = *server->publicKey(); });
    }
    void TearDown() override {
        // The fixture lets go of the server on the host queue, so if this is the last reference
        // its destructor runs there. The empty sync after it waits for work already queued on the
        // device queue before the members that work may use are destroyed.
        hostQueue->sync([this] { server.reset(); });
        deviceQueue->sync([] {});
    }

    // Dials the server with one request, from 127.0.0.1 or another loopback address; the channel that
    // answered, or none.
    std::shared_ptr<ControlChannel> dial(HandshakeRequest request, double timeout = 10,
                                         const std::optional<std::string>& from = std::nullopt) {
        // Shared with the callback, because dial() may give up first; a late outcome then still
        // has a promise to write to.
        auto result = std::make_shared<std::promise<std::shared_ptr<ControlChannel>>>();
        std::vector<Dialer::Route> routes;
        routes.emplace_back(HostEndpoint::hostPort("127.0.0.1", port), "127.0.0.1", true, 0);
        std::shared_ptr<ChannelConnector> connector = std::make_shared<NetworkConnector>();
        if (from) connector = std::make_shared<ConnectorFrom>(*from);
        auto dialer =
            Dialer::make(std::move(routes), std::move(connector), LinkJudge::system(), deviceKey, hostKey,
                         std::move(request), deviceQueue, true, [result](Dialer::Outcome outcome) {
                             // A refusal that carries a reply counts as answered too: the tests
                             // read "not-paired" and "pairing-refused" from the channel returned
                             // here. Other outcomes become null.
                             auto* answered = std::get_if<Dialer::Answered>(&outcome);
                             result->set_value(answered ? answered->channel : nullptr);
                         });
        deviceQueue->async([dialer, timeout] { dialer->start(timeout); });
        auto future = result->get_future();
        // The dialer gets timeout seconds and its callback ten more, so a dial with the default
        // timeout gives up after 20 seconds instead of hanging the run.
        if (future.wait_for(std::chrono::duration<double>(timeout + 10)) != std::future_status::ready)
            return nullptr;
        return future.get();
    }

    PairingCode code() {
        // The callback writes through a reference to this local promise. That holds because get()
        // below does not return before the value has been set.
        std::promise<std::optional<PairingCode>> made;
        server->makePairingCode(
            [&](std::optional<PairingCode> c, std::optional<WallTime>) { made.set_value(c); });
        auto future = made.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto c = future.get();
        EXPECT_TRUE(c);
        return *c;
    }
};

// Three dials with the same device key. Only the first carries a secret; the status probe and the
// connect are recognised by the key that the first one stored.
TEST_F(HostServerNetwork, PairWithACodeThenAskStatusThenConnectUpToAdmission) {
    const auto pairing = code();
    EXPECT_EQ(pairing.port, port);
    EXPECT_EQ(pairing.hostKey, hostKey);

    auto paired = dial(HandshakeRequest{HandshakeIntent::pair, "Laptop", pairing.secret, std::string("mac")});
    ASSERT_TRUE(paired);
    ASSERT_TRUE(paired->reply());
    EXPECT_EQ(paired->reply()->status.text(), "paired");
    // The status arrives on another thread and may come after the reply, so the test waits for a
    // matching one instead of looking at the latest.
    EXPECT_TRUE(statuses.waitForAny(
        [](const HostStatus& s) { return s.pairedEvents == 1 && s.lastPaired == "Laptop"; }));

    auto probe = dial(HandshakeRequest{HandshakeIntent::status, "Laptop", {}, {}});
    ASSERT_TRUE(probe && probe->reply());
    EXPECT_EQ(probe->reply()->status.text(), "ok");
    EXPECT_EQ(probe->reply()->hostName, "Studio");
    EXPECT_EQ(probe->reply()->locked, false);
    EXPECT_TRUE(probe->reply()->mac);

    auto session = dial(HandshakeRequest{HandshakeIntent::connect, "Laptop", {}, {}});
    ASSERT_TRUE(session && session->isSecured());
    Inbox<ControlMessage> heard;
    Inbox<std::string> closed;
    // Both handlers are set before the hello is sent, so neither the refusal nor the close that
    // follows it can be missed.
    deviceQueue->sync([&] {
        session->setOnMessage([&](const ControlMessage& m) { heard.put(m); });
        session->setOnClose([&](const ChannelEnd& end) { closed.put(end.text); });
    });
    Hello hello;
    hello.version = 2;
    hello.clientName = "Laptop";
    hello.capabilities = Capabilities::h264;
    session->send(ControlMessage(hello));
    // Admission is reached; with no session able to start, the refusal says the host cannot encode.
    ASSERT_TRUE(heard.waitCount(1));
    const auto messages = heard.items();
    const auto* reject = messages[0].as<Reject>();
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->reason, "codec");
    EXPECT_TRUE(closed.waitCount(1));
}

TEST_F(HostServerNetwork, AStrangerIsNotPairedAndAWrongCodeIsRefused) {
    auto probe = dial(HandshakeRequest{HandshakeIntent::status, "Stranger", {}, {}});
    ASSERT_TRUE(probe && probe->reply());
    EXPECT_EQ(probe->reply()->status.text(), "not-paired");
    EXPECT_EQ(probe->reply()->hostName, "");
    // A code has to be on offer here, or the refusal below could come from there being none and
    // would say nothing about the wrong secret.
    code();
    auto wrong = dial(HandshakeRequest{HandshakeIntent::pair, "Stranger", Bytes(16, 7), {}});
    ASSERT_TRUE(wrong && wrong->reply());
    EXPECT_EQ(wrong->reply()->status.text(), "pairing-refused");
}

// The device and the host each show a number, and the person at the host allows the request if
// they match. The test checks that both hold the same one, then allows the request by its id.
TEST_F(HostServerNetwork, PairingByNumberIsHandedOverFromTheControlPort) {
    code();
    quorvane::testing::NumberCaller caller(deviceKey, port, deviceQueue);
    ASSERT_TRUE(caller.numbers.waitCount(1));
    ASSERT_TRUE(statuses.waitForAny([](const HostStatus& s) { return s.pairRequest.has_value(); }));
    std::optional<PairRequest> request;
    hostQueue->sync([&] { request = server->status().pairRequest; });
    ASSERT_TRUE(request);
    EXPECT_EQ(request->number, caller.numbers.items()[0]);
    EXPECT_EQ(request->name, "Tablet");
    server->answerPairRequest(request->id, true);
    ASSERT_TRUE(caller.results.waitCount(1));
    // A result of 1 means allowed; the next test gets 0 for an allow that was not taken.
    EXPECT_EQ(caller.results.items()[0], 1);
    EXPECT_TRUE(
        statuses.waitForAny([](const HostStatus& s) { return s.pairedEvents == 1 && !s.pairRequest; }));
    deviceQueue->sync([&] { caller.link->close("test over"); });
}

// An allow that might come from a connected device's own input, and not from someone at the host,
// must not pair anybody. The device is told 0 and no pairing is counted.
TEST_F(HostServerNetwork, AnAllowStraightAfterAConnectedDevicesInputIsNotTaken) {
    code();
    quorvane::testing::NumberCaller caller(deviceKey, port, deviceQueue);
    ASSERT_TRUE(caller.numbers.waitCount(1));
    ASSERT_TRUE(statuses.waitForAny([](const HostStatus& s) { return s.pairRequest.has_value(); }));
    std::optional<PairRequest> request;
    hostQueue->sync([&] { request = server->status().pairRequest; });
    // Taken from the host queue's clock, the one this test treats as the server's time for input.
    // The allow on the next line therefore comes only an instant after the input.
    lastInputMicros = std::chrono::duration_cast<std::chrono::microseconds>(hostQueue->now()).count();
    server->answerPairRequest(request->id, true);
    ASSERT_TRUE(caller.results.waitCount(1));
    EXPECT_EQ(caller.results.items()[0], 0);
    hostQueue->sync([&] { EXPECT_EQ(server->status().pairedEvents, 0); });
    deviceQueue->sync([&] { caller.link->close("test over"); });
}

// Two hundred addresses hold the unauthenticated slots and dial again whenever the host closes one; a paired
// device dialling all the while still gets every handshake answered, each from an address the host has not
// seen before (a device whose address is known to the host makes room last; a newcomer's first message,
// there before the host, busy with the flood, reads it, is not what the slot rules judge). How fast it gets
// through is a figure for a benchmark, not for a test that shares a loaded machine: here it is printed and
// recorded only.
TEST_F(HostServerNetwork, APairedDeviceGetsThroughWhileTwoHundredAddressesHogTheSlots) {
    const auto pairing = code();
    auto paired = dial(HandshakeRequest{HandshakeIntent::pair, "Laptop", pairing.secret, std::string("mac")});
    ASSERT_TRUE(paired && paired->reply());
    ASSERT_EQ(paired->reply()->status.text(), "paired");

    testing::SlotHoggers hoggers({port, 200, 4, 6});
    hoggers.start();
    const auto openNow = [&] {
        std::size_t open = 0;
        hostQueue->sync([&] { open = server->openHandshakes(); });
        return open;
    };
    ASSERT_TRUE(quorvane::testing::eventually([&] { return openNow() >= HostServer::mostHandshakes; }))
        << "the attack never filled the table";
    // More than 1000 closings over 200 addresses is more than five for each on average, so
    // addresses must have come back after being closed.
    ASSERT_TRUE(quorvane::testing::eventually([&] { return hoggers.closedByHost() > 1000u; }))
        << "the attackers were not dialling again and again";

    constexpr int tries = 20;
    int answeredCount = 0;
    int inTwoSeconds = 0;
    double slowest = 0;
    for (int i = 0; i < tries; ++i) {
        const auto started = std::chrono::steady_clock::now();
        // Fresh for this try and this run: 127.0.1.1 on, beside the attackers' 127.0.0.2 to 127.0.0.251.
        static int fresh = 0;
        // The counter is static, so when the test is repeated in one process it goes on counting
        // and no address is used twice.
        ++fresh;
        const std::string from =
            "127.0." + std::to_string(1 + fresh / 250) + "." + std::to_string(1 + fresh % 250);
        auto channel = dial(HandshakeRequest{HandshakeIntent::connect, "Laptop", {}, {}}, 10, from);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // A channel alone is not enough: it must be secured and its reply must say "ok", so a
        // refusal counts as a failed try.
        const bool answered =
            channel && channel->isSecured() && channel->reply() && channel->reply()->status.text() == "ok";
        if (answered) ++answeredCount;
        if (answered && took <= 2.0) ++inTwoSeconds;
        slowest = std::max(slowest, took);
        // No hello is sent on this channel, so left open it would go on holding a handshake slot
        // into the next tries.
        if (channel) deviceQueue->sync([&] { channel->close("next try"); });
        // The tries are spread over seconds of the flood, as devices' dials come.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Counted before the hoggers stop, since their slots empty afterwards and the last check would
    // prove nothing.
    const std::size_t open = openNow();
    hoggers.stop();
    std::cout << "paired device under slot hogging: " << answeredCount << " of " << tries << " answered, "
              << inTwoSeconds << " within 2 s (slowest " << slowest << " s); attackers dialled "
              << hoggers.dials() << " times and the host closed " << hoggers.closedByHost() << std::endl;
    RecordProperty("handshakesWithinTwoSeconds", inTwoSeconds);
    EXPECT_EQ(answeredCount, tries);
    EXPECT_GE(open, HostServer::handshakePressure) << "the attack kept the table busy to the end";
}

} // namespace
} // namespace quorvane::host
