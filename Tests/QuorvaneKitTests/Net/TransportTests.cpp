/*
 * Checks a datagram transport that stands for a failed setup, and the value types that transports
 * share. A hand-drained queue holds the transport's reports back, so a test can run its whole
 * sequence of calls and then read the reports in order. The other tests fix what counts as equal
 * among interfaces, endpoints, wishes, errors and states, since sets and comparisons rest on it.
 */
#include "QuorvaneKit/Net/Transport.hpp"

#include <gtest/gtest.h>
#include <unordered_set>

using namespace quorvane;
using Kind = DirectLink::Kind;

namespace {

// The state callback captures this, so the fixture must stay where it was built until the queue
// has been drained.
struct UnmadeFixture {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("owner");
    std::vector<std::string> states;
    UnmadeDatagramTransport transport{ChannelTransportError("en5 is gone")};
    void start() {
        transport.start(
            queue, [this](const DatagramTransportState& s) { states.push_back(describe(s)); },
            [](Bytes, std::uint64_t) { ADD_FAILURE() << "no datagram ever"; });
    }
};

} // namespace

TEST(UnmadeDatagramTransport, ReportsItsErrorOnceAndCancelledLast) {
    struct Case {
        std::string steps; // s: start, c: cancel
        std::vector<std::string> states;
    };
    // A second start or cancel adds nothing, and a start after cancel reports just the
    // cancellation. "cc" stays empty because no start handed over a callback.
    const std::vector<Case> cases = {
        {"ss", {"waiting: en5 is gone"}},
        {"sc", {"waiting: en5 is gone", "cancelled"}},
        {"cs", {"cancelled"}},
        {"cc", {}},
        {"sccs", {"waiting: en5 is gone", "cancelled"}},
    };
    for (const auto& c : cases) {
        UnmadeFixture f;
        for (char step : c.steps) {
            if (step == 's')
                f.start();
            else
                f.transport.cancel();
            EXPECT_TRUE(f.states.empty()) << "reports are never made in the caller's call";
        }
        f.transport.send(toBytes("ignored"));
        // Cancelling does not withdraw a waiting report that is already due: for "sc" both come
        // out here, in call order.
        f.queue->drain();
        EXPECT_EQ(f.states, c.states) << c.steps;
        EXPECT_EQ(f.transport.interface(), std::nullopt);
    }
}

TEST(Transport, InterfacesWithAndWithoutASystemHandleDiffer) {
    const LinkInterface byName("lo", Kind::loopback);
    const LinkInterface fromSystem(*platform::net::interfaceNamed("lo"));
    EXPECT_EQ(fromSystem.name, "lo");
    EXPECT_EQ(fromSystem.kind, Kind::loopback);
    // Name and kind match, so the system handle alone makes these two unequal.
    EXPECT_NE(byName, fromSystem);
    EXPECT_EQ(byName, LinkInterface("lo", Kind::loopback));
    EXPECT_NE(byName, LinkInterface("lo", Kind::other));
    EXPECT_FALSE(byName.nwInterface());
    EXPECT_TRUE(fromSystem.nwInterface());

    const auto a = HostEndpoint::service("Mac", "_quorvane._tcp", "local.", byName);
    const auto b = HostEndpoint::service("Mac", "_quorvane._tcp", "local.", fromSystem);
    EXPECT_NE(a, b);
    EXPECT_NE(HostEndpoint::hostPort("Mac", 1), HostEndpoint::hostPort("Mac", 2));
    // a goes in twice, so four items leave three; hash and equality have to agree for that.
    std::unordered_set<HostEndpoint> endpoints{a, b, a, HostEndpoint::hostPort("10.0.0.2", 47800)};
    EXPECT_EQ(endpoints.size(), 3u);
    std::unordered_set<ConnectionWishes> wishes{{}, {true, std::nullopt, 3.0}, {}, {false, byName, {}}};
    EXPECT_EQ(wishes.size(), 3u);
}

TEST(Transport, ErrorsAndStates) {
    const ChannelTransportError refused("Connection refused", true);
    EXPECT_EQ(refused.description(), "Connection refused");
    EXPECT_STREQ(refused.what(), "Connection refused");
    EXPECT_NE(refused, ChannelTransportError("Connection refused", false));
    EXPECT_EQ(ChannelTransportState(TransportWaiting{refused}),
              ChannelTransportState(TransportWaiting{refused}));
    EXPECT_NE(ChannelTransportState(TransportWaiting{refused}),
              ChannelTransportState(TransportFailed{refused}));
    // The refused flag adds the ", refused" ending here, while description() above leaves it out.
    EXPECT_EQ(describe(ChannelTransportState(TransportWaiting{refused})),
              "waiting: Connection refused, refused");
}
