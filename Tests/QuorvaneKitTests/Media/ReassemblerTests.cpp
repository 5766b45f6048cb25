#include "QuorvaneKit/Media/FEC.hpp"
#include "QuorvaneKit/Media/Fragmenter.hpp"
#include "QuorvaneKit/Media/Reassembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

using namespace quorvane;

namespace {

// The sending side: cuts frames the way the host does and hands over parsed datagrams.
struct FrameCutter {
    std::uint32_t nextSeq = 0;

    std::vector<MediaDatagram> send(std::uint32_t frameID, const Bytes& frame, int perBlock = 0,
                                    VideoFlags flags = {}) {
        MediaHeader h(0x5E55, MediaKind::video);
        h.frameID = frameID;
        h.flags = flags;
        h.hostMicros = 1000 + frameID;
        h.hostProcessingMicros = 7;
        std::vector<MediaDatagram> out;
        for (auto& d : Fragmenter::fragment(frame, h, nextSeq))
            out.push_back(MediaHeader::parse(d));
        for (auto& d : Fragmenter::parity(frame, h, perBlock, nextSeq))
            out.push_back(MediaHeader::parse(d));
        return out;
    }
};

Bytes frameOf(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes f(n);
    for (auto& b : f)
        b = static_cast<std::uint8_t>(rng());
    return f;
}

// Feeds datagrams; returns every frame delivered.
std::vector<Reassembler::Frame> feed(Reassembler& r, const std::vector<MediaDatagram>& datagrams) {
    std::vector<Reassembler::Frame> out;
    for (const auto& d : datagrams)
        if (auto f = r.ingest(d.header, d.payload)) out.push_back(std::move(*f));
    return out;
}

// Small frames of two fragments: open() sends the first, finish() the second; deliver() sends both.
MediaDatagram piece(std::uint32_t frameID, bool recovery, int index) {
    FrameCutter host;
    auto ds =
        host.send(frameID, frameOf(2000, frameID), 0, recovery ? VideoFlags::recoveryPoint : VideoFlags{});
    return ds[index];
}

void open(Reassembler& r, std::uint32_t frameID, bool recovery) {
    auto d = piece(frameID, recovery, 0);
    ASSERT_FALSE(r.ingest(d.header, d.payload));
}

bool finish(Reassembler& r, std::uint32_t frameID, bool recovery) {
    auto d = piece(frameID, recovery, 1);
    return r.ingest(d.header, d.payload).has_value();
}

bool deliver(Reassembler& r, std::uint32_t frameID, bool recovery) {
    auto d = piece(frameID, recovery, 0);
    r.ingest(d.header, d.payload);
    return finish(r, frameID, recovery);
}

} // namespace

TEST(Reassembler, RoundTripsFramesOfEverySizeInAnyOrder) {
    std::mt19937 rng(42);
    FrameCutter host;
    Reassembler client;
    const std::size_t sizes[] = {0, 1, 1135, 1136, 1137, 48 * 1136, 48 * 1136 + 1, 250'000, 2'000'000};
    std::uint32_t id = 1;
    for (auto size : sizes) {
        const Bytes frame = frameOf(size, id);
        auto datagrams = host.send(id, frame, size ? 3 : 0, VideoFlags::keyframe);
        const auto count = static_cast<int>(
            datagrams.size() - (size ? 3 * FEC::blockCount(datagrams[0].header.fragmentCount) : 0));
        std::shuffle(datagrams.begin(), datagrams.end(), rng);
        datagrams.push_back(datagrams.front()); // a repeat after delivery is late and dropped
        auto frames = feed(client, datagrams);
        ASSERT_EQ(frames.size(), 1u) << size;
        EXPECT_EQ(frames[0], (Reassembler::Frame{id, VideoFlags::keyframe, frame, 1000 + id, 7, count}));
        // One block, with the zeroed padding a decoder reads past the end.
        const std::uint8_t* end = frames[0].payload.end();
        EXPECT_TRUE(std::all_of(end, end + SharedBytes::padding, [](std::uint8_t b) { return b == 0; }))
            << size;
        EXPECT_EQ(client.lastDelivered(), id);
        ++id;
    }
    EXPECT_EQ(client.abandonedFrames(), 0);
}

// Losses from a seeded generator, independent and in bursts: whenever every block misses no more members
// than it has shards, the frame comes back exactly; otherwise a recovery point waits and names exactly the
// fragments of the blocks that could not be rebuilt, and an ordinary frame is given up and counted once a
// newer one is delivered.
TEST(Reassembler, SeededLossPatternsWithinAndBeyondReach) {
    std::mt19937 rng(0xC0FFEE);
    FrameCutter host;
    Reassembler client;
    int rebuiltFrames = 0, waitingFrames = 0;
    for (std::uint32_t id = 2; id <= 800; id += 2) {
        const std::size_t size = 1 + rng() % (rng() % 4 == 0 ? 300'000 : 60'000);
        const Bytes frame = frameOf(size, id);
        const int perBlock = 1 + static_cast<int>(rng() % 6);
        const bool recovery = id % 4 == 0;
        auto datagrams = host.send(id, frame, perBlock, recovery ? VideoFlags::recoveryPoint : VideoFlags{});
        const int n = datagrams[0].header.fragmentCount;
        const int blocks = FEC::blockCount(n);

        std::vector<bool> lost(datagrams.size(), false);
        const double p = (rng() % 100) / 400.0;
        std::bernoulli_distribution drop(p);
        for (std::size_t i = 0; i < lost.size(); ++i)
            lost[i] = drop(rng);
        if (rng() % 3 == 0) { // a burst
            const std::size_t start = rng() % lost.size(), length = 1 + rng() % (2 * blocks + 2);
            for (std::size_t i = start; i < std::min(lost.size(), start + length); ++i)
                lost[i] = true;
        }

        std::vector<int> dataLost(blocks, 0), shardsHeld(blocks, 0);
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            const auto& h = datagrams[i].header;
            if (h.kind == MediaKind::video && lost[i]) ++dataLost[h.fragmentIndex % blocks];
            if (h.kind == MediaKind::parity && !lost[i]) ++shardsHeld[h.fragmentIndex];
        }
        std::vector<std::uint16_t> unrecoverable;
        int repairs = 0;
        for (int i = 0; i < n; ++i) {
            const int b = i % blocks;
            if (!lost[i]) continue;
            if (dataLost[b] <= shardsHeld[b])
                ++repairs;
            else
                unrecoverable.push_back(static_cast<std::uint16_t>(i));
        }

        std::vector<MediaDatagram> arrived;
        for (std::size_t i = 0; i < datagrams.size(); ++i)
            if (!lost[i]) arrived.push_back(datagrams[i]);
        // Out of order, parity can rebuild fragments that were merely late, so the repair count is exact
        // only for datagrams arriving in the order sent.
        const bool inOrder = id % 3 == 0;
        if (!inOrder) std::shuffle(arrived.begin(), arrived.end(), rng);
        const int repairedBefore = client.repairedFragments();
        auto frames = feed(client, arrived);
        const int repaired = client.repairedFragments() - repairedBefore;
        if (inOrder) {
            ASSERT_EQ(repaired, repairs) << "frame " << id;
        } else {
            ASSERT_GE(repaired, repairs) << "frame " << id;
        }

        if (unrecoverable.empty()) {
            ASSERT_EQ(frames.size(), 1u) << "frame " << id;
            ASSERT_EQ(frames[0].payload, frame) << "frame " << id;
            ASSERT_FALSE(client.pendingRecoveryPoint());
            rebuiltFrames += repairs > 0;
            continue;
        }
        ASSERT_TRUE(frames.empty()) << "frame " << id;
        if (arrived.empty()) continue;
        ++waitingFrames;
        if (recovery) {
            auto pending = client.pendingRecoveryPoint();
            ASSERT_TRUE(pending);
            EXPECT_EQ(*pending, (Reassembler::PendingRecoveryPoint{id, unrecoverable})) << "frame " << id;
            client.abandonRecoveryPoint(id);
        } else {
            ASSERT_FALSE(client.pendingRecoveryPoint());
            const int abandoned = client.abandonedFrames();
            ASSERT_EQ(feed(client, host.send(id + 1, frameOf(10, id))).size(), 1u);
            ASSERT_EQ(client.abandonedFrames(), abandoned + 1) << "frame " << id;
        }
    }
    // The generator must have produced both outcomes.
    EXPECT_GT(rebuiltFrames, 20);
    EXPECT_GT(waitingFrames, 20);
}

TEST(Reassembler, DeliversOnceAndDropsLateAndRepeatedDatagrams) {
    FrameCutter host;
    Reassembler client;
    auto single = host.send(5, frameOf(10, 1));
    ASSERT_EQ(feed(client, single).size(), 1u);
    EXPECT_EQ(client.lastDelivered(), 5u);
    EXPECT_TRUE(feed(client, single).empty());
    EXPECT_TRUE(feed(client, host.send(4, frameOf(10, 2))).empty());

    auto three = host.send(6, frameOf(3000, 3), 1);
    EXPECT_TRUE(feed(client, {three[2], three[2], three[3], three[3]}).empty());
    auto frames = feed(client, {three[0], three[1]});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, frameOf(3000, 3));
    EXPECT_EQ(client.repairedFragments(), 1);
}

TEST(Reassembler, ParityRebuildsOneLostFragmentButNotTwo) {
    FrameCutter host;
    Reassembler client;
    auto ds = host.send(1, frameOf(3 * 1136 - 100, 9), 1); // fragments 0, 1, 2 and one shard
    auto frames = feed(client, {ds[0], ds[2], ds[3]});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, frameOf(3 * 1136 - 100, 9));
    EXPECT_EQ(client.repairedFragments(), 1);
    EXPECT_EQ(client.repairedFrames(), 1);

    auto two = host.send(2, frameOf(3000, 10), 1);
    EXPECT_TRUE(feed(client, {two[0], two[3]}).empty());
    EXPECT_EQ(client.repairedFragments(), 1);
}

TEST(Reassembler, DropsParityWithImpossibleNumbers) {
    FrameCutter host;
    auto ds = host.send(1, frameOf(3000, 4), 1);
    const auto shard = ds[3];
    auto with = [&](std::uint16_t parity, std::uint16_t block) {
        auto d = shard;
        d.header.parity = parity;
        d.header.fragmentIndex = block;
        return d;
    };
    for (auto bad : {with(0, 0), with(256 + 1, 0), with(49 * 256, 0), with(256, 1)}) {
        Reassembler client;
        EXPECT_TRUE(feed(client, {bad, ds[0], ds[2]}).empty());
        EXPECT_EQ(client.repairedFragments(), 0);
    }
}

// A datagram that disagrees with its frame's first one (a fragment that does not fill its place exactly,
// another total size) is dropped alone: its bytes never land in the frame, nothing is counted, and the
// genuine datagram still completes the frame exactly.
TEST(Reassembler, DatagramsThatDisagreeWithTheirFrameAreDroppedAlone) {
    const Bytes bytes = frameOf(2500, 5); // fragments of 1136, 1136 and 228 bytes, one parity shard
    struct Case {
        const char* name;
        std::size_t index;
        std::function<void(MediaDatagram&)> change;
    };
    const Case cases[] = {
        {"a middle fragment a byte short", 1, [](MediaDatagram& d) { d.payload.pop_back(); }},
        {"the last fragment a byte long", 2, [](MediaDatagram& d) { d.payload.push_back(0); }},
        {"the last fragment a byte short", 2, [](MediaDatagram& d) { d.payload.pop_back(); }},
        {"another total size", 1, [](MediaDatagram& d) { d.header.frameBytes += 1; }},
        {"parity for another total size", 3, [](MediaDatagram& d) { d.header.frameBytes -= 1; }},
    };
    for (const auto& c : cases) {
        FrameCutter host;
        Reassembler client;
        auto ds = host.send(3, bytes, 1);
        ASSERT_EQ(ds.size(), 4u);
        auto bad = ds[c.index];
        c.change(bad);
        EXPECT_TRUE(feed(client, {ds[0], bad}).empty()) << c.name;
        // Without the genuine parity shard nothing can be repaired: the frame waits for its own datagrams.
        EXPECT_TRUE(feed(client, {ds[c.index == 1 ? 2 : 1]}).empty()) << c.name;
        EXPECT_EQ(client.repairedFragments(), 0) << c.name;
        auto frames = feed(client, {ds[c.index == 3 ? 2 : c.index]});
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0].payload, bytes) << c.name;
        EXPECT_EQ(client.abandonedFrames(), 0) << c.name;
    }
}

TEST(Reassembler, OrdinaryDeliveryGivesUpOlderOrdinaryPartialsOnly) {
    Reassembler client;
    open(client, 7, false);
    open(client, 8, true);
    open(client, 9, false);
    ASSERT_TRUE(deliver(client, 10, false));
    EXPECT_EQ(client.abandonedFrames(), 2);
    EXPECT_EQ(client.pendingRecoveryPoint()->frameID, 8u);
    // The recovery point is compared with the last recovery point delivered, not with frame 10.
    ASSERT_TRUE(finish(client, 8, true));
    EXPECT_EQ(client.lastDelivered(), 10u);
}

TEST(Reassembler, RecoveryPointDeliveryClearsEverythingOlderUncounted) {
    Reassembler client;
    ASSERT_TRUE(deliver(client, 15, false));
    open(client, 11, true);
    open(client, 16, false);
    open(client, 13, true);
    ASSERT_TRUE(deliver(client, 12, true));
    EXPECT_EQ(client.lastDelivered(), 15u);
    EXPECT_EQ(client.abandonedFrames(), 0);
    EXPECT_EQ(client.pendingRecoveryPoint()->frameID, 13u); // newer ones stay
    EXPECT_FALSE(deliver(client, 11, true));                // now late
}

TEST(Reassembler, KeepsAtMostEightOrdinaryPartials) {
    Reassembler client;
    open(client, 100, true);
    for (std::uint32_t id = 10; id < 18; ++id)
        open(client, id, false);
    EXPECT_EQ(client.abandonedFrames(), 0);
    open(client, 18, false); // pushes out 10
    EXPECT_EQ(client.abandonedFrames(), 1);
    open(client, 5, false); // the newcomer is the lowest and goes itself
    EXPECT_EQ(client.abandonedFrames(), 2);
    EXPECT_TRUE(finish(client, 11, false));
    EXPECT_EQ(client.abandonedFrames(), 2);
    EXPECT_EQ(client.pendingRecoveryPoint()->frameID, 100u);
}

TEST(Reassembler, NewerRecoveryPointsReplaceOlderOnes) {
    Reassembler client;
    EXPECT_FALSE(client.pendingRecoveryPoint());
    open(client, 3, false);
    EXPECT_FALSE(client.pendingRecoveryPoint());
    open(client, 20, true);
    open(client, 24, true);
    EXPECT_EQ(*client.pendingRecoveryPoint(), (Reassembler::PendingRecoveryPoint{24, {1}}));
    client.abandonRecoveryPoint(24);
    EXPECT_FALSE(client.pendingRecoveryPoint()); // 20 went when 24 was stored

    open(client, 30, true);
    open(client, 28, true); // older, arriving later: both stay
    EXPECT_EQ(client.pendingRecoveryPoint()->frameID, 30u);
    client.abandonRecoveryPoint(30);
    EXPECT_EQ(client.pendingRecoveryPoint()->frameID, 28u);
}

// Frame IDs wrap modulo 2^32; delivery, lateness and giving up follow serial order across the wrap.
TEST(Reassembler, FrameNumbersWrap) {
    Reassembler client;
    std::uint32_t id = 0xFFFFFFF0u;
    for (int i = 0; i < 32; ++i, ++id)
        ASSERT_TRUE(deliver(client, id, false)) << id;
    EXPECT_EQ(client.lastDelivered(), 15u);
    EXPECT_FALSE(deliver(client, 0xFFFFFFFFu, false));

    open(client, 0xFFFFFFF0u + 40, false); // 24
    open(client, 17, false);
    ASSERT_TRUE(deliver(client, 30, false));
    EXPECT_EQ(client.abandonedFrames(), 2);

    Reassembler pushing;
    for (std::uint32_t k = 0; k < 8; ++k)
        open(pushing, 0xFFFFFFFCu + k, false);
    open(pushing, 4, false); // 0xFFFFFFFC is the oldest and goes
    EXPECT_EQ(pushing.abandonedFrames(), 1);
    EXPECT_TRUE(finish(pushing, 0xFFFFFFFDu, false));

    Reassembler points;
    open(points, 0xFFFFFFFEu, true);
    open(points, 1, true); // newer across the wrap: the older one goes
    EXPECT_EQ(points.pendingRecoveryPoint()->frameID, 1u);
    open(points, 0xFFFFFFFFu, true);
    EXPECT_EQ(points.pendingRecoveryPoint()->frameID, 1u);
}

TEST(Reassembler, HoldsOnlyAFewRecoveryPointsThatArriveNewestFirst) {
    Reassembler client;
    for (std::uint32_t id = 100; id > 80; --id)
        open(client, id, true);
    int held = 0;
    for (auto p = client.pendingRecoveryPoint(); p; p = client.pendingRecoveryPoint()) {
        client.abandonRecoveryPoint(p->frameID);
        ++held;
    }
    EXPECT_EQ(held, client.maxRecoveryPartials);
}

// Whatever header a datagram carries, the reassembler neither reads nor writes out of bounds, and what it
// holds stays bounded. Run under the sanitizers this is the proof; here it must at least not crash.
TEST(Reassembler, SurvivesHostileDatagrams) {
    std::mt19937 rng(31337);
    FrameCutter host;
    auto genuine = host.send(50, frameOf(60'000, 1), 4, VideoFlags::recoveryPoint);
    Reassembler client;
    for (int round = 0; round < 20000; ++round) {
        MediaDatagram d = genuine[rng() % genuine.size()];
        switch (rng() % 6) {
        case 0:
            d.header.fragmentIndex = static_cast<std::uint16_t>(rng());
            break;
        case 1:
            d.header.fragmentCount = static_cast<std::uint16_t>(1 + rng() % 65535);
            break;
        case 2:
            d.header.parity = static_cast<std::uint16_t>(rng());
            break;
        case 3:
            d.header.frameBytes = static_cast<std::uint32_t>(rng());
            break;
        case 4:
            d.payload.resize(rng() % 1300);
            break;
        case 5:
            d.header.frameID = static_cast<std::uint32_t>(rng() % 200);
            break;
        }
        d.header.flags = VideoFlags(static_cast<std::uint8_t>(rng()));
        if (d.header.fragmentIndex >= d.header.fragmentCount) continue; // the parser refuses these
        if (auto f = client.ingest(d.header, d.payload)) {
            EXPECT_LE(f->payload.size(), 65535u * 1136u);
        }
    }
    int held = 0;
    for (auto p = client.pendingRecoveryPoint(); p; p = client.pendingRecoveryPoint(), ++held)
        client.abandonRecoveryPoint(p->frameID);
    EXPECT_LE(held, client.maxRecoveryPartials);
}
