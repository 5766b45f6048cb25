// The host's rate control and frame-rate governor against a modelled bottleneck, with the client's loss and
// delay reports travelling back as real feedback datagrams. Time is a manual clock.
#include "QuorvaneKit/Base/SessionClock.hpp"
#include "QuorvaneKit/Media/Feedback.hpp"
#include "QuorvaneKit/Media/FrameRateGovernor.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"
#include "QuorvaneKit/Media/RateController.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t token = 0x5EC0;
constexpr std::uint64_t datagramBytes = 1200;
// One-way delay on the path to the client only; reports go back to the host within the same tick.
constexpr std::uint64_t propagationMicros = 10'000;
constexpr std::int64_t pixels = 2560 * 1440; // needs 6.6 Mbit/s for sharp pictures at 60 fps

struct InFlight {
    std::uint32_t seq;
    std::uint64_t sentHostMicros;
};

// Datagrams on their way, by arrival time (a changed link can reorder them).
using Network = std::multimap<std::uint64_t, InFlight>;

struct Record {
    double at;
    std::int64_t bitrate;
    std::int64_t fecPercent;
    std::int64_t fps;
    double standingDelayMs;
    std::string reason;
};

class Host {
public:
    explicit Host(RateController::Switches switches, std::optional<LinkSimulator> link,
                  double wireLossPercent)
        : link(std::move(link)), wireLoss(wireLossPercent, 0xC0FFEE) {
        rate.apply(switches);
        // Counting starts at the datagram before the first one sent, so the first report's
        // expected count begins at nextSeq and not at zero. The member initializers have run by
        // now, so nextSeq already has its value.
        counted.highestDatagramSeq = nextSeq - 1;
        counted.datagramsReceived = 0;
    }

    // Every 10 ms: pace out the budget of the tick, and once a second decide.
    void tick(std::uint64_t now, Network& network) {
        // A hundredth of a second's bits, as bytes. At 10 Mbit/s a tick adds 12,500 bytes, which
        // is ten datagrams, and the 500 left over carry into the next tick.
        budgetBytes += rate.bitrate() / 100 / 8;
        encodedBits += rate.encoderBitrate() / 100;
        while (budgetBytes >= static_cast<std::int64_t>(datagramBytes)) {
            budgetBytes -= datagramBytes;
            // The number is used up and the bits are counted before either kind of loss, so a
            // dropped datagram leaves a gap the client can count and still appears in what was
            // sent.
            const std::uint32_t seq = nextSeq++;
            sentBits += (datagramBytes + LinkSimulator::headerBytes) * 8;
            std::uint64_t leaves = now;
            if (link) {
                auto departure = link->departure(datagramBytes + LinkSimulator::headerBytes, now);
                if (!departure) continue; // the bottleneck's queue overflowed
                leaves = *departure;
            }
            // Drawn after the bottleneck, so a datagram lost here has still taken its share of the
            // link's capacity.
            if (wireLoss.shouldDrop()) continue;
            // Stamped with the tick rather than the departure, so that time spent in the
            // bottleneck's queue shows up as delay at the client.
            network.emplace(leaves + propagationMicros, InFlight{seq, now});
        }
        if (++ticks % 100 == 0) decide(now);
    }

    void receive(ByteView plaintext, std::uint64_t now) {
        auto datagram = MediaHeader::parse(plaintext);
        ASSERT_EQ(datagram.header.token, token);
        ASSERT_EQ(datagram.header.kind, MediaKind::feedback);
        latest = Feedback::decode(datagram.payload);
        latestAt = now;
        // Reports come every 50 ms but decisions once a second, so lower delays seen in between
        // reach the controller's baseline here.
        if (latest->delayMicros) rate.observe(*latest->delayMicros);
    }

    std::optional<LinkSimulator> link;
    RateController rate{RateController::sessionStart, RateController::sessionMin, RateController::sessionMax};
    SharpnessGovernor governor;
    std::int64_t fps = 60;
    std::vector<Record> history;

private:
    void decide(std::uint64_t now) {
        // Until the first report there is nothing to judge: the controller is not updated, yet the
        // second is still recorded.
        if (latest) {
            const auto counts = latest->countsSince(counted);
            counted = *latest;
            // A delay from a report older than 1.5 s is withheld, since it says nothing of the
            // queue now; the controller then gets no reading instead of an old one.
            const bool fresh = now - latestAt <= 1'500'000;
            rate.update(static_cast<double>(now) / 1e6,
                        {counts.expected, counts.lost, encodedBits,
                         fresh ? latest->delayMicros : std::nullopt, sentBits});
        }
        // Runs after the update, so the governor judges the new encoder rate, and takes its own
        // last answer as the current frame rate.
        fps = governor.update(rate.encoderBitrate(), pixels, 60, fps);
        history.push_back({static_cast<double>(now) / 1e6, rate.bitrate(), rate.fecPercent(), fps,
                           rate.standingDelayMs(), rate.reason()});
        encodedBits = 0;
        sentBits = 0;
    }

    LossSimulator wireLoss;
    // Starts just short of the wrap so that loss accounting has to survive it.
    std::uint32_t nextSeq = 0xFFFF'F000;
    Feedback counted;
    std::optional<Feedback> latest;
    std::uint64_t latestAt = 0;
    std::int64_t budgetBytes = 0;
    std::int64_t encodedBits = 0;
    std::int64_t sentBits = 0;
    int ticks = 0;
};

class Client {
public:
    // Every 10 ms: take what has arrived; every 50 ms report. The client's clock is far from the host's.
    void tick(std::uint64_t hostNow, Network& network, Host& host) {
        const std::uint64_t now = hostNow + clockOffset;
        while (!network.empty() && network.begin()->first <= hostNow) {
            const auto [arrival, datagram] = *network.begin();
            network.erase(network.begin());
            tally.count(datagram.seq);
            // The arrival time and not the tick's, so the 10 ms polling adds nothing to the
            // measured delay. The clock offset is the same for each arrival and drops out because
            // delays are relative.
            delays.add(datagram.sentHostMicros, arrival + clockOffset);
        }
        if (++ticks % 5 == 0 && tally.received() > 0) {
            Feedback feedback;
            feedback.datagramsReceived = tally.received();
            feedback.highestDatagramSeq = tally.highest();
            feedback.delayMicros = delays.recentMinimum(now);
            host.receive(feedback.datagram(token), hostNow);
        }
    }

private:
    static constexpr std::uint64_t clockOffset = 987'654'321'000;
    DatagramTally tally;
    DelayTracker delays;
    int ticks = 0;
};

// Wires both ends to one manual queue. The timer callbacks hold this, so a session has to stay
// where it was built.
struct LinkSession {
    explicit LinkSession(RateController::Switches switches, std::optional<LinkSimulator> link,
                         double lossPercent = 0)
        : host(switches, std::move(link), lossPercent) {
        hostTimer = clock.every(queue, 10ms, [this] { host.tick(clock.now(), network); });
        clientTimer = clock.every(queue, 10ms, [this] { client.tick(clock.now(), network, host); });
    }
    ~LinkSession() {
        // Stopped before the members go, since the callbacks use the clock, the network and both
        // ends.
        hostTimer->stop();
        clientTimer->stop();
    }
    void run(std::chrono::seconds span) { queue->advance(span); }

    const Record& last() const { return host.history.back(); }
    // The records of the seconds in [from, to).
    std::vector<Record> between(double from, double to) const {
        std::vector<Record> out;
        for (const auto& r : host.history)
            if (r.at - start >= from && r.at - start < to) out.push_back(r);
        return out;
    }

    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("host");
    SessionClock clock = SessionClock::manual(queue);
    double start = static_cast<double>(clock.now()) / 1e6;
    Network network;
    Host host;
    Client client;
    std::shared_ptr<SessionTimer> hostTimer, clientTimer;
};

// Gives 0 for no records, which would pass an upper bound unnoticed, so the tests below assert
// that there are records before they check one.
std::int64_t highest(const std::vector<Record>& records, std::int64_t Record::*field) {
    std::int64_t best = 0;
    for (const auto& r : records)
        best = std::max(best, r.*field);
    return best;
}

} // namespace

TEST(RateControlOverALink, FallsWhenTheLinkLosesCapacityAndRecoversWhenItComesBack) {
    LinkSession s({}, LinkSimulator::bottleneck(20));
    s.run(40s);
    const auto settled = s.between(20, 40);
    for (const auto& r : settled) {
        EXPECT_LE(r.bitrate, 24'000'000) << "at " << r.at - s.start;
        EXPECT_GE(r.bitrate, 10'000'000) << "at " << r.at - s.start;
        EXPECT_EQ(r.fps, 60);
    }

    // The link falls to 4 Mbit/s: a queue builds, the controller backs off below the new capacity, and
    // the governor trades frame rate for sharpness.
    s.host.link = LinkSimulator::bottleneck(4);
    s.run(30s);
    // Fifteen seconds are allowed for the back-off. The bound of 4.6 Mbit/s is the 4 Mbit/s link
    // plus one growth step of 15 %.
    const auto starved = s.between(55, 70);
    ASSERT_FALSE(starved.empty());
    EXPECT_LE(highest(starved, &Record::bitrate), 4'600'000);
    for (const auto& r : starved)
        EXPECT_EQ(r.fps, 30) << "at " << r.at - s.start;
    bool sawCongestion = false;
    for (const auto& r : s.between(40, 55))
        sawCongestion |= r.reason.starts_with("congestion");
    EXPECT_TRUE(sawCongestion);

    // Capacity returns: the rate grows back and the frame rate with it.
    s.host.link = LinkSimulator::bottleneck(20);
    s.run(40s);
    const auto recovered = s.between(95, 110);
    ASSERT_FALSE(recovered.empty());
    EXPECT_GE(highest(recovered, &Record::bitrate), 12'000'000);
    EXPECT_LE(highest(recovered, &Record::bitrate), 24'000'000)
        << "and keeps backing off at the link's speed";
    EXPECT_EQ(s.last().fps, 60);
}

TEST(RateControlOverALink, LossOfTheLinksOwnIsCoveredWithParityNotWithALowerRate) {
    LinkSession s({}, std::nullopt, 3);
    s.run(30s);
    for (const auto& r : s.between(10, 30)) {
        EXPECT_GE(r.fecPercent, 15) << "at " << r.at - s.start;
        EXPECT_LE(r.fecPercent, 20) << "at " << r.at - s.start;
    }
    // Growth under light loss is 5 % a second: from 10 Mbit/s it takes 29 such steps to pass the
    // 40 Mbit/s limit, so a much shorter run would not get there.
    EXPECT_EQ(s.last().bitrate, RateController::sessionMax);
    EXPECT_EQ(s.last().reason, "3% loss but no delay: the link's own");

    // The first switch turns parity off and leaves the rate rule alone, so the rate still climbs
    // to the limit.
    LinkSession noFEC({true, false}, std::nullopt, 3);
    noFEC.run(30s);
    EXPECT_EQ(highest(noFEC.host.history, &Record::fecPercent), 0);
    EXPECT_EQ(noFEC.last().bitrate, RateController::sessionMax);
}

TEST(RateControlOverALink, HeavyLossThatDoesNotAnswerIsCoveredAtTheOldRate) {
    LinkSession s({}, std::nullopt, 20);
    s.run(20s);
    bool cut = false, restored = false;
    for (const auto& r : s.host.history) {
        cut |= r.reason.starts_with("heavy loss");
        restored |= r.reason.starts_with("the loss (");
    }
    EXPECT_TRUE(cut);
    EXPECT_TRUE(restored);
    // Own loss holds for 60 s from when it is taken, so it still applies at the end of this run.
    EXPECT_TRUE(s.host.rate.ownLoss());
    EXPECT_EQ(s.last().fecPercent, RateController::mostRepair);
    EXPECT_GE(s.last().bitrate, RateController::sessionStart);
}

TEST(RateControlOverALink, TheOldRuleTreatsEveryLossAsCongestion) {
    // The second switch selects the old rule, which cuts by 30 % on loss: seven cuts take 10
    // Mbit/s to 0.82, which the 1 Mbit/s minimum then stops.
    LinkSession s({false, true}, std::nullopt, 1);
    s.run(20s);
    EXPECT_EQ(s.last().bitrate, RateController::sessionMin);
    EXPECT_EQ(s.last().reason, "loss (old rule)");
    EXPECT_EQ(highest(s.host.history, &Record::fecPercent), 0);
}
