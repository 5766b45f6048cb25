/*
 * Checks that connectors turn an endpoint and a set of wishes into stream or datagram transports,
 * and that listeners hand out the matching transports on the other side. The first tests need no
 * peer: they cover time limits, written addresses and requests that can only wait. The later ones
 * talk to real sockets over loopback. Two small owners start a transport on a serial queue, gather
 * what it reports in inboxes, and cancel it when they go out of scope.
 */
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Net/SocketListener.hpp"
#include "Support/Inbox.hpp"

#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <limits>

using namespace quorvane;
using quorvane::testing::Inbox;
namespace net = quorvane::platform::net;

namespace {

LinkInterface loopback() {
    return LinkInterface(*net::interfaceNamed("lo"));
}

// Owns one stream transport for the length of a scope. The queue and the inbox are initialised
// before the constructor body calls start, which needs both. The callback holds its own shared
// pointer to the inbox, so a state reported after the owner is gone still has somewhere to go.
struct Stream {
    std::shared_ptr<ChannelTransport> transport;
    std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::make("test owner");
    std::shared_ptr<Inbox<std::string>> states = std::make_shared<Inbox<std::string>>();
    explicit Stream(std::shared_ptr<ChannelTransport> t) : transport(std::move(t)) {
        transport->start(queue,
                         [states = states](const ChannelTransportState& s) { states->put(describe(s)); });
    }
    ~Stream() { transport->cancel(); }
    std::string first() {
        EXPECT_TRUE(states->waitCount(1));
        // Index 0 is the first state reported, even if others have followed. After a timed-out
        // wait, at() throws instead of reading an empty list out of bounds.
        return states->items().at(0);
    }
};

// The datagram counterpart, which also stores each payload as text so that tests can compare it
// directly. Starting the transport is what lets datagrams reach the inbox, so the moment of
// construction matters to a test.
struct Flow {
    std::shared_ptr<DatagramTransport> transport;
    std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::make("test flow");
    std::shared_ptr<Inbox<std::string>> states = std::make_shared<Inbox<std::string>>();
    std::shared_ptr<Inbox<std::string>> datagrams = std::make_shared<Inbox<std::string>>();
    explicit Flow(std::shared_ptr<DatagramTransport> t) : transport(std::move(t)) {
        transport->start(
            queue, [states = states](const DatagramTransportState& s) { states->put(describe(s)); },
            [datagrams = datagrams](Bytes d, std::uint64_t) { datagrams->put(toString(d)); });
    }
    ~Flow() { transport->cancel(); }
    std::string first() {
        EXPECT_TRUE(states->waitCount(1));
        return states->items().at(0);
    }
};

} // namespace

TEST(NetworkConnector, TimeLimitsInWholeSeconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    // Fractions round up, so 0.4 becomes 1 and not a limit of zero, and the ceiling is 86400, a
    // day in seconds. Zero, negative and non-finite wishes mean no limit; they have to be sorted
    // out before the conversion to int, which is undefined for NaN and infinity.
    const std::vector<std::pair<std::optional<double>, std::optional<int>>> cases = {
        {0.4, 1},
        {2.5, 3},
        {100000, 86400},
        {std::nullopt, std::nullopt},
        {-1, std::nullopt},
        {inf, std::nullopt},
        {nan, std::nullopt},
        {0, std::nullopt},
    };
    for (const auto& [wished, expected] : cases)
        EXPECT_EQ(NetworkConnector::timeLimit(wished), expected);
    // The transport is built but not started, so nothing is contacted at port 1; only the stored
    // limit is read, 2.5 rounded up to 3.
    auto t = std::dynamic_pointer_cast<SocketTransport>(
        NetworkConnector().transport(HostEndpoint::hostPort("127.0.0.1", 1), {false, std::nullopt, 2.5}));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->connectTimeout(), 3);
}

TEST(NetworkConnector, InterfacesKnownByNameAloneCannotHoldAConnection) {
    // This interface is made from a name and a kind, unlike loopback(), which wraps one the system
    // reported.
    const LinkInterface byName("en5", DirectLink::Kind::wired);
    ConnectionWishes held;
    held.interface = byName;
    // The interface can come from the wishes or from the discovered service itself, and both
    // routes must end in the same message.
    const std::vector<std::pair<HostEndpoint, ConnectionWishes>> cases = {
        {HostEndpoint::hostPort("169.254.3.7", 47800), held},
        {HostEndpoint::service("Mac", "_quorvane._tcp", "local.", byName), ConnectionWishes()},
    };
    for (const auto& [endpoint, wishes] : cases) {
        // The connector still returns a transport that can be started, and the reason arrives as
        // its first state, so callers need no separate error path.
        Stream stream(NetworkConnector().transport(endpoint, wishes));
        EXPECT_EQ(stream.first(),
                  "waiting: en5 is known by its name alone, and a connection cannot be held to it");
        auto flow = NetworkDatagramConnector().transport(endpoint, wishes);
        ASSERT_TRUE(std::dynamic_pointer_cast<UnmadeDatagramTransport>(flow));
        Flow f(flow);
        EXPECT_EQ(f.first(), "waiting: en5 is known by its name alone, and datagrams cannot be held to it");
    }
}

TEST(NetworkConnector, WrittenAddressOfAnEndpoint) {
    // The zone is cut off and a mapped IPv4 address loses its prefix in either letter case.
    // ::ffff:abcd stays whole because a single hex group follows ffff, which is not a mapped
    // address. An empty host gives empty text, whereas a service or no endpoint gives no value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fe80::1%en0", "fe80::1"},     {"::FFFF:10.0.0.7", "10.0.0.7"}, {"::ffff:10.0.0.7", "10.0.0.7"},
        {"::ffff:abcd", "::ffff:abcd"}, {"mac.local", "mac.local"},      {"", ""},
    };
    for (const auto& [host, ip] : cases)
        EXPECT_EQ(endpointIP(HostEndpoint::hostPort(host, 47800)), std::optional<std::string>(ip)) << host;
    EXPECT_EQ(endpointIP(HostEndpoint::service("Mac", "_quorvane._tcp", "local.")), std::nullopt);
    EXPECT_EQ(endpointIP(std::nullopt), std::nullopt);
}

TEST(NetworkTransportsNetwork, ConnectionHeldToLoopbackKnowsItsInterfaceOnBothSides) {
    // Port 0 lets the system pick a free port, which port() then reports to the clients below.
    auto listener = std::make_shared<SocketListener>(0, true);
    auto accepted = std::make_shared<Inbox<std::shared_ptr<SocketTransport>>>();
    auto serverQueue = platform::SerialQueue::make("test server");
    listener->start(serverQueue, [accepted](auto t) { accepted->put(t); });

    ConnectionWishes wishes;
    wishes.interface = loopback();
    Stream held(NetworkConnector().transport(HostEndpoint::hostPort("127.0.0.1", listener->port()), wishes));
    // Waiting for ready before the second connection is opened keeps the accepted list in a known
    // order, so its first entry is the far side of this one.
    EXPECT_EQ(held.first(), "ready");
    EXPECT_EQ(held.transport->interface(), loopback());
    EXPECT_EQ(held.transport->remoteIP(), std::optional<std::string>("127.0.0.1"));

    Stream free(NetworkConnector().transport(HostEndpoint::hostPort("::1", listener->port()), {}));
    EXPECT_EQ(free.first(), "ready");
    // No interface was wished for here, so the transport has to learn it from the connection it
    // made.
    EXPECT_EQ(free.transport->interface(), loopback());

    ASSERT_TRUE(accepted->waitCount(2));
    Stream host(accepted->items()[0]);
    EXPECT_EQ(host.first(), "ready");
    const auto interface = host.transport->interface();
    ASSERT_TRUE(interface);
    EXPECT_EQ(interface->kind, DirectLink::Kind::loopback);
    EXPECT_FALSE(LinkJudge::system().isCable(*interface));
    // The second accepted transport was never given to a Stream, so no destructor cancels it.
    accepted->items()[1]->cancel();
    listener->cancel();
}

TEST(NetworkTransportsNetwork, DiscoveredServiceIsReachedThroughTheInstalledLookup) {
    {
        Stream unknown(
            NetworkConnector().transport(HostEndpoint::service("Mac", "_quorvane._tcp", "local."), {}));
        EXPECT_EQ(unknown.first(), "waiting: cannot find Mac: services cannot be looked up yet");
    }
    auto listener = std::make_shared<SocketListener>(0, true);
    auto asked = std::make_shared<Inbox<std::string>>();
    const NetworkConnector connector([asked, port = listener->port()](const HostEndpoint::Service& service) {
        asked->put(service.name + " " + service.type + " " + service.domain);
        return std::vector<HostEndpoint::HostPort>{{"::1", port}, {"127.0.0.1", port}};
    });
    const auto endpoint = HostEndpoint::service("Mac", "_quorvane._tcp", "local.", loopback());
    {
        Stream found(connector.transport(endpoint, {}));
        EXPECT_EQ(found.first(), "ready");
        EXPECT_EQ(found.transport->interface(), loopback());
    }
    {
        ConnectionWishes v4;
        v4.ipv4Only = true;
        Stream found(connector.transport(endpoint, v4));
        EXPECT_EQ(found.first(), "ready");
        EXPECT_EQ(found.transport->remoteIP(), std::optional<std::string>("127.0.0.1"));
    }
    EXPECT_EQ(asked->items().at(0), "Mac _quorvane._tcp local.");
    listener->cancel();
}

TEST(NetworkTransportsNetwork, DatagramListenerGivesEachPeerItsOwnTransport) {
    auto listener = std::make_shared<NetworkDatagramListener>(0, true);
    auto queue = platform::SerialQueue::make("test media");
    auto peers = std::make_shared<Inbox<std::pair<std::shared_ptr<DatagramTransport>, std::string>>>();
    listener->start(
        queue,
        [peers](auto t, const auto& peer) {
            peers->put({t, peer.ip});
        },
        [](const ChannelTransportError& e) { ADD_FAILURE() << e.text(); });

    const auto endpoint = HostEndpoint::hostPort("127.0.0.1", listener->port());
    Flow a(NetworkDatagramConnector().transport(endpoint, {}));
    Flow b(NetworkDatagramConnector().transport(endpoint, {}));
    ASSERT_EQ(a.first(), "ready");
    ASSERT_EQ(b.first(), "ready");
    EXPECT_EQ(a.transport->interface(), loopback());
    a.transport->send(toBytes("a1"));
    // Waiting for the first peer before b sends fixes the order: entry 0 is a and entry 1 is b.
    ASSERT_TRUE(peers->waitCount(1));
    b.transport->send(toBytes("b1"));
    ASSERT_TRUE(peers->waitCount(2));
    EXPECT_EQ(peers->items()[0].second, "127.0.0.1");

    // The first datagram waits in the peer's transport until its owner starts it.
    Flow hostA(peers->items()[0].first);
    Flow hostB(peers->items()[1].first);
    EXPECT_EQ(hostA.first(), "ready");
    ASSERT_TRUE(hostA.datagrams->waitCount(1));
    ASSERT_TRUE(hostB.datagrams->waitCount(1));
    EXPECT_EQ(hostA.datagrams->items()[0], "a1");
    EXPECT_EQ(hostB.datagrams->items()[0], "b1");

    a.transport->send(toBytes("a2"));
    ASSERT_TRUE(hostA.datagrams->waitCount(2));
    EXPECT_EQ(hostA.datagrams->items()[1], "a2");
    // The second datagram from a went to the transport it already had, so no third peer was
    // announced.
    EXPECT_EQ(peers->size(), 2u);

    // The replies go out in the opposite order to the arrivals, so a mix-up between the peers
    // would show in the texts.
    hostB.transport->send(toBytes("to b"));
    hostA.transport->send(toBytes("to a"));
    ASSERT_TRUE(a.datagrams->waitCount(1));
    ASSERT_TRUE(b.datagrams->waitCount(1));
    EXPECT_EQ(a.datagrams->items()[0], "to a");
    EXPECT_EQ(b.datagrams->items()[0], "to b");

    // A peer whose transport was cancelled is announced afresh with its next datagram.
    hostA.transport->cancel();
    // The second state shows that the cancel has been handled; without this wait, "a3" could still
    // reach the old transport and no new peer would appear.
    ASSERT_TRUE(hostA.states->waitCount(2));
    a.transport->send(toBytes("a3"));
    ASSERT_TRUE(peers->waitCount(3));
    listener->cancel();
}
