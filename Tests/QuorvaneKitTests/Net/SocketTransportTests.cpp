/*
 * Exercises stream transports on loopback from dialling to cancel, along with the address helpers,
 * the connector and the mode that keeps records whole. Watched wraps one transport, the queue it
 * reports on and the states it reported; its blocking calls run on the test thread while answers
 * arrive on that queue. Server accepts connections and hands them out by index, and a test wraps
 * one in a second Watched to play the host. Bytes may be queued and receives asked for before
 * start. The tests also fix how an end, a failure and a cancel differ in a receive's answer.
 */
#include "QuorvaneKit/Net/SocketListener.hpp"
#include "QuorvaneKit/Net/SocketTransport.hpp"
#include "Support/Inbox.hpp"
#include "Support/SocketCensusMark.hpp"

#include <cerrno>
#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <poll.h>

using namespace quorvane;
using quorvane::testing::CensusMark;
using quorvane::testing::Inbox;
namespace net = quorvane::platform::net;

namespace {

// One answer to a receive. Data has bytes; the end of the stream sets complete; a failed
// connection sets both complete and error for a receive already waiting; a receive made after a
// cancel or after the end has only an error.
struct Read {
    std::optional<Bytes> bytes;
    bool complete = false;
    std::optional<ChannelTransportError> error;
};

// One transport with its owner queue and everything it reported.
struct Watched {
    std::shared_ptr<SocketTransport> transport;
    std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::make("test owner");
    std::shared_ptr<Inbox<std::string>> states = std::make_shared<Inbox<std::string>>();

    explicit Watched(std::shared_ptr<SocketTransport> t) : transport(std::move(t)) {}
    void start() {
        transport->start(queue,
                         [states = states](const ChannelTransportState& s) { states->put(describe(s)); });
    }
    bool waitFor(const std::string& state) { return states->waitFor(state); }
    bool waitForPrefix(const std::string& prefix) {
        return states->waitForAny([&](const auto& s) { return s.rfind(prefix, 0) == 0; });
    }
    // Asks for up to `maximum` bytes without waiting for them.
    std::future<Read> receiveLater(std::size_t maximum) {
        // Shared, because this function returns before the answer comes and the callback has to
        // keep the promise alive.
        auto promise = std::make_shared<std::promise<Read>>();
        auto future = promise->get_future();
        transport->receive(maximum, [promise, queue = queue](auto bytes, bool complete, auto error) {
            // The answer has to come on the owner's queue, whichever thread read the bytes or saw
            // the connection fail.
            EXPECT_TRUE(queue->isCurrent());
            promise->set_value({std::move(bytes), complete, std::move(error)});
        });
        return future;
    }
    // Must not be called on the owner queue, as the answer it waits for is delivered there.
    Read receive(std::size_t maximum) {
        auto future = receiveLater(maximum);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }
    // Collects exactly `count` bytes, however the stream cuts them, by asking only for what is
    // missing. For 21 bytes, if the 12 of "early bytes;" come first, the next receive asks for 9.
    // An answer without bytes ends the loop, and the shorter text then fails the caller's
    // comparison.
    std::string readText(std::size_t count) {
        std::string out;
        while (out.size() < count) {
            Read r = receive(count - out.size());
            if (!r.bytes) break;
            out += toString(*r.bytes);
        }
        return out;
    }
    // `done` gets an entry when the transport is finished with the bytes, which includes giving up
    // on them after a failure or a cancel.
    void sendText(const std::string& text, std::shared_ptr<Inbox<int>> done = nullptr) {
        transport->send(toBytes(text), [done] {
            if (done) done->put(1);
        });
    }
    void cancelAndWait() {
        transport->cancel();
        EXPECT_TRUE(waitFor("cancelled"));
    }
};

// A listener on loopback that passes on what it accepts.
struct Server {
    std::shared_ptr<SocketListener> listener = std::make_shared<SocketListener>(0, true);
    std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::make("test server");
    std::shared_ptr<Inbox<std::shared_ptr<SocketTransport>>> accepted =
        std::make_shared<Inbox<std::shared_ptr<SocketTransport>>>();

    Server() {
        listener->start(queue,
                        [accepted = accepted](std::shared_ptr<SocketTransport> t) { accepted->put(t); });
    }
    ~Server() { listener->cancel(); }
    std::shared_ptr<SocketTransport> next(std::size_t index) {
        EXPECT_TRUE(accepted->waitCount(index + 1));
        return accepted->items().at(index);
    }
};

std::shared_ptr<SocketTransport> dial(const std::string& host, std::uint16_t port, double limit = 10) {
    return std::make_shared<SocketTransport>(host, port, limit, false);
}

// A port on loopback that nobody listens on: bound by a listener that is gone again.
std::uint16_t closedPort() {
    auto listener = std::make_shared<SocketListener>(0, true);
    const auto port = listener->port();
    listener->cancel();
    return port;
}

} // namespace

class SocketTransportNetwork : public ::testing::TestWithParam<const char*> {};

TEST_P(SocketTransportNetwork, BothSidesTalkAndSeeEachOthersAddress) {
    const CensusMark before;
    {
        Server server;
        Watched client(dial(GetParam(), server.listener->port()));
        auto done = std::make_shared<Inbox<int>>();
        client.sendText("early bytes;", done); // sent before start: goes out once connected
        client.start();
        ASSERT_TRUE(client.waitFor("ready"));
        Watched host(server.next(0));
        host.start();
        ASSERT_TRUE(host.waitFor("ready"));

        EXPECT_EQ(client.transport->remoteIP(), std::optional<std::string>(GetParam()));
        EXPECT_EQ(client.transport->remoteAddress(), client.transport->remoteIP());
        EXPECT_EQ(host.transport->remoteIP(), std::optional<std::string>(GetParam()));
        ASSERT_TRUE(client.transport->interface());
        EXPECT_EQ(client.transport->interface()->kind, DirectLink::Kind::loopback);

        client.sendText("then more", done);
        EXPECT_EQ(host.readText(21), "early bytes;then more");
        EXPECT_TRUE(done->waitCount(2));
        host.sendText(std::string(300000, 'x'));
        EXPECT_EQ(client.readText(300000), std::string(300000, 'x'));

        client.cancelAndWait();
        host.cancelAndWait();
        EXPECT_EQ(client.states->items(), (std::vector<std::string>{"ready", "cancelled"}));
        EXPECT_EQ(host.states->items(), (std::vector<std::string>{"ready", "cancelled"}));
    }
    EXPECT_TRUE(before.allEnded());
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocketTransportNetwork, ::testing::Values("127.0.0.1", "::1"));

TEST(SocketStreamNetwork, MappedAddressIsDialedAtOnceAndReportedAsPlainIPv4) {
    Server server;
    // This is IPv4 written in IPv6 form. Should the lookup below run after all, it throws, and the
    // client would report a waiting state in place of "ready".
    Watched client(dial("::ffff:127.0.0.1", server.listener->port()));
    // A lookup thread would call this; a written address must not need one.
    client.transport->setLookUp([](const std::string&, std::uint16_t, bool) -> std::vector<Sock::Address> {
        throw Sock::ResolveError("looked up");
    });
    client.start();
    ASSERT_TRUE(client.waitFor("ready"));
    EXPECT_EQ(client.transport->remoteIP(), std::optional<std::string>("127.0.0.1"));
    client.cancelAndWait();
}

TEST(SocketStreamNetwork, RefusedConnectionWaitsWithTheRefusal) {
    Watched client(dial("127.0.0.1", closedPort()));
    // Asked for before the start, so it is still open when the connection fails and has to be
    // answered with that failure.
    auto pending = client.receiveLater(10);
    client.start();
    const std::string refused = "waiting: " + net::errorText(ECONNREFUSED) + ", refused";
    ASSERT_TRUE(client.waitFor(refused));
    const Read r = pending.get();
    EXPECT_FALSE(r.bytes);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.error, ChannelTransportError(net::errorText(ECONNREFUSED), true));
    auto done = std::make_shared<Inbox<int>>();
    client.sendText("after the failure", done);
    EXPECT_TRUE(done->waitCount(1)); // finished with at once, not held until the cancel
    // A receive after the failed connection waits until the cancel, which tells it the transport was
    // cancelled.
    auto late = client.receiveLater(10);
    client.cancelAndWait();
    const Read l = late.get();
    // The cancel answers this one with an error and without complete, unlike a receive that waits
    // on a live connection, which gets complete and no error.
    EXPECT_FALSE(l.complete);
    EXPECT_EQ(l.error, ChannelTransportError("Operation canceled"));
    EXPECT_EQ(client.states->items(), (std::vector<std::string>{refused, "cancelled"}));
}

TEST(SocketStreamNetwork, ConnectionThatIsNeverAnsweredTimesOut) {
    // A listener with a full accept queue drops further connection requests unanswered.
    int error = 0;
    const int fd = net::openSocket(net::familyInet, false, error);
    ASSERT_GE(fd, 0);
    const auto any = net::resolve("127.0.0.1", 0, true, false).addresses.at(0);
    ASSERT_EQ(net::bindTo(fd, any), 0);
    // A backlog of 0 still leaves room for one connection on Linux. The test never accepts on this
    // socket, so the first client keeps the queue full.
    ASSERT_EQ(net::listenOn(fd, 0), 0);
    const auto port = net::addressPort(*net::localAddress(fd));
    Watched first(dial("127.0.0.1", port));
    first.start();
    ASSERT_TRUE(first.waitFor("ready"));
    // A listening socket becomes readable when a connection waits to be accepted. The client's
    // "ready" alone does not show that the queue is already full.
    pollfd entry{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 20000), 1); // the first one is queued

    // Two addresses: one refuses, one never answers. The refusal is what the owner hears.
    Watched second(dial("unanswered.test", port, 0.3));
    const auto refusing = net::resolve("127.0.0.1", closedPort(), true, false).addresses;
    const auto silent = net::resolve("127.0.0.1", port, true, false).addresses;
    // The refusing address stands before the silent one. The lookup set below ignores the port it
    // is asked for, so one name can lead to two different ports.
    std::vector<Sock::Address> both = refusing;
    both.insert(both.end(), silent.begin(), silent.end());
    second.transport->setLookUp([both](const std::string&, std::uint16_t, bool) { return both; });
    second.start();
    EXPECT_TRUE(second.waitFor("waiting: " + net::errorText(ECONNREFUSED) + ", refused"));

    Watched third(dial("unanswered.test", port, 0.3));
    third.transport->setLookUp([silent](const std::string&, std::uint16_t, bool) { return silent; });
    third.start();
    EXPECT_TRUE(third.waitFor("waiting: " + net::errorText(ETIMEDOUT)));

    first.cancelAndWait();
    second.cancelAndWait();
    third.cancelAndWait();
    net::closeSocket(fd);
}

TEST(SocketStreamNetwork, PeerClosingEndsTheStreamOnceAfterItsBytes) {
    Server server;
    Watched client(dial("127.0.0.1", server.listener->port()));
    client.start();
    ASSERT_TRUE(client.waitFor("ready"));
    Watched host(server.next(0));
    host.start();
    auto sent = std::make_shared<Inbox<int>>();
    host.sendText("hello", sent);
    ASSERT_TRUE(sent->waitCount(1)); // a cancel gives up on writes still queued
    host.cancelAndWait();

    std::string got;
    int completes = 0;
    // The last bytes and the end may come in one answer or in two, so both are looked at each time
    // round. An answer with neither fails at once, as the loop might otherwise never finish.
    while (completes == 0) {
        Read r = client.receive(5);
        ASSERT_FALSE(r.error) << r.error->text();
        if (r.bytes) got += toString(*r.bytes);
        if (r.complete) ++completes;
        if (!r.bytes && !r.complete) FAIL() << "nothing and not complete";
    }
    EXPECT_EQ(got, "hello");
    const Read after = client.receive(5);
    EXPECT_FALSE(after.bytes);
    EXPECT_FALSE(after.complete);
    EXPECT_EQ(after.error, SocketTransport::afterEndError());
    EXPECT_EQ(client.states->items(), std::vector<std::string>{"ready"}); // the peer's close is no state
    client.cancelAndWait();
}

TEST(SocketStreamNetwork, ReceivesTakeAtMostTheirMaximum) {
    Server server;
    Watched client(dial("127.0.0.1", server.listener->port()));
    client.start();
    Watched host(server.next(0));
    host.start();
    ASSERT_TRUE(client.waitFor("ready"));
    client.sendText("0123456789");
    const Read one = host.receive(0); // a maximum of 0 counts as 1
    ASSERT_TRUE(one.bytes);
    EXPECT_EQ(toString(*one.bytes), "0");
    EXPECT_EQ(host.readText(9), "123456789");

    client.sendText("abcdefghij");
    // Four of the ten letters are taken and six stay behind. The next receive allows 100 but is
    // answered with those six and does not wait for more.
    const Read four = host.receive(4);
    ASSERT_TRUE(four.bytes);
    EXPECT_EQ(toString(*four.bytes), "abcd");
    EXPECT_FALSE(four.complete);
    const Read rest = host.receive(100);
    ASSERT_TRUE(rest.bytes);
    EXPECT_EQ(toString(*rest.bytes), "efghij");
    client.cancelAndWait();
    host.cancelAndWait();
}

// What arrived is all the peer sent, taken by a receive or not and read from the system or not: a server can
// see that a connection it has not started yet has spoken, and how much.
TEST(SocketStreamNetwork, WhatArrivedCountsWhatTheSystemHoldsUnreadBeforeAndAfterTheStart) {
    Server server;
    Watched client(dial("127.0.0.1", server.listener->port()));
    client.start();
    ASSERT_TRUE(client.waitFor("ready"));
    // Not started and not wrapped yet: the count has to come from what the system holds, as no
    // receive has taken anything.
    const auto accepted = server.next(0);
    EXPECT_EQ(accepted->arrived().count, 0u);
    client.sendText("0123456789abc");
    ASSERT_TRUE(quorvane::testing::eventually([&] { return accepted->arrived().count == 13; }));
    // `opening` holds the first 8 bytes: 8 of 13 here, and still the same 8 after some are read
    // and two more arrive.
    EXPECT_EQ(toString(accepted->arrived().opening), "01234567");

    Watched host(accepted);
    host.start();
    EXPECT_EQ(host.readText(5), "01234");
    client.sendText("de");
    // 13 + 2 = 15, although 5 bytes were taken by a receive: the count does not go down. The 10
    // still untaken are "56789abc" and "de".
    ASSERT_TRUE(quorvane::testing::eventually([&] { return accepted->arrived().count == 15; }));
    EXPECT_EQ(toString(accepted->arrived().opening), "01234567");
    EXPECT_EQ(host.readText(10), "56789abcde");
    EXPECT_EQ(accepted->arrived().count, 15u);
    client.cancelAndWait();
    host.cancelAndWait();
}

TEST(SocketStreamNetwork, CancelAnswersWaitingReceivesAndIsTheLastState) {
    Server server;
    Watched client(dial("127.0.0.1", server.listener->port()));
    client.start();
    ASSERT_TRUE(client.waitFor("ready"));
    auto pending = client.receiveLater(10);
    client.transport->cancel();
    client.transport->cancel();
    const Read r = pending.get();
    EXPECT_FALSE(r.bytes);
    EXPECT_TRUE(r.complete);
    EXPECT_FALSE(r.error);
    const Read after = client.receive(10);
    EXPECT_EQ(after.error, ChannelTransportError("Operation canceled"));
    auto done = std::make_shared<Inbox<int>>();
    client.sendText("too late", done);
    EXPECT_TRUE(done->waitCount(1));
    ASSERT_TRUE(client.waitFor("cancelled"));
    client.queue->sync([] {});
    EXPECT_EQ(client.states->items(), (std::vector<std::string>{"ready", "cancelled"}));
}

TEST(SocketStream, CancelBeforeStartReportsOnlyCancelled) {
    Watched client(dial("127.0.0.1", 9));
    auto done = std::make_shared<Inbox<int>>();
    client.sendText("never sent", done);
    client.transport->cancel();
    EXPECT_TRUE(done->waitCount(1)); // completed by the cancel
    // Two starts after a cancel: together they report one "cancelled" and no "ready".
    client.start();
    client.start();
    ASSERT_TRUE(client.waitFor("cancelled"));
    client.queue->sync([] {});
    EXPECT_EQ(client.states->items(), std::vector<std::string>{"cancelled"});
}

TEST(SocketStream, LookupFailuresAreWaitingWithTheirText) {
    struct Case {
        SocketTransport::LookUp lookUp;
        double limit;
        std::string expected;
    };
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    // Three ways a lookup can fail: it throws its own text, it finds no address, or it outlasts
    // the limit. The third blocks on the future until the end of the test, well past its limit of
    // 0.2.
    const std::vector<Case> cases = {
        {[](const std::string&, std::uint16_t, bool) -> std::vector<Sock::Address> {
             throw Sock::ResolveError("cannot find mac.example: unknown name");
         },
         10, "waiting: cannot find mac.example: unknown name"},
        {[](const std::string&, std::uint16_t, bool) { return std::vector<Sock::Address>{}; }, 10,
         "waiting: cannot find mac.example: no address"},
        {[released](const std::string&, std::uint16_t, bool) {
             released.wait();
             return std::vector<Sock::Address>{};
         },
         0.2, "waiting: cannot find mac.example: the lookup was given up on at the time limit"},
    };
    for (const auto& c : cases) {
        Watched client(dial("mac.example", 47800, c.limit));
        client.transport->setLookUp(c.lookUp);
        client.start();
        EXPECT_TRUE(client.waitForPrefix("waiting"));
        EXPECT_EQ(client.states->items().at(0), c.expected);
        client.cancelAndWait();
    }
    // Lets the abandoned lookup return. It must come after the loop, or the third case would find
    // no address and not run into its limit.
    release->set_value();
}

TEST(SocketHelpersNetwork, ClosingOnAQueueWaitsForWorkQueuedBeforeAndCountsOnce) {
    const CensusMark before;
    const auto opened = Sock::openPassive("127.0.0.1", 0, true);
    ASSERT_EQ(opened.outcome, Sock::Passive::Outcome::ready);
    // A copy to work on, since closeOnQueue resets it to -1; opened.fd keeps the number, so later
    // work can ask whether the socket is still open.
    int fd = opened.fd;
    bool scheduled = false;
    auto queue = platform::ManualQueue::make("closer");
    auto keep = std::make_shared<int>(0);
    const std::weak_ptr<int> kept = keep;
    bool openForLaterWork = false;
    // Asked from inside the queue, twice, with work already queued behind it.
    queue->async([&] {
        // Neither call closes anything here: the first queues the close behind the work already
        // waiting and hands it `keep`, and the second adds nothing. That makes three blocks for
        // the drain: this one, the port check and the close.
        Sock::closeOnQueue(fd, scheduled, *queue, std::move(keep));
        Sock::closeOnQueue(fd, scheduled, *queue, nullptr);
        EXPECT_EQ(fd, -1);
        EXPECT_FALSE(kept.expired());
    });
    queue->async([&] { openForLaterWork = Sock::localPort(opened.fd).has_value(); });
    EXPECT_EQ(queue->drain(), 3u);
    EXPECT_TRUE(openForLaterWork);
    EXPECT_TRUE(kept.expired());
    Sock::closeLeft(fd, scheduled); // nothing left to close

    const auto other = Sock::openPassive("127.0.0.1", 0, true);
    ASSERT_EQ(other.outcome, Sock::Passive::Outcome::ready);
    // Nothing was scheduled for this socket, so closeLeft closes it directly; otherwise the census
    // below would still count it.
    Sock::closeLeft(other.fd, false);
    EXPECT_TRUE(before.allEnded());
}

TEST(SocketStream, HelpersWriteAddressesPlainly) {
    // A mapped prefix goes when dotted IPv4 follows it, in either letter case, and a zone is cut
    // off. "::ffff:abcd" stays, as no dotted address follows.
    const std::vector<std::pair<std::string, std::string>> plain = {
        {"::FFFF:10.0.0.7", "10.0.0.7"}, {"::ffff:192.168.1.4", "192.168.1.4"},
        {"fe80::1%en0", "fe80::1"},      {"::ffff:abcd", "::ffff:abcd"},
        {"10.0.0.2", "10.0.0.2"},        {"", ""},
    };
    for (const auto& [in, out] : plain)
        EXPECT_EQ(SocketTransport::plainIP(in), out) << in;
    EXPECT_EQ(Sock::writtenFamily("192.168.1.4"), net::familyInet);
    EXPECT_EQ(Sock::writtenFamily("fe80::1%eth0"), net::familyInet6);
    EXPECT_EQ(Sock::writtenFamily("mac.local"), std::nullopt);
    const auto v6 = Sock::resolve("::1", 80, true, false);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(Sock::text(v6[0]), std::optional<std::string>("::1"));
    EXPECT_THROW(Sock::resolve("not an address", 80, true, false), Sock::ResolveError);
}

TEST(SocketConnector, RefusesWhatSocketsCannotDoAndBoundsTheTimeLimit) {
    SocketConnector connector;
    struct Refusal {
        HostEndpoint endpoint;
        ConnectionWishes wishes;
        std::string text;
    };
    const ConnectionWishes none;
    ConnectionWishes held;
    held.interface = LinkInterface("en5", DirectLink::Kind::wired);
    const std::vector<Refusal> refusals = {
        {HostEndpoint::service("Mac", "_quorvane._tcp", "local."), none,
         "a service found on the network cannot be looked up over this system's own sockets"},
        {HostEndpoint::hostPort("10.0.0.2", 47800), held,
         "this system's own sockets cannot hold a connection to one interface"},
    };
    for (const auto& r : refusals) {
        Watched t(std::dynamic_pointer_cast<SocketTransport>(connector.transport(r.endpoint, r.wishes)));
        ASSERT_TRUE(t.transport);
        t.start();
        EXPECT_TRUE(t.waitFor("waiting: " + r.text));
        t.cancelAndWait();
    }
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    // Missing, zero, negative, infinite and NaN wishes fall back to 10, a usable one such as 2.5
    // is kept, and a large one is held to 86400. NaN is neither above nor below any bound, so a
    // plain range check does not catch it.
    const std::vector<std::pair<std::optional<double>, double>> limits = {
        {std::nullopt, 10}, {0, 10}, {-1, 10}, {inf, 10}, {nan, 10}, {2.5, 2.5}, {100000, 86400}};
    for (const auto& [wished, expected] : limits) {
        auto t = std::dynamic_pointer_cast<SocketTransport>(
            connector.transport(HostEndpoint::hostPort("127.0.0.1", 1), {false, std::nullopt, wished}));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->connectTimeout(), expected);
    }
}

namespace {

// A record: its 4-byte big-endian length and that many bytes of `fill`.
Bytes record(std::uint32_t length, std::uint8_t fill) {
    // The highest byte goes first and each conversion keeps the low 8 bits: 300000 is 0x000493E0
    // and becomes 0, 4, 147, 224. The length does not count its own 4 bytes.
    Bytes out{std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
              std::uint8_t(length)};
    out.insert(out.end(), length, fill);
    return out;
}

// The lengths of the records that make up `block` exactly; none when it ends inside one.
std::optional<std::vector<std::uint32_t>> wholeRecords(const Bytes& block) {
    // Walks from length to length and succeeds only when the last step lands exactly on the end: a
    // block of 64 bytes whose length says 60 gives one entry. An empty block gives an empty list,
    // which is not the same as none.
    std::vector<std::uint32_t> lengths;
    std::size_t at = 0;
    while (at < block.size()) {
        if (block.size() - at < 4) return std::nullopt;
        // Each byte is widened before the shift; as a plain int, a first byte of 128 or more would
        // reach the sign bit.
        const std::uint32_t length = std::uint32_t{block[at]} << 24 | std::uint32_t{block[at + 1]} << 16 |
                                     std::uint32_t{block[at + 2]} << 8 | std::uint32_t{block[at + 3]};
        // The check above guarantees at least 4 bytes, so this subtraction cannot wrap below zero.
        if (block.size() - at - 4 < length) return std::nullopt;
        lengths.push_back(length);
        at += 4 + std::size_t{length};
    }
    return lengths;
}

} // namespace

// Records kept whole arrive in blocks that end with a record, whatever the reads cut: pieces larger than one
// read, records around the buffer's limit, small ones between them. A length beyond the largest ends the
// cutting, and the rest still arrives as it came.
TEST(SocketStreamNetwork, RecordsKeptWholeArriveInBlocksThatEndWithARecord) {
    Server server;
    Watched client(dial("127.0.0.1", server.listener->port()));
    client.start();
    Watched host(server.next(0));
    host.start();
    ASSERT_TRUE(client.waitFor("ready"));
    ASSERT_TRUE(host.waitFor("ready"));
    // Set before the first byte is sent, so the cutting starts at a record's beginning. The limit
    // of 1048576 is above the largest record used here, 300000.
    host.transport->keepRecordsWhole(1 << 20);

    Bytes stream;
    std::vector<std::uint32_t> lengths;
    for (int i = 0; i < 40; ++i) {
        // The first condition wins: i = 24 satisfies both and gets 60. Of the 40 records 8 are
        // small, 5 have 300000 bytes and the other 27 all differ in length, so a lost one shows up
        // in `seen`.
        const std::uint32_t length = i % 5 == 4 ? 60 : i % 7 == 3 ? 300000 : 131110 + std::uint32_t(i);
        const Bytes one = record(length, std::uint8_t(i));
        stream.insert(stream.end(), one.begin(), one.end());
        lengths.push_back(length);
    }
    // Sent in pieces that end inside records.
    for (std::size_t at = 0; at < stream.size(); at += 99991)
        client.transport->send(Bytes(stream.begin() + std::ptrdiff_t(at),
                                     stream.begin() + std::ptrdiff_t(std::min(stream.size(), at + 99991))));
    Bytes got;
    std::vector<std::uint32_t> seen;
    while (got.size() < stream.size()) {
        const Read r = host.receive(4 << 20);
        ASSERT_TRUE(r.bytes) << (r.error ? r.error->text() : "no bytes");
        const auto whole = wholeRecords(*r.bytes);
        ASSERT_TRUE(whole) << "a block of " << r.bytes->size() << " bytes ends inside a record";
        seen.insert(seen.end(), whole->begin(), whole->end());
        got.insert(got.end(), r.bytes->begin(), r.bytes->end());
    }
    EXPECT_EQ(seen, lengths);
    EXPECT_TRUE(got == stream);

    // Not records after all: what comes is handed on as it came.
    const Bytes tooLong = record(5000, 9);
    // All earlier bytes have been taken, so the new limit meets the stream at a record's start.
    // The next length, 5000, is beyond 1000.
    host.transport->keepRecordsWhole(1000);
    client.transport->send(tooLong);
    // 5004 bytes are expected in whatever pieces they come; here only the content is compared, not
    // where the blocks end.
    Bytes rest;
    while (rest.size() < tooLong.size()) {
        const Read r = host.receive(4 << 20);
        ASSERT_TRUE(r.bytes);
        rest.insert(rest.end(), r.bytes->begin(), r.bytes->end());
    }
    EXPECT_TRUE(rest == tooLong);
    client.cancelAndWait();
    host.cancelAndWait();
}
