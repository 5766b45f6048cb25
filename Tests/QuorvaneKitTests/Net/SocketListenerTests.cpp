#include "QuorvaneKit/Net/SocketListener.hpp"
#include "Support/Inbox.hpp"
#include "Support/SocketCensusMark.hpp"

#include <cerrno>
#include <future>
#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::testing::CensusMark;
using quorvane::testing::Inbox;
namespace net = quorvane::platform::net;

namespace {

using Accepted = Inbox<std::shared_ptr<SocketTransport>>;

std::shared_ptr<SocketTransport> dialAndWait(const std::string& host, std::uint16_t port,
                                             const std::shared_ptr<platform::SerialQueue>& queue) {
    auto t = std::make_shared<SocketTransport>(host, port, 10, false);
    auto ready = std::make_shared<std::promise<std::string>>();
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
    EXPECT_EQ(read->get_future().get(), std::make_pair(false, true));
    host->cancel();
    listener->cancel();
    queue->sync([] {});
}
