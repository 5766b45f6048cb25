/*
 * Checks how the engine treats media: frames on their way to the decoder and sink, requests for
 * missing fragments, time limits, pings, statistics, feedback and sound. Each test connects,
 * delivers sealed datagrams, moves the clock by exact amounts and compares the records of the
 * fixture. The timings rest on the engine's beat, whose tick n falls 50n - 10 ms after connect:
 * tick 1 at 40 ms, tick 5 at 240, tick 20 at 990 and tick 240 at 11990. An extra advance before a
 * check shifts it against these ticks.
 */
#include "ClientSessionFixture.hpp"

namespace quorvane::testing {
namespace {

using Case = ClientSession::Phase::Case;
using EndKind = ClientSession::EndKind;

// Microseconds in a millisecond, since recorded times are in microseconds.
constexpr std::uint64_t ms = 1000;

TEST_F(ClientSessionTest, FramesReachTheDecoderAndPicturesTheSink) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> afterShown;
    auto s = setup();
    s.afterShown = [&](const std::shared_ptr<DecodedPicture>& p, std::uint64_t t) {
        afterShown.emplace_back(p->frameID, t);
    };
    // Has to come before connect, which would otherwise build a session from the default setup
    // without the afterShown hook.
    make(std::move(s));
    connect();
    deliverFrame(1, true);
    deliverFrame(2, false);
    deliverFrame(3, false);

    ASSERT_EQ(decoder->submitted.size(), 3u);
    EXPECT_TRUE(decoder->submitted[0].keyframe);
    // deliverFrame joined three sets in front of the picture; the decoder gets them apart from it,
    // and the payload is the bare picture again.
    EXPECT_EQ(decoder->submitted[0].parameterSets->size(), 3u);
    EXPECT_EQ(decoder->submitted[0].payload, (Bytes{0, 0, 0, 2, 0x26, 0x01}));
    EXPECT_FALSE(decoder->submitted[1].parameterSets);
    EXPECT_EQ(sink->shown, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(afterShown,
              (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, token}, {2, token}, {3, token}}));
    EXPECT_EQ(std::count(events.begin(), events.end(), "first picture"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "resized"), 0);

    // A frame whose parameter sets cannot be read never reaches the decoder.
    MediaHeader broken = header(MediaKind::video, 4);
    broken.flags = VideoFlags::keyframe | VideoFlags::recoveryPoint | VideoFlags::parameterSets;
    const Bytes payload{0, 1, 2};
    // The size matches, so the frame counts as complete and it is the unreadable sets that stop
    // it, not missing data.
    broken.frameBytes = std::uint32_t(payload.size());
    deliver(broken, payload);
    EXPECT_EQ(decoder->submitted.size(), 3u);
}

TEST_F(ClientSessionTest, ASecondPictureForOneFrameGoesBack) {
    // Frame 2 is held in the decoder so that the test can hand its picture over by itself, twice.
    // The script must be set before the frame is delivered.
    decoder->script[2] = ScriptedDecoder::Answer::hold;
    connect();
    deliverFrame(1, true);
    deliverFrame(2, false);
    decoder->release(2, true);
    settle();
    decoder->release(2, true);
    settle();
    EXPECT_EQ(sink->shown, (std::vector<std::uint32_t>{1, 2}));
    // The second copy is given back to the decoder once and leaves no second entry in the sink.
    EXPECT_EQ(std::count(decoder->discarded.begin(), decoder->discarded.end(), 2u), 1);
}

TEST_F(ClientSessionTest, ANewPictureSizeIsReportedAndLogged) {
    connect();
    deliverFrame(1, true);
    session->send(Viewport{1440, 900, 2, 100});
    settle();
    EXPECT_EQ(host->all<Viewport>().size(), 1u);
    // This wait is the 250 ms in the log line below, measured from the viewport request to the
    // first picture of the new size.
    advance(0.25);
    decoder->sizes[2] = {2880, 1800};
    deliverFrame(2, false);
    EXPECT_EQ(std::count(events.begin(), events.end(), "resized"), 1);
    EXPECT_TRUE(logged("picture is now 2880x1800, 250 ms after asking for 1440x900"));
    // The first picture logs no size change.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("picture is"); }),
        1);
}

TEST_F(ClientSessionTest, MissingFragmentsOfARecoveryPointAreAskedForAgain) {
    connect();
    const auto size = MediaHeader::maxPayload;
    MediaHeader fragment = header(MediaKind::video, 50);
    fragment.flags = VideoFlags::keyframe | VideoFlags::recoveryPoint;
    fragment.fragmentCount = 3;
    // Two full fragments and a last one of 10 bytes make up the three.
    fragment.frameBytes = std::uint32_t(2 * size + 10);
    deliver(fragment, Bytes(size, 7)); // fragment 0

    advance(0.05);
    auto nacks = mediaSent(MediaKind::nack);
    ASSERT_FALSE(nacks.empty());
    // The other request times are measured from this one.
    const std::uint64_t first = nacks[0].first;
    EXPECT_EQ(Nack::decode(nacks[0].second.payload), Nack(50, {1, 2}));

    // Align to just after the third request, then let fragment 1 arrive 55 ms after the first.
    advance(double(first + 50 * ms - nowMicros()) / 1e6);
    advance(0.005);
    fragment.fragmentIndex = 1;
    deliver(fragment, Bytes(size, 7));
    // Runs well past the point of giving up, so the list of requests is complete when it is read.
    advance(2.0);

    nacks = mediaSent(MediaKind::nack);
    // Whole milliseconds; the division drops any fraction.
    std::vector<std::uint64_t> offsets;
    for (const auto& [at, d] : nacks)
        offsets.push_back((at - first) / ms);
    // Requests go out at 0 and 30 ms and then, after fragment 1 has come at 55 ms, every 30 ms
    // from 70 to 1480. That is 2 + 48 = 50 requests.
    std::vector<std::uint64_t> expected{0, 30};
    for (std::uint64_t at = 70; at <= 1480; at += 30)
        expected.push_back(at);
    EXPECT_EQ(offsets, expected);
    // Fragment 1 is no longer asked for once it has arrived.
    EXPECT_EQ(Nack::decode(nacks.back().second.payload), Nack(50, {2}));
    // Given up after 1.5 s: the rest of the frame now completes nothing.
    fragment.fragmentIndex = 2;
    deliver(fragment, Bytes(10, 7));
    EXPECT_TRUE(decoder->submitted.empty());
}

TEST_F(ClientSessionTest, SilenceLimit) {
    connect();
    // The punch is thus heard at 40 ms, on a tick. The tick at 5040 ms sees exactly 5 s of
    // silence, which is still allowed, and the one at 5090 ms ends the session.
    advance(0.04); // the first tick
    deliver(header(MediaKind::punch));
    // Datagrams for another session neither count nor keep the session alive.
    for (int i = 0; i < 4; ++i) {
        advance(1.0);
        // Sealed with the right key by deliver, so the token alone marks it as foreign.
        MediaHeader stranger(token + 1, MediaKind::punch);
        deliver(stranger);
    }
    advance(1.0); // exactly 5 s after the host was last heard
    EXPECT_FALSE(ended());
    advance(0.05);
    EXPECT_EQ(endReason(), "Lost the connection to Studio.");
    EXPECT_EQ(session->endKind(), EndKind::lost);
    EXPECT_TRUE(session->receivedMedia()); // the one punch counted
}

TEST_F(ClientSessionTest, NoPictureLimit) {
    struct Row {
        std::optional<std::string> kind;
        std::string reason;
    };
    // The text for a mac is taken from HostKind, while the one for a pc is spelled out, so a
    // change to its wording shows up here.
    const std::vector<Row> rows = {
        {"mac", HostKind::noPicture("Studio", "mac")},
        {"pc", "Studio sent no picture. Check that Quorvane Host is running there and that someone is signed "
               "in and the "
               "screen is unlocked."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(*row.kind);
        // start builds a session only when there is none, and ended looks at the last phase; both
        // must be cleared or the second row would see the first row's end.
        session.reset();
        phases.clear();
        host->reply.kind = row.kind;
        connect();
        session->setDropPercent(100); // heard, never counted
        // Without a datagram every second the limit of 5 s on silence would end the session before
        // the picture limit is reached.
        for (int second = 0; second < 11; ++second) {
            advance(1.0);
            deliver(header(MediaKind::punch));
        }
        advance(0.98); // tick 239
        EXPECT_FALSE(ended());
        advance(0.01); // tick 240
        EXPECT_EQ(endReason(), row.reason);
        EXPECT_EQ(session->endKind(), EndKind::lost);
        EXPECT_FALSE(session->receivedMedia());
        // Until then the engine kept the way open with bare headers.
        const auto punches = mediaSent(MediaKind::punch);
        // One for each of the 240 ticks. The record belongs to the transport opened for this row,
        // so the row before adds nothing.
        EXPECT_EQ(punches.size(), 240u);
        EXPECT_TRUE(punches[0].second.payload.empty());
        EXPECT_EQ(punches[0].second.header.token, token);
    }
}

TEST_F(ClientSessionTest, PingsAndTheRoundTrip) {
    connect();
    const std::uint64_t t0 = nowMicros();
    advance(0.25); // tick 5: the first ping
    ASSERT_EQ(host->all<Ping>().size(), 1u);
    hostSends(Pong{999, 0, 5}); // not outstanding: ignored
    advance(0.02);
    const Ping first = host->all<Ping>()[0];
    hostSends(Pong{first.seq, first.clientMicros, 123456789});
    advance(5.0 - 0.27);

    // Turns a send time back into its tick: 240 ms gives 24 steps of 10 ms, 24 / 5 = 4, plus 1 is
    // tick 5. Pings go out every 5 ticks up to tick 60 and every 20 after that.
    std::vector<std::uint64_t> ticks;
    for (const auto& ping : host->all<Ping>())
        ticks.push_back((ping.clientMicros - t0) / (10 * ms) / 5 + 1);
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 80, 100}));
    ASSERT_GE(stats.size(), 1u);
    EXPECT_EQ(stats[0].rttMs, 30.0); // sent at tick 5 (240 ms), answered at 270 ms
}

TEST_F(ClientSessionTest, OnlyTheNewestTwentyPingsAwaitAnAnswer) {
    connect();
    for (int second = 0; second < 13; ++second) { // ticks 5..55 and 60..260: 22 pings
        advance(1.0);
        // Keeps the silence limit from ending the session during the 13 seconds.
        deliver(header(MediaKind::punch)); // the host is still there
    }
    const auto pings = host->all<Ping>();
    ASSERT_EQ(pings.size(), 22u);
    // The oldest still awaited is answered first; the forgotten one after it would be the newest sample.
    const std::uint64_t answered = nowMicros();
    // With 22 pings sent and 20 remembered, pings[0] and pings[1] are forgotten. pings[2] left at
    // tick 15, 740 ms, and is answered at 13000 ms, so the round trip is 12260 ms. Had the answer
    // to pings[1] counted, the result would be larger.
    hostSends(Pong{pings[2].seq, pings[2].clientMicros, 1});
    hostSends(Pong{pings[1].seq, pings[1].clientMicros, 1});
    advance(1.0);
    EXPECT_EQ(stats.back().rttMs, double(answered - pings[2].clientMicros) / 1000);
}

TEST_F(ClientSessionTest, AQuietSecondOfAnIdleHostSaysIdle) {
    connect();
    deliverFrame(1, true);
    deliver(header(MediaKind::idle, 1)); // the host has sent nothing since frame 1
    advance(2.0);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].fps, 1);
    EXPECT_FALSE(stats[0].idle);
    EXPECT_EQ(stats[1].fps, 0);
    EXPECT_TRUE(stats[1].idle);
    EXPECT_FALSE(stats[1].hostMs);
}

TEST_F(ClientSessionTest, StatisticsEverySecond) {
    connect();
    for (std::uint32_t seq = 100; seq < 110; ++seq) {
        if (seq == 105) continue;
        MediaHeader h = header(MediaKind::punch);
        // An explicit number makes deliver leave its own counter alone. Nine of the ten numbers
        // from 100 to 109 arrive, and the gap at 105 gives 10 % loss.
        h.datagramSeq = seq;
        deliver(h);
    }
    advance(0.98);
    EXPECT_TRUE(stats.empty());
    advance(0.01); // tick 20
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].lossPercent, 10.0); // the first datagram counts as expected too
    EXPECT_EQ(stats[0].datagramsExpected, 10);
    EXPECT_EQ(stats[0].fps, 0);
    EXPECT_FALSE(stats[0].hostMs);
    EXPECT_FALSE(stats[0].decodeMs);
    EXPECT_FALSE(stats[0].latencyMs);
    EXPECT_FALSE(stats[0].rttMs);
    EXPECT_EQ(stats[0].path, "lan");
    EXPECT_FALSE(stats[0].idle); // the chain has not started

    advance(1.0);
    ASSERT_EQ(stats.size(), 2u);
    // A second with nothing expected reports a loss of 0 rather than dividing by zero.
    EXPECT_EQ(stats[1].lossPercent, 0.0);
    EXPECT_EQ(stats[1].datagramsExpected, 0);
}

TEST_F(ClientSessionTest, FeedbackFollowsTheFirstFrame) {
    connect();
    advance(0.05);
    EXPECT_TRUE(mediaSent(MediaKind::feedback).empty());
    deliverFrame(1, true);
    // Forged and foreign datagrams are not counted.
    media().deliver(PacketSealer(Bytes(32, 0x33)).seal(header(MediaKind::punch).datagram({})));
    deliver(MediaHeader(token + 1, MediaKind::punch));
    const auto punchesBefore = mediaSent(MediaKind::punch).size();
    advance(0.05);
    const auto feedback = mediaSent(MediaKind::feedback);
    ASSERT_FALSE(feedback.empty());
    const Feedback f = Feedback::decode(feedback.back().second.payload);
    EXPECT_EQ(f.datagramsReceived, 1u);
    // The frame took number 100. The foreign datagram took 101, which must not show here.
    EXPECT_EQ(f.highestDatagramSeq, 100u);
    EXPECT_EQ(f.lastDecodedFrame, 1u);
    // Once feedback flows it takes the place of the punches, so their count stands still.
    EXPECT_EQ(mediaSent(MediaKind::punch).size(), punchesBefore);
}

TEST_F(ClientSessionTest, SoundPacketsCarryTheirTransitWhenPlausible) {
    connect();
    ASSERT_EQ(sounds.size(), 1u);
    advance(0.25);
    const Ping ping = host->all<Ping>().at(0);
    const std::uint64_t offset = 1'000'000;
    // The host's clock reads `offset` ahead at the middle of the round trip.
    hostSends(Pong{ping.seq, ping.clientMicros, (ping.clientMicros + nowMicros()) / 2 + offset});
    for (std::uint64_t transitMs : {20, 6000}) {
        // The sound packet's number travels in the header's frame field, hence seq 20 below.
        MediaHeader h = header(MediaKind::audio, std::uint32_t(transitMs));
        // Built so that now + offset - hostMicros is the wanted transit. 20 ms is passed on; 6000
        // ms is not believed, and that packet still reaches the sound sink, only without a transit
        // time.
        h.hostMicros = nowMicros() + offset - transitMs * ms;
        deliver(h, Bytes{1, 2, 3});
    }
    const auto& packets = sounds[0]->packets;
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].seq, 20u);
    EXPECT_EQ(packets[0].transitMs, 20.0);
    EXPECT_EQ(packets[0].payload, (Bytes{1, 2, 3}));
    EXPECT_FALSE(packets[1].transitMs);
}

TEST_F(ClientSessionTest, NothingRunsAfterTheEnd) {
    connect();
    deliverFrame(1, true);
    hostSends(Bye{"host-quit", ""});
    ASSERT_TRUE(ended());
    const auto sent = media().sent.size();
    // The fake transport still passes this on after a cancel, so it is the engine that has to drop
    // it.
    deliverFrame(2, false);
    advance(1.0);
    EXPECT_EQ(media().sent.size(), sent);
    EXPECT_EQ(decoder->submitted.size(), 1u);
    EXPECT_TRUE(decoder->stopped);
    // One connected and one ended; the later traffic adds no phase.
    EXPECT_EQ(phases.size(), 2u);
}

} // namespace
} // namespace quorvane::testing
