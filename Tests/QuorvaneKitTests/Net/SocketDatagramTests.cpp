/*
 * Runs datagram transports and a datagram listener, mostly over real loopback sockets, and checks
 * what they deliver and report. Callbacks arrive on a serial queue and put what they hear into
 * shared inboxes, on which the test thread waits. Before a test checks that nothing more was
 * reported, it passes an empty block through the owner queue, so that callbacks queued earlier
 * have run. Retry timing is checked with a manual clock, and refusals with a manual queue.
 */
#include "QuorvaneKit/Net/SocketDatagram.hpp"
#include "QuorvaneKit/Net/SocketDatagramListener.hpp"
#include "Support/Inbox.hpp"
#include "Support/SocketCensusMark.hpp"

#include <future>
#include <gtest/gtest.h>
#include <poll.h>

using namespace quorvane;
using quorvane::testing::CensusMark;
using quorvane::testing::eventually;
using quorvane::testing::Inbox;
namespace net = quorvane::platform::net;

namespace {

// Waits, with the generous limit, until a test's own socket has something to read.
bool readable(int fd) {
    // poll returns 1 when the one entry has an event, 0 after the 20 seconds and -1 on an error,
    // so a timeout and an error both read as false.
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 20000) == 1;
}

struct Arrival {
    std::string text;
    std::uint64_t time;
};

// A datagram transport with its owner queue and what it reported.
struct DatagramClient {
    std::shared_ptr<SocketDatagramTransport> transport;
    std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::make("test client");
    std::shared_ptr<Inbox<std::string>> states = std::make_shared<Inbox<std::string>>();
    std::shared_ptr<Inbox<Arrival>> datagrams = std::make_shared<Inbox<Arrival>>();

    explicit DatagramClient(std::shared_ptr<SocketDatagramTransport> t) : transport(std::move(t)) {}
    DatagramClient(const std::string& host, std::uint16_t port,
                   SocketDatagramTransport::Options options = SocketDatagramTransport::Options{})
        : transport(std::make_shared<SocketDatagramTransport>(host, port, false, std::move(options))) {}
    // The handlers hold their own references to the inboxes and none to this struct, so a callback
    // that comes after the client is destroyed still has somewhere to write.
    void start() {
        transport->start(
            queue, [states = states](const DatagramTransportState& s) { states->put(describe(s)); },
            [datagrams = datagrams](Bytes d, std::uint64_t t) {
                datagrams->put({toString(d), t});
            });
    }
    bool waitFor(const std::string& state) { return states->waitFor(state); }
};

// A datagram listener on loopback and what it received, per peer.
struct Listener {
    std::shared_ptr<SocketDatagramListener> listener = std::make_shared<SocketDatagramListener>(0, true);
    std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::make("test listener");
    std::shared_ptr<Inbox<std::pair<std::string, SocketDatagramListener::Peer>>> got =
        std::make_shared<Inbox<std::pair<std::string, SocketDatagramListener::Peer>>>();
    // Starts at once, so a test can read the port and send straight away. Port 0 above lets the
    // system pick a free one, which keeps tests from colliding.
    Listener() {
        listener->start(
            queue,
            [got = got](Bytes d, const auto& peer, std::uint64_t) {
                got->put({toString(d), peer});
            },
            [](const ChannelTransportError& e) { ADD_FAILURE() << e.text(); });
    }
    // Also runs when an ASSERT leaves the test early. A test may have cancelled the listener
    // already, so cancel has to bear a second call.
    ~Listener() { listener->cancel(); }
    // Waits for a datagram with this text and returns who sent it; with equal texts the first one
    // counts. If none comes, the expectation fails and an empty peer is returned, so the test goes
    // on but is marked as failed.
    SocketDatagramListener::Peer peerOf(const std::string& text) {
        EXPECT_TRUE(got->waitForAny([&](const auto& i) { return i.first == text; }));
        for (const auto& [t, peer] : got->items())
            if (t == text) return peer;
        return {};
    }
};

} // namespace

TEST(SocketDatagramNetwork, ListenerSortsTwoPeersAndAnswersEach) {
    // Taken before the first socket exists; the check after the inner block then covers everything
    // the listener and both clients opened.
    const CensusMark before;
    {
        Listener server;
        ASSERT_NE(server.listener->port(), 0);
        DatagramClient a("127.0.0.1", server.listener->port());
        DatagramClient b("127.0.0.1%lo",
                         server.listener->port()); // a zone means nothing to IPv4 and is dropped
        a.start();
        b.start();
        ASSERT_TRUE(a.waitFor("ready"));
        ASSERT_TRUE(b.waitFor("ready"));
        a.transport->send(toBytes("from a"));
        b.transport->send(toBytes("from b"));
        const auto peerA = server.peerOf("from a");
        const auto peerB = server.peerOf("from b");
        EXPECT_EQ(peerA.ip, "127.0.0.1");
        // Both clients send from the same address, so a peer must be told apart by more than its
        // ip. In the map, equal keys would collapse into one entry.
        EXPECT_NE(peerA, peerB);
        std::unordered_map<SocketDatagramListener::Peer, int> perPeer{{peerA, 1}, {peerB, 2}};
        EXPECT_EQ(perPeer.size(), 2u);

        // Three payloads go out and two are waited for. For b the empty batch comes first, so
        // finding "to b" at index 0 shows that the batch produced nothing.
        server.listener->send(std::vector<Bytes>{toBytes(""), toBytes("to a 1"), toBytes("to a 2")}, peerA);
        server.listener->send(std::vector<Bytes>{}, peerB); // nothing at all
        server.listener->send(toBytes("to b"), peerB);
        ASSERT_TRUE(a.datagrams->waitCount(2));
        ASSERT_TRUE(b.datagrams->waitCount(1));
        const auto atA = a.datagrams->items();
        EXPECT_EQ(atA[0].text, "to a 1"); // the empty datagram is not delivered
        EXPECT_EQ(atA[1].text, "to a 2");
        EXPECT_LE(atA[0].time, atA[1].time);
        EXPECT_EQ(b.datagrams->items()[0].text, "to b");
        EXPECT_EQ(a.transport->interface()->kind, DirectLink::Kind::loopback);

        a.transport->cancel();
        EXPECT_TRUE(a.waitFor("cancelled"));
        a.queue->sync([] {});
        EXPECT_EQ(a.states->items(), (std::vector<std::string>{"ready", "cancelled"}));
        // b is released without a cancel: that ends its thread too.
    }
    EXPECT_TRUE(before.allEnded());
}

TEST(SocketDatagramNetwork, DatagramsBothWaysOverIPv6) {
    int error = 0;
    const int fd = net::openSocket(net::familyInet6, true, error);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(net::bindTo(fd, net::resolve("::1", 0, true, false).addresses.at(0)), 0);
    DatagramClient client("::1", net::addressPort(*net::localAddress(fd)));
    client.start();
    ASSERT_TRUE(client.waitFor("ready"));
    client.transport->send(toBytes("ping"));
    ASSERT_TRUE(readable(fd));
    std::uint8_t buffer[100];
    net::SocketAddress from;
    const long n = net::receiveFrom(fd, buffer, sizeof buffer, from, error);
    ASSERT_EQ(std::string(buffer, buffer + n), "ping");
    EXPECT_EQ(net::addressText(from), std::optional<std::string>("::1"));
    const std::string pong = "pong";
    net::sendTo(fd, reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size(), from, error);
    ASSERT_TRUE(client.datagrams->waitCount(1));
    EXPECT_EQ(client.datagrams->items()[0].text, "pong");
    client.transport->cancel();
    net::closeSocket(fd);
}

// The lookup is held back while 300 numbered datagrams are sent, so none can leave before the
// transport is ready. Numbers 0 to 255 fit the limit of 256; 256 to 299 must not show up at the
// listener.
TEST(SocketDatagramNetwork, OnlyTheFirst256EarlyDatagramsWaitForReady) {
    Listener server;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    SocketDatagramTransport::Options options;
    options.lookUp = [released](const std::string& host, std::uint16_t port, bool) {
        released.wait();
        return Sock::resolve(host, port, true, false);
    };
    DatagramClient client("127.0.0.1", server.listener->port(), options);
    client.transport->send(toBytes("before start")); // dropped: not started
    client.start();
    for (int i = 0; i < 300; ++i)
        client.transport->send(toBytes(std::to_string(i)));
    release->set_value();
    ASSERT_TRUE(client.waitFor("ready"));
    // A busy machine may drop some of a burst on loopback too, so the marker is repeated until one arrives,
    // and the early datagrams are checked for order and for the limit rather than counted exactly.
    auto markerSeen = [&] {
        return server.got->waitForAny([](const auto& i) { return i.first == "after ready"; },
                                      std::chrono::milliseconds(200));
    };
    for (int tries = 0; tries < 100; ++tries) {
        client.transport->send(toBytes("after ready"));
        if (markerSeen()) break;
    }
    // stoi throws on text that is not a number, so "before start" reaching the listener would fail
    // the test here.
    std::vector<int> early;
    for (const auto& [t, peer] : server.got->items())
        if (t != "after ready") early.push_back(std::stoi(t));
    ASSERT_FALSE(early.empty());
    EXPECT_TRUE(std::is_sorted(early.begin(), early.end()));
    // The last number shows which datagrams were kept: had the newest been kept instead of the
    // first, it would be near 299. Half of 256 is enough for the count, as loopback may lose some.
    EXPECT_LT(early.back(), 256);
    EXPECT_GE(early.size(), 128u) << "the early datagrams were sent once ready";
    client.transport->cancel();
}

TEST(SocketDatagram, SameReasonForWaitingIsReportedOnceAndCancelEndsTheWait) {
    auto calls = std::make_shared<Inbox<int>>();
    SocketDatagramTransport::Options options;
    options.lookUp = [calls](const std::string&, std::uint16_t, bool) -> std::vector<Sock::Address> {
        calls->put(1);
        throw Sock::ResolveError("cannot find mac.example: unknown name");
    };
    auto clock = std::make_shared<platform::ManualClock>();
    // The retry timer runs on this loop's manual clock, so a second passes only when the test
    // advances it.
    options.loop = platform::EventLoop::make("test loop", clock);
    DatagramClient client("mac.example", 5000, options);
    client.start();
    ASSERT_TRUE(client.waitFor("waiting: cannot find mac.example: unknown name"));
    // 999 ms is one short of the retry, so there is still just the first lookup; one more
    // millisecond triggers the second.
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(calls->size(), 1u);
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(calls->waitCount(2)); // tried again a second later
    client.transport->cancel();
    ASSERT_TRUE(client.waitFor("cancelled"));
    client.queue->sync([] {});
    EXPECT_EQ(client.states->items(),
              (std::vector<std::string>{"waiting: cannot find mac.example: unknown name", "cancelled"}));
}

// The connector does not throw for wishes it cannot meet: it returns a transport that reports the
// reason as a waiting state once started.
TEST(SocketDatagram, ConnectorRefusalsAndCancelBeforeStart) {
    SocketDatagramConnector connector;
    struct Case {
        HostEndpoint endpoint;
        ConnectionWishes wishes;
        std::string text;
    };
    const ConnectionWishes none;
    ConnectionWishes held;
    held.interface = LinkInterface("en5", DirectLink::Kind::wired);
    const std::vector<Case> cases = {
        {HostEndpoint::service("Mac", "_quorvane._udp", "local."), none,
         "a service found on the network cannot be looked up over this system's own sockets"},
        {HostEndpoint::hostPort("10.0.0.2", 47801), held,
         "this system's own sockets cannot hold datagrams to one interface"},
    };
    for (const auto& c : cases) {
        auto t = connector.transport(c.endpoint, c.wishes);
        ASSERT_TRUE(std::dynamic_pointer_cast<UnmadeDatagramTransport>(t));
        // Nothing runs on a manual queue until drain, so the handlers run on this thread and may
        // write to a plain local vector.
        auto queue = platform::ManualQueue::make("owner");
        std::vector<std::string> states;
        t->start(
            queue, [&](const auto& s) { states.push_back(describe(s)); }, [](Bytes, std::uint64_t) {});
        queue->drain();
        EXPECT_EQ(states, std::vector<std::string>{"waiting: " + c.text});
    }
    auto made = connector.transport(HostEndpoint::hostPort("127.0.0.1", 9), {true, std::nullopt, 5.0});
    ASSERT_TRUE(std::dynamic_pointer_cast<SocketDatagramTransport>(made));
    // Cancelled before anyone starts it, so the later start reports nothing but the cancel.
    made->cancel();
    DatagramClient client(std::dynamic_pointer_cast<SocketDatagramTransport>(made));
    client.start();
    ASSERT_TRUE(client.waitFor("cancelled"));
    client.queue->sync([] {});
    EXPECT_EQ(client.states->items(), std::vector<std::string>{"cancelled"});
}

TEST(SocketDatagramListenerNetwork, PortTakenFailsWithTheSystemsText) {
    Listener first;
    try {
        // The constructor itself binds the port, so the failure comes as an exception and not
        // through the error handler given to start.
        SocketDatagramListener second(first.listener->port(), true);
        FAIL() << "a second datagram listener on the same port";
    } catch (const ChannelTransportError& e) {
        EXPECT_EQ(e.text(), "cannot listen for datagrams on 127.0.0.1 port " +
                                std::to_string(first.listener->port()) + ": " + net::errorText(EADDRINUSE));
    }
}

TEST(SocketDatagramListenerNetwork, NothingIsDeliveredAfterCancel) {
    Listener server;
    DatagramClient client("127.0.0.1", server.listener->port());
    client.start();
    ASSERT_TRUE(client.waitFor("ready"));
    client.transport->send(toBytes("one"));
    server.peerOf("one");
    const int running = SocketCensus::shared().registrations();
    // Cancelling on the owner queue means that no delivery is running at that moment, so after
    // this line the handler must not be called again.
    server.queue->sync([&] { server.listener->cancel(); });
    client.transport->send(toBytes("two"));
    client.transport->send(toBytes("three"));
    // The datagrams may or may not be read before the reader notices; none is handed over.
    EXPECT_LT(SocketCensus::shared().registrations(), running); // the socket left the loop
    server.queue->sync([] {});
    EXPECT_EQ(server.got->size(), 1u);
    client.transport->cancel();
}
