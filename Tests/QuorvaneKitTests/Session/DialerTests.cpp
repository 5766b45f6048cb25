/*
 * Races several routes to one host against each other, with no network and no real clock. Each
 * test scripts how the far ends behave, builds a dialer from routes with start delays, then steps
 * two manual queues, one for the dialer and one for the hosts it reaches. For each attempt the
 * connector hands out one end of an in-memory pair, and where the script asks for an answer it
 * runs a responder control channel on the other end. Outcomes, log lines and the connector's
 * record of attempts pile up on shared objects and are compared afterwards. Route building and the
 * sorting of end causes are tested directly, without queues.
 */
#include "QuorvaneKit/Session/Dialer.hpp"

#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"
#include "Support/MemoryTransport.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quorvane {
namespace {

using platform::ManualQueue;
using testing::MemoryTransport;
using Route = Dialer::Route;

// Used both by the address helper and in the call to Dialer::routes, so expected and built routes
// can compare equal.
constexpr std::uint16_t port = 47800;

// How the far end of one route behaves.
enum class Peer { answers, otherHost, refuses, timesOut, hangsUp, silent };

// Hands out in-memory streams whose far ends behave as the test scripted, keyed by address, by pinned
// interface name, or "service".
class ScriptedConnector final : public ChannelConnector {
public:
    // The key must be the one whose public bytes the dialer is told to expect, otherwise a peer
    // scripted to answer would behave like another host.
    ScriptedConnector(DeviceKey hostKey, std::shared_ptr<HandshakeReplayGuard> guard,
                      std::shared_ptr<ManualQueue> hostQueue)
        : hostKey_(std::move(hostKey)), guard_(std::move(guard)), hostQueue_(std::move(hostQueue)) {}

    // Looked up with at(), so a route the test forgot to script throws instead of quietly behaving
    // like some default.
    std::map<std::string, Peer> peers;
    std::map<std::string, LinkInterface> interfaces;
    // Attempts in the order they were opened, across all dialers of one test. It is mutable, like
    // the other records here, because transport() is const.
    mutable std::vector<std::string> made;
    // Holds the latest near end for each key, so a second attempt under the same key replaces the
    // first. Sharing ownership lets a test ask whether the end was cancelled after the dialer has
    // let go of it.
    mutable std::map<std::string, std::shared_ptr<MemoryTransport>> nearEnds;

    static std::string keyOf(const HostEndpoint& endpoint, const ConnectionWishes& wishes) {
        if (const auto* hostPort = std::get_if<HostEndpoint::HostPort>(&endpoint.value))
            return hostPort->host;
        return wishes.interface ? wishes.interface->name : "service";
    }

    // The attempt is recorded first and the far end is set up before the near end is returned, so
    // the dialer receives a transport whose behaviour is already decided.
    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes& wishes) const override {
        const std::string key = keyOf(endpoint, wishes);
        made.push_back(key);
        auto [near, far] = MemoryTransport::pair();
        switch (peers.at(key)) {
        case Peer::answers:
            answer(far, hostKey_);
            break;
        case Peer::otherHost:
            answer(far, DeviceKey());
            break;
        case Peer::refuses:
            // Refusal and timeout both start the transport in a waiting state. They differ in the
            // error's text and in the flag passed here, and the failure tests expect only the
            // refused addresses to be listed.
            near->startWith(TransportWaiting{ChannelTransportError("connection refused", true)});
            break;
        case Peer::timesOut:
            near->startWith(TransportWaiting{ChannelTransportError("timed out")});
            break;
        case Peer::hangsUp:
            // The far end is gone before the dialer even holds the near one. The failure test
            // still expects this to count as having reached a host, unlike a refusal or a timeout.
            far->cancel();
            break;
        case Peer::silent:
            // Without this the last local reference would go when the function returns. Kept, the
            // far end stays in existence and says nothing, leaving the attempt open until the
            // dialer ends it.
            keptFar_.push_back(far);
            break;
        }
        nearEnds[key] = near;
        // A key with no entry yields a transport without a known interface, which the log test
        // expects to be reported as not named.
        const auto interface = interfaces.find(key);
        return std::make_shared<testing::DressedTransport>(
            near, interface == interfaces.end() ? std::nullopt : std::optional(interface->second));
    }

private:
    // Both kinds of answering host run this same code and reply ok; only the key differs. The
    // dialer was given the public bytes of hostKey_, so a freshly made DeviceKey is what turns the
    // peer into another host.
    void answer(std::shared_ptr<MemoryTransport> far, const DeviceKey& key) const {
        auto host =
            ControlChannel::over(std::move(far), hostQueue_, ControlChannel::Responder{key, guard_, {}});
        // Set before start(), so the handler is in place when the first request arrives. The host
        // name is read back by the test that checks the winning channel's reply.
        host->setOnRequest([](const Bytes&, const HandshakeRequest&) {
            HandshakeReply reply;
            reply.status = HandshakeStatus::ok;
            reply.hostName = "Studio";
            return std::optional(ControlChannel::Answer{reply, true});
        });
        host->start();
        // The channel would otherwise lose its last local owner here, before the host queue has
        // been drained to run the handshake.
        hosts_.push_back(host);
    }

    DeviceKey hostKey_;
    std::shared_ptr<HandshakeReplayGuard> guard_;
    std::shared_ptr<ManualQueue> hostQueue_;
    mutable std::vector<std::shared_ptr<ControlChannel>> hosts_;
    mutable std::vector<std::shared_ptr<MemoryTransport>> keptFar_;
};

// Goes by the name alone, ignoring the link's kind: bridge1 counts as a cable although its kind is
// other, while en0 does not even when it is wired. The note is easy to spot in a log line, as in
// "bridge0 note".
LinkJudge testJudge() {
    return LinkJudge{[](const LinkInterface& i) { return i.name.starts_with("bridge"); },
                     [](const LinkInterface& i) { return i.name + " note"; }};
}

// The label is the address text itself, which is how tests recognise the winner. The delay is in
// seconds after the start of the race.
Route address(const std::string& text, double delay) {
    return Route(HostEndpoint::hostPort(text, port), text, true, delay);
}

const HostEndpoint service = HostEndpoint::service("Studio", "_quorvane._tcp", "local.");

class DialerTest : public ::testing::Test {
protected:
    DeviceKey hostKey;
    DeviceKey deviceKey;
    testing::TempFolder folder;
    std::shared_ptr<ManualQueue> queue = ManualQueue::make("dialer");
    std::shared_ptr<ManualQueue> hostQueue = ManualQueue::make("host");
    // Members are initialised in declaration order, so hostKey, folder and hostQueue must stay
    // above this one.
    std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>(
        hostKey, std::make_shared<HandshakeReplayGuard>(folder / "handshake-replay"), hostQueue);
    std::vector<Dialer::Outcome> outcomes;
    std::vector<bool> onQueue;
    std::vector<std::string> lines;

    // Returns the dialer without starting it. The caller has to keep the pointer, since releasing
    // it stops the race. The log is attached before start(), so lines from the very first attempt
    // are caught too.
    std::shared_ptr<Dialer> dial(std::vector<Route> routes, bool quiet = false) {
        auto dialer =
            Dialer::make(std::move(routes), connector, testJudge(), deviceKey, hostKey.publicKeyBytes(),
                         HandshakeRequest{HandshakeIntent::connect, "Test Device", std::nullopt, "mac"},
                         queue, quiet, [this](Dialer::Outcome outcome) {
                             // Asked inside the callback, because whether the queue is current
                             // can't be found out once the callback has returned.
                             onQueue.push_back(queue->isCurrent());
                             outcomes.push_back(std::move(outcome));
                         });
        dialer->setLog([this](std::string_view line) { lines.emplace_back(line); });
        return dialer;
    }

    void settle() {
        // A handshake bounces between the queues, as work on one can post to the other. The sum
        // makes every pass drain both, which a short-circuiting test would not, and the loop ends
        // after a pass in which neither had anything to run.
        while (queue->drain() + hostQueue->drain() > 0) {
        }
    }
    // Only the dialer's clock moves; the host queue is merely drained.
    void advance(double s) {
        queue->advance(platform::seconds(s));
        settle();
    }

    // With no outcome at() throws, and with a failure std::get does, so a caller never goes on
    // with a wrong value. The reference points into outcomes and must not be used after that
    // vector is cleared or grows.
    const Dialer::Answered& answered() {
        EXPECT_EQ(outcomes.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<Dialer::Answered>(outcomes.at(0)));
        return std::get<Dialer::Answered>(outcomes.at(0));
    }
};

TEST(DialerRoutes, RacingOrderAndDelays) {
    const LinkInterface bridge0("bridge0", DirectLink::Kind::wired);
    const LinkInterface bridge1("bridge1", DirectLink::Kind::other);
    const LinkInterface en0("en0", DirectLink::Kind::wired);
    struct Case {
        const char* name;
        std::optional<FoundHost> nearby;
        std::vector<std::string> addresses;
        std::vector<Route> expected;
    };
    // Delays go by group, not by route. With cables, those start at 0, the unpinned service at
    // 0.25 and every address at 0.5; without cables the service moves to 0 and addresses to 0.25;
    // out of sight, addresses start at 0. Order within a group is kept, and an address listed
    // twice is tried twice.
    const std::vector<Case> cases = {
        {"two cables and two addresses",
         FoundHost(service, "Studio", false, {bridge0, bridge1, en0}, {bridge0, bridge1}),
         {"10.0.0.5", "100.70.1.2"},
         {Route(service, "cable", false, 0, bridge0), Route(service, "cable", false, 0, bridge1),
          Route(service, "local network", false, 0.25), address("10.0.0.5", 0.5),
          address("100.70.1.2", 0.5)}},
        {"in sight without a cable; empty address skipped",
         FoundHost(service, "Studio", false, {en0}, {}),
         {"", "10.0.0.5"},
         {Route(service, "local network", false, 0), address("10.0.0.5", 0.25)}},
        {"a cable the judge no longer accepts",
         FoundHost(service, "Studio", false, {en0}, {en0}),
         {"10.0.0.5"},
         {Route(service, "local network", false, 0), address("10.0.0.5", 0.25)}},
        {"not in sight: every address at once",
         std::nullopt,
         {"10.0.0.5", "studio.tail.ts.net", "10.0.0.5"},
         {address("10.0.0.5", 0), address("studio.tail.ts.net", 0), address("10.0.0.5", 0)}},
        {"nothing to try", std::nullopt, {"", ""}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto routes = Dialer::routes(c.nearby, c.addresses, port, testJudge());
        EXPECT_EQ(routes, c.expected);
        // The time limit is handed to start() for the race as a whole, so no single route carries
        // one.
        for (const auto& route : routes)
            EXPECT_FALSE(route.wishes.timeLimit);
    }
}

// The announcement alone is not enough: with an empty cable list the answer is no, and adding
// bridge0 turns it to yes.
TEST(DialerRoutes, FoundHostOffersCablePairingOnlyOverACable) {
    FoundHost host(service, "Studio", true, {}, {});
    host.announcesCablePairing = true;
    EXPECT_FALSE(host.offersCablePairing());
    host.cables.push_back(LinkInterface("bridge0", DirectLink::Kind::wired));
    EXPECT_TRUE(host.byCable());
    EXPECT_TRUE(host.offersCablePairing());
}

TEST_F(DialerTest, FirstHandshakeWinsAndTheOthersAreClosed) {
    connector->peers = {{"10.0.0.1", Peer::silent}, {"10.0.0.2", Peer::answers}, {"10.0.0.3", Peer::answers}};
    auto dialer = dial({address("10.0.0.1", 0), address("10.0.0.2", 0.25), address("10.0.0.3", 0.5)});
    dialer->start(8);
    settle();
    EXPECT_TRUE(outcomes.empty());

    advance(0.25);
    const auto& won = answered();
    EXPECT_EQ(won.route, "10.0.0.2");
    ASSERT_TRUE(won.channel->reply());
    EXPECT_EQ(won.channel->reply()->hostName, "Studio");
    EXPECT_EQ(onQueue, std::vector<bool>{true});
    EXPECT_TRUE(connector->nearEnds.at("10.0.0.1")->cancelled());

    // The winner carries none of the dialer's handlers, and later routes are never tried.
    won.channel->close("caller is done");
    // Goes past both the third route's start at 0.5 and the limit of 8, so neither a late attempt
    // nor the timer may add a second outcome.
    advance(10);
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(connector->made, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    for (const auto& line : lines)
        EXPECT_EQ(line.find("caller is done"), std::string::npos) << line;
}

// Both attempts are open before either answers, so the loser has to be closed, not just left
// untried. Settling runs both handshakes as far as they go, and the winner's end must stay open.
TEST_F(DialerTest, OfTwoRoutesAnsweringTogetherOnlyTheFirstIsReported) {
    connector->peers = {{"10.0.0.1", Peer::answers}, {"10.0.0.2", Peer::answers}};
    auto dialer = dial({address("10.0.0.1", 0), address("10.0.0.2", 0)});
    dialer->start(8);
    settle();
    EXPECT_EQ(answered().route, "10.0.0.1");
    EXPECT_TRUE(connector->nearEnds.at("10.0.0.2")->cancelled());
    EXPECT_FALSE(connector->nearEnds.at("10.0.0.1")->cancelled());
}

TEST_F(DialerTest, FailsOnceEveryRouteHasClosed) {
    struct Case {
        const char* name;
        std::map<std::string, Peer> peers;
        Dialer::Failed expected;
    };
    // The expected pair says whether some host was reached, then which addresses refused, in route
    // order. A hang-up beside a timeout gives true and an empty list; another host beside a
    // refusal gives true and 10.0.0.2.
    const std::vector<Case> cases = {
        {"refused and timed out",
         {{"10.0.0.1", Peer::timesOut}, {"10.0.0.2", Peer::refuses}},
         {false, {"10.0.0.2"}}},
        {"both refused",
         {{"10.0.0.1", Peer::refuses}, {"10.0.0.2", Peer::refuses}},
         {false, {"10.0.0.1", "10.0.0.2"}}},
        {"hung up during the handshake",
         {{"10.0.0.1", Peer::hangsUp}, {"10.0.0.2", Peer::timesOut}},
         {true, {}}},
        {"another host answered",
         {{"10.0.0.1", Peer::otherHost}, {"10.0.0.2", Peer::refuses}},
         {true, {"10.0.0.2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so an outcome left from the previous case would break the
        // count below.
        outcomes.clear();
        connector->peers = c.peers;
        auto dialer = dial({address("10.0.0.1", 0), address("10.0.0.2", 0)});
        dialer->start(8);
        settle();
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<Dialer::Failed>(outcomes[0]));
        EXPECT_EQ(std::get<Dialer::Failed>(outcomes[0]), c.expected);
    }
}

TEST_F(DialerTest, TimeLimitEndsTheRaceWithWhatWasGathered) {
    connector->peers = {{"10.0.0.1", Peer::silent}, {"10.0.0.2", Peer::refuses}, {"10.0.0.3", Peer::answers}};
    auto dialer = dial({address("10.0.0.1", 0), address("10.0.0.2", 0), address("10.0.0.3", 9)});
    dialer->start(8);
    settle();
    // 7.9 stops just short of the limit of 8 and the next 0.1 reaches it. The refusal from the
    // start is kept until then, the silent route adds nothing, and the route due at 9 is never
    // opened.
    advance(7.9);
    EXPECT_TRUE(outcomes.empty());

    advance(0.1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(std::get<Dialer::Failed>(outcomes[0]), (Dialer::Failed{false, {"10.0.0.2"}}));
    EXPECT_TRUE(connector->nearEnds.at("10.0.0.1")->cancelled());

    advance(5);
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(connector->made, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(DialerTest, NoRoutesFailAtOnce) {
    auto dialer = dial({});
    dialer->start(8);
    // Checked without draining, so the failure has to be delivered inside start() itself.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(std::get<Dialer::Failed>(outcomes[0]), (Dialer::Failed{false, {}}));
}

TEST_F(DialerTest, CancelOrReleaseStopsEverythingWithoutAnOutcome) {
    connector->peers = {{"10.0.0.1", Peer::silent}, {"10.0.0.2", Peer::answers}};

    auto early = dial({address("10.0.0.1", 0), address("10.0.0.2", 0)});
    early->start(8);
    // Nothing has been drained yet, so the empty record below also shows that start() only queues
    // its first attempts, even those with no delay.
    early->cancel();
    auto released = dial({address("10.0.0.1", 0)});
    released->start(8);
    // Drops the last reference while work is still queued; that work must neither open a route nor
    // report.
    released.reset();
    advance(10);
    EXPECT_TRUE(connector->made.empty());

    auto running = dial({address("10.0.0.1", 0), address("10.0.0.2", 0.25)});
    running->start(8);
    settle();
    // Here one attempt is already open. Cancelling closes it, keeps the route due at 0.25 from
    // starting, and stays silent even when the limit of 8 passes.
    running->cancel();
    advance(10);
    EXPECT_EQ(connector->made, std::vector<std::string>{"10.0.0.1"});
    EXPECT_TRUE(connector->nearEnds.at("10.0.0.1")->cancelled());
    EXPECT_TRUE(outcomes.empty());
}

TEST_F(DialerTest, AnsweredLabelAndLogLine) {
    const LinkInterface bridge0("bridge0", DirectLink::Kind::wired);
    const LinkInterface en0("en0", DirectLink::Kind::wifi);
    struct Case {
        const char* name;
        Route route;
        std::optional<LinkInterface> answeredOn;
        std::string label;
        std::string line;
    };
    // An unpinned service route is relabelled "cable" when the judge accepts the interface it
    // answered on, and the line then says "answered by cable". Pinned routes and addresses keep
    // their label, and a pinned one also names its interface after "over".
    const std::vector<Case> cases = {
        {"service over a cable", Route(service, "local network", false, 0), bridge0, "cable",
         "route local network answered by cable, on bridge0 note"},
        {"service over wifi", Route(service, "local network", false, 0), en0, "local network",
         "route local network answered, on en0 note"},
        {"pinned cable", Route(service, "cable", false, 0, bridge0), bridge0, "cable",
         "route cable over bridge0 answered, on bridge0 note"},
        {"address over a cable keeps its label", address("10.0.0.5", 0), bridge0, "10.0.0.5",
         "route 10.0.0.5 answered, on bridge0 note"},
        {"interface unknown", address("10.0.0.5", 0), std::nullopt, "10.0.0.5",
         "route 10.0.0.5 answered, on an interface not named"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outcomes.clear();
        lines.clear();
        const auto key = ScriptedConnector::keyOf(c.route.endpoint, c.route.wishes);
        connector->peers = {{key, Peer::answers}};
        connector->interfaces.clear();
        if (c.answeredOn) connector->interfaces.emplace(key, *c.answeredOn);
        auto dialer = dial({c.route});
        dialer->start(8);
        settle();
        EXPECT_EQ(answered().route, c.label);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

TEST_F(DialerTest, QuietLogsOnlyTheRoutesThatFailed) {
    connector->peers = {{"10.0.0.1", Peer::refuses}, {"10.0.0.2", Peer::answers}};
    auto dialer = dial({address("10.0.0.1", 0), address("10.0.0.2", 0.25)}, true);
    dialer->start(5);
    settle();
    advance(0.25);
    EXPECT_EQ(answered().route, "10.0.0.2");
    EXPECT_EQ(lines,
              std::vector<std::string>{"route 10.0.0.1: cannot connect: connection refused (refused)"});
}

TEST(DialerReasons, OnlyHandshakeAndProtocolTroubleProveAHost) {
    using Cause = ChannelEnd::Cause;
    const std::vector<std::pair<Cause, bool>> cases = {
        {Cause::closedInHandshake, true},
        {Cause::handshakeNotStarted, true},
        {Cause::protocolError, true},
        {Cause::cannotConnect, false},
        {Cause::connectionLost, false},
        {Cause::transportEnded, false},
        {Cause::owner, false},
        {Cause::peerClosed, false},
    };
    // The cause is printed as a number, so a failing row can be told from the others.
    for (const auto& [cause, expected] : cases)
        EXPECT_EQ(Dialer::reachedAHost(cause), expected) << static_cast<int>(cause);
}

} // namespace
} // namespace quorvane
