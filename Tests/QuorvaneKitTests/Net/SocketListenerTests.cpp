/*
 * Checks a stream listener on loopback: one port for both address families, the failure on a taken
 * port, the effect of cancel, and many connections on one loop. Clients are dialled with a helper
 * that returns after the first state, while accepted transports reach the test through an inbox
 * filled from the listener's handler. The test starts accepted transports itself when it wants to
 * read from them. Tests that count sockets take their mark first and drop their references before
 * comparing.
 */
#include "QuorvaneKit/Net/SocketListener.hpp"
#include "Support/Inbox.hpp"
#include "Support/SocketCensusMark.hpp"

#include <cerrno>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <set>

using namespace quorvane;
using quorvane::testing::CensusMark;
using quorvane::testing::Inbox;
namespace net = quorvane::platform::net;

namespace {

using Accepted = Inbox<std::shared_ptr<SocketTransport>>;

// Dials and blocks until the transport reports its first state, which has to be "ready". The wait
// has no limit of its own: it relies on the transport reporting a failure once its own limit of 10
// has passed. Do not call this on `queue`, since the state that ends the wait is delivered there.
std::shared_ptr<SocketTransport> dialAndWait(const std::string& host, std::uint16_t port,
                                             const std::shared_ptr<platform::SerialQueue>& queue) {
    auto t = std::make_shared<SocketTransport>(host, port, 10, false);
    auto ready = std::make_shared<std::promise<std::string>>();
    // Later states, such as "cancelled", come to the same handler, and setting a promise twice
    // throws.
    auto once = std::make_shared<std::once_flag>();
    t->start(queue, [ready, once](const ChannelTransportState& s) {
        std::call_once(*once, [&] { ready->set_value(describe(s)); });
    });
    EXPECT_EQ(ready->get_future().get(), "ready");
    return t;
}

} // namespace

TEST(SocketListenerNetwork, OnePortForBothLoopbackFamiliesAndEverythingEndsAtCancel) {
    const CensusMark before;
    auto queue = platform::SerialQueue::make("test server");
    auto accepted = std::make_shared<Accepted>();
    std::vector<std::shared_ptr<SocketTransport>> clients;
    {
        auto listener = std::make_shared<SocketListener>(0, true);
        ASSERT_NE(listener->port(), 0);
        listener->start(queue, [accepted](auto t) { accepted->put(t); });
        clients.push_back(dialAndWait("127.0.0.1", listener->port(), queue));
        clients.push_back(dialAndWait("::1", listener->port(), queue));
        ASSERT_TRUE(accepted->waitCount(2));
        // A set, because the order in which the two families are accepted is not fixed.
        std::set<std::string> peers;
        for (const auto& t : accepted->items())
            peers.insert(t->remoteIP().value_or("?"));
        EXPECT_EQ(peers, (std::set<std::string>{"127.0.0.1", "::1"}));
        listener->cancel();
    }
    for (const auto& t : clients)
        t->cancel();
    for (const auto& t : accepted->items())
        t->cancel();
    clients.clear();
    accepted = nullptr;
    EXPECT_TRUE(before.allEnded());
}

TEST(SocketListenerNetwork, PortInUseFailsWithTheSystemsText) {
    auto first = std::make_shared<SocketListener>(0, true);
    try {
        // Binding happens in the constructor: the first listener holds the port without having
        // been started.
        SocketListener second(first->port(), true);
        FAIL() << "a second listener on the same port";
    } catch (const ChannelTransportError& e) {
        EXPECT_EQ(e.text(), "cannot listen on 127.0.0.1 port " + std::to_string(first->port()) + ": " +
                                net::errorText(EADDRINUSE));
        EXPECT_FALSE(e.refused());
    }
    first->cancel();
}

TEST(SocketListenerNetwork, StartAfterCancelDoesNothingAndAQuickCloserStillArrives) {
    auto queue = platform::SerialQueue::make("test server");
    auto never = std::make_shared<SocketListener>(0, true);
    never->cancel();
    never->start(queue, [](auto) { ADD_FAILURE() << "cancelled listeners hand out nothing"; });

    auto listener = std::make_shared<SocketListener>(0, true);
    auto accepted = std::make_shared<Accepted>();
    listener->start(queue, [accepted](auto t) { accepted->put(t); });
    auto client = dialAndWait("127.0.0.1", listener->port(), queue);
    client->cancel(); // connects and closes at once
    ASSERT_TRUE(accepted->waitCount(1));
    auto host = accepted->items()[0];
    host->start(queue, [](const ChannelTransportState&) {});
    auto read = std::make_shared<std::promise<std::pair<bool, bool>>>();
    host->receive(10, [read](auto bytes, bool complete, auto) {
        read->set_value({bytes.has_value(), complete});
    });
    // No bytes but complete is how a stream ends whose peer sent nothing.
    EXPECT_EQ(read->get_future().get(), std::make_pair(false, true));
    host->cancel();
    listener->cancel();
    queue->sync([] {});
}

namespace {

// Linux lists one directory per thread of the process under this path, so the entries are counted
// and not read.
int threadsOfThisProcess() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

} // namespace

TEST(SocketListenerNetwork, DozensOfConnectionsShareTheSocketLoopWithoutThreadsOfTheirOwn) {
    constexpr int connections = 40;
    auto queue = platform::SerialQueue::make("test server");
    // Puts the queue to work once, so that a thread it starts for its first block is not counted
    // as new below.
    queue->sync([] {});
    const CensusMark before;
    const int threadsBefore = threadsOfThisProcess();
    auto listener = std::make_shared<SocketListener>(0, true);
    auto accepted = std::make_shared<Accepted>();
    listener->start(queue, [accepted](auto t) { accepted->put(t); });
    std::vector<std::shared_ptr<SocketTransport>> clients;
    for (int i = 0; i < connections; ++i)
        clients.push_back(dialAndWait(i % 2 ? "::1" : "127.0.0.1", listener->port(), queue));
    ASSERT_TRUE(accepted->waitCount(connections));

    // Every host side answers what it reads with the same bytes and a "!".
    for (const auto& host : accepted->items()) {
        host->start(queue, [](const ChannelTransportState&) {});
        // The transport holds this handler until bytes arrive; a strong pointer in it would keep
        // the transport alive through itself.
        std::weak_ptr<SocketTransport> weak = host;
        host->receive(100, [weak](std::optional<Bytes> bytes, bool, auto) {
            if (auto h = weak.lock(); h && bytes) {
                bytes->push_back('!');
                h->send(std::move(*bytes));
            }
        });
    }
    auto answers = std::make_shared<Inbox<std::string>>();
    for (int i = 0; i < connections; ++i) {
        clients[i]->send(toBytes(std::to_string(i)));
        clients[i]->receive(100, [answers](std::optional<Bytes> bytes, bool, auto) {
            answers->put(bytes ? toString(*bytes) : "nothing");
        });
    }
    ASSERT_TRUE(answers->waitCount(connections));
    const auto items = answers->items();
    // Answers come in any order. Forty answers that include forty different texts mean each client
    // was heard exactly once.
    const std::set<std::string> heard(items.begin(), items.end());
    for (int i = 0; i < connections; ++i)
        EXPECT_EQ(heard.count(std::to_string(i) + "!"), 1u) << i;
    // Two listening sockets and both ends of every connection wait on the one loop.
    EXPECT_EQ(SocketCensus::shared().registrations() - before.registrations, 2 + 2 * connections);
    // The line above expects 2 + 2 * 40 = 82 registrations. A thread for each connection would add
    // at least 40 here, so fewer than 4 rules that out.
    EXPECT_LT(threadsOfThisProcess() - threadsBefore, 4);

    listener->cancel();
    for (const auto& t : clients)
        t->cancel();
    for (const auto& t : accepted->items())
        t->cancel();
    // Lets queued callbacks finish first, as they may still hold transports; then the last
    // references go and the census can fall back to the mark.
    queue->sync([] {});
    clients.clear();
    accepted = nullptr;
    EXPECT_TRUE(before.allEnded());
}
