#include "Host/Media/FrameDatagrams.hpp"
#include "Host/Media/MediaSender.hpp"
#include "QuorvaneKit/Media/FEC.hpp"
#include "QuorvaneKit/Media/Fragmenter.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

// A payload in several pieces, as the encoder's output makes it: two units of `whole` behind their lengths.
FramePayload piecewise(const Bytes& whole) {
    const std::size_t cut = whole.size() / 3;
    auto buffer = std::make_shared<Bytes>(whole);
    std::vector<ByteView> units;
    if (!whole.empty()) {
        units.push_back(ByteView(*buffer).first(cut));
        units.push_back(ByteView(*buffer).subspan(cut));
    }
    return *encodedpicture::write(VideoFlags{}, {}, units, buffer);
}

Bytes plainOf(Bytes datagram) {
    const auto inner = framedatagrams::plaintext(datagram);
    return Bytes(inner.begin(), inner.end());
}

MediaHeader pictureHeader() {
    MediaHeader header(0x1122334455667788u, MediaKind::video);
    header.flags = VideoFlags::recoveryPoint;
    header.frameID = 77;
    header.hostMicros = 123'456;
    header.hostProcessingMicros = 9;
    return header;
}

TEST(FrameDatagrams, AreTheFragmentersDatagramsWrittenStraightFromThePieces) {
    for (const std::size_t size : {std::size_t(0), std::size_t(1), MediaHeader::maxPayload - 8,
                                   MediaHeader::maxPayload + 1, std::size_t(50'000)}) {
        Bytes whole(size);
        for (std::size_t i = 0; i < size; ++i)
            whole[i] = std::uint8_t(i * 7 + 3);
        const auto payload = piecewise(whole);
        const Bytes wire = payload.bytes();
        std::uint32_t ours = 40, theirs = 40;
        const auto data = framedatagrams::fragments(payload, pictureHeader(), ours);
        const auto expected = Fragmenter::fragment(wire, pictureHeader(), theirs);
        ASSERT_EQ(data.size(), expected.size()) << size;
        EXPECT_EQ(ours, theirs);
        for (std::size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(plainOf(data[i]), expected[i]) << size << " fragment " << i;
            EXPECT_EQ(data[i].size(), expected[i].size() + Secure::packetOverhead);
            // A resend cuts the same fragment again under a new number.
            Bytes again = expected[i];
            MediaHeader::renumber(again, 900);
            EXPECT_EQ(plainOf(framedatagrams::fragment(payload, pictureHeader(), int(i), 900)), again);
        }
        for (const int perBlock : {1, 3, 48}) {
            const auto parity = framedatagrams::parity(data, payload, pictureHeader(), perBlock, ours);
            const auto expectedParity = Fragmenter::parity(wire, pictureHeader(), perBlock, theirs);
            ASSERT_EQ(parity.size(), expectedParity.size()) << size << " " << perBlock;
            EXPECT_EQ(ours, theirs);
            for (std::size_t i = 0; i < parity.size(); ++i)
                EXPECT_EQ(plainOf(parity[i]), expectedParity[i]) << size << " " << perBlock << " shard " << i;
        }
    }
}

// The client's end of the media connection: what the host handed to the system, call by call.
class RecordingTransport final : public DatagramTransport {
public:
    std::vector<std::vector<Bytes>> batches;
    std::vector<Bytes> singles;
    void start(std::shared_ptr<platform::DispatchQueue>, StateHandler, DatagramHandler) override {}
    void send(Bytes datagram) override { singles.push_back(std::move(datagram)); }
    void sendBatch(std::vector<Bytes> datagrams) override { batches.push_back(std::move(datagrams)); }
    void cancel() override {}
    std::optional<LinkInterface> interface() const override { return std::nullopt; }
};

class MediaSenderTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.session");
    const Bytes key = Bytes(32, 0x21);
    std::shared_ptr<MediaSender> sender = MediaSender::make({queue, 7, key, 0, 1, [](const std::string&) {}});
    std::shared_ptr<RecordingTransport> client = std::make_shared<RecordingTransport>();
    PacketOpener opener{key};

    void SetUp() override {
        sender->adopt(client);
        sender->setClientTakesParity(true);
        sender->setPacing(10'000'000, 20);
    }
    std::uint64_t nowMicros() const {
        return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue->now()).count());
    }
    EncodedFrame picture(std::size_t bytes, VideoFlags flags = {}) {
        EncodedFrame frame;
        frame.payload = Bytes(bytes, 0x5a);
        frame.flags = flags;
        return frame;
    }
    std::vector<MediaDatagram> opened(const std::vector<Bytes>& datagrams) {
        std::vector<MediaDatagram> out;
        for (const auto& d : datagrams) {
            const auto plain = opener.open(d);
            EXPECT_TRUE(plain);
            if (plain) out.push_back(MediaHeader::parse(*plain));
        }
        return out;
    }
};

TEST_F(MediaSenderTest, APictureWithinTheBucketLeavesInOneBatchDataThenParity) {
    sender->setPacing(20'000'000, 20);
    const std::size_t bytes = MediaHeader::maxPayload * 9 + 100;
    sender->send(picture(bytes));
    ASSERT_EQ(client->batches.size(), 1u);
    EXPECT_TRUE(client->singles.empty());
    const int parity = FEC::parityPerBlock(10, 20);
    const auto got = opened(client->batches[0]);
    ASSERT_EQ(got.size(), std::size_t(10 + parity));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].header.datagramSeq, i);
        EXPECT_EQ(got[i].header.kind, i < 10 ? MediaKind::video : MediaKind::parity);
    }
    EXPECT_EQ(sender->outboxSize(), 0u);
    EXPECT_EQ(sender->clearsAtMicros(), 0u) << "nothing waits";
}

// Pictures larger than a picture's share of the rate (a key frame, a scene cut on a slow link), and the
// sound between them: each pacing pass is one call, and over every stretch of time the wire gets at most
// the rate times that stretch and one bucket; the picture is spread over the time the rate needs for it, and
// the send stage says when it will have left. A newer picture waits behind the older one's datagrams.
TEST_F(MediaSenderTest, EverythingLeavesAtTheRateInOneBatchPerPassAndSaysWhenItWillHaveLeft) {
    for (const std::int64_t rate : {2'000'000, 10'000'000}) {
        SCOPED_TRACE(rate);
        sender->setPacing(rate, 0);
        client->batches.clear();
        client->singles.clear();
        const auto start = nowMicros();
        std::vector<std::pair<std::uint64_t, std::int64_t>> wire;
        auto note = [&](const Bytes& d) {
            wire.emplace_back(nowMicros() - start, std::int64_t(d.size()) + 28);
        };
        std::size_t batchesSeen = 0, singlesSeen = 0;
        auto collect = [&] {
            for (; batchesSeen < client->batches.size(); ++batchesSeen)
                for (const auto& d : client->batches[batchesSeen])
                    note(d);
            for (; singlesSeen < client->singles.size(); ++singlesSeen)
                note(client->singles[singlesSeen]);
        };
        const auto older = sender->nextFrameID();
        sender->send(picture(MediaHeader::maxPayload * 150));
        collect();
        const auto promised = sender->clearsAtMicros();
        ASSERT_GT(promised, start);
        sender->send(picture(MediaHeader::maxPayload * 3));
        int passes = 1;
        std::uint64_t lastPictureAt = 0;
        while (sender->outboxSize() > 0 && passes < 5000) {
            const auto before = client->batches.size();
            queue->advance(std::chrono::microseconds(MediaSender::pumpMicros));
            if (nowMicros() % 20'000 < MediaSender::pumpMicros)
                sender->sendUnpaced(MediaHeader(7, MediaKind::audio), Bytes(200, 1));
            if (client->batches.size() > before) {
                ++passes;
                EXPECT_EQ(client->batches.size(), before + 1) << "one call for each pass";
                lastPictureAt = nowMicros() - start;
            }
            collect();
        }
        ASSERT_EQ(sender->outboxSize(), 0u);
        std::vector<std::uint32_t> order;
        for (const auto& batch : client->batches)
            for (const auto& d : opened(batch))
                order.push_back(d.header.frameID);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "the newer picture after the older one";
        EXPECT_EQ(order.back(), older + 1);
        std::int64_t total = 0;
        for (const auto& [at, bytes] : wire)
            total += bytes;
        const double perMicro = double(rate) / 8 / 1e6;
        // The pace: every stretch [from, to] of the wire's moments.
        for (std::size_t i = 0; i < wire.size(); ++i) {
            std::int64_t bytes = 0;
            for (std::size_t j = i; j < wire.size(); ++j) {
                bytes += wire[j].second;
                const double allowed = perMicro * double(wire[j].first - wire[i].first + 1000) +
                                       double(WirePacer::mostBucketBytes);
                ASSERT_LE(double(bytes), allowed) << "from " << wire[i].first << " to " << wire[j].first;
            }
        }
        // Spread over the time the rate needs, and done when it said (within a pass and the sound it sent).
        EXPECT_GE(double(lastPictureAt),
                  double(total) / perMicro - 2 * double(WirePacer::mostBucketBytes) / perMicro);
        EXPECT_NEAR(double(promised - start), double(lastPictureAt), 0.1 * double(lastPictureAt) + 2'000);
        EXPECT_EQ(sender->clearsAtMicros(), 0u);
        queue->advance(std::chrono::milliseconds(100));
    }
}

// A picture the encode stage hands over counts towards when the wire is clear at once, before the session's
// queue has taken it: the encode stage, asking right after (a capture came meanwhile), waits for the link
// instead of encoding an older capture that would wait behind it. Once the queue took it, the promise is the
// outbox's own, and the same moment.
TEST_F(MediaSenderTest, APictureHandedOverCountsTowardsWhenTheWireIsClearBeforeTheQueueTakesIt) {
    sender->setPacing(2'000'000, 0);
    const std::size_t bytes = MediaHeader::maxPayload * 30;
    const double wireMicros = double(bytes + 31 * 28) * 8 / 2.0;
    const auto start = nowMicros();
    sender->frame(picture(bytes));
    const auto handed = sender->clearsAtMicros();
    EXPECT_NEAR(double(handed - start), wireMicros, 0.1 * wireMicros) << "before the queue took it";
    sender->frame(picture(bytes));
    EXPECT_NEAR(double(sender->clearsAtMicros() - start), 2 * wireMicros, 0.1 * wireMicros)
        << "two pictures handed over";
    queue->drain();
    EXPECT_GT(sender->outboxSize(), 0u);
    EXPECT_NEAR(double(sender->clearsAtMicros() - start), 2 * wireMicros, 0.1 * wireMicros)
        << "once the queue took them";
}

TEST_F(MediaSenderTest, ARecoveryPointTakesThePlaceOfWhatWaits) {
    sender->setPacing(10'000'000, 0);
    sender->send(picture(MediaHeader::maxPayload * 100));
    ASSERT_GT(sender->outboxSize(), 50u);
    const auto before = client->batches.size();
    sender->send(picture(MediaHeader::maxPayload * 2, VideoFlags::recoveryPoint));
    EXPECT_EQ(client->batches.size(), before) << "the bucket is empty";
    EXPECT_EQ(sender->outboxSize(), 2u);
    EXPECT_TRUE(sender->outboxHoldsRecovery());
    queue->advance(std::chrono::milliseconds(5));
    EXPECT_EQ(sender->outboxSize(), 0u);
    EXPECT_FALSE(sender->outboxHoldsRecovery());
    EXPECT_EQ(opened(client->batches.back()).back().header.frameID, 1u);
}

// The client asks again every 30 ms for what it misses of a recovery point: a fragment is queued again once,
// not while that resend still waits, nor within a while after it left; it takes a fresh number and leaves
// within the pace.
TEST_F(MediaSenderTest, AMissingFragmentIsResentOnceAndNotAgainUntilTheResendCouldHaveArrived) {
    sender->setPacing(2'000'000, 0);
    sender->send(picture(MediaHeader::maxPayload * 40, VideoFlags::recoveryPoint));
    queue->advance(std::chrono::milliseconds(400));
    ASSERT_EQ(sender->outboxSize(), 0u);
    ASSERT_EQ(sender->retainedFrameID(), 0u);
    const std::vector<std::uint16_t> missing{3, 7, 30, 99};
    sender->resend(0, missing);
    EXPECT_EQ(sender->resent(), 3) << "index 99 is beyond the picture";
    sender->resend(0, missing);
    EXPECT_EQ(sender->resent(), 3) << "the resends still wait or just left";
    queue->advance(std::chrono::milliseconds(30));
    sender->resend(0, missing);
    EXPECT_EQ(sender->resent(), 3);
    queue->advance(std::chrono::microseconds(MediaSender::resendAgainMicros));
    sender->resend(0, {7});
    EXPECT_EQ(sender->resent(), 4);
    queue->advance(std::chrono::milliseconds(100));
    std::vector<std::uint16_t> seen;
    std::uint32_t lastSeq = 0;
    for (const auto& batch : client->batches)
        for (const auto& d : opened(batch)) {
            if (d.header.datagramSeq < 40) continue;
            seen.push_back(d.header.fragmentIndex);
            EXPECT_GT(d.header.datagramSeq, lastSeq);
            lastSeq = d.header.datagramSeq;
        }
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{3, 7, 30, 7}));
    sender->resend(5, missing);
    EXPECT_EQ(sender->resent(), 4) << "only the retained recovery point";
}

// The idle datagram names the last picture: while that picture is still on its way (paced over a slow link)
// none goes, or the client would take the picture as lost; it counts from when the last datagram left.
TEST_F(MediaSenderTest, NoKeepAliveWhileAPictureIsStillOnItsWay) {
    sender->setPacing(2'000'000, 0);
    sender->send(picture(MediaHeader::maxPayload * 60));
    for (int i = 0; i < 3; ++i) {
        queue->advance(std::chrono::microseconds(MediaSender::keepAliveMicros + 1));
        ASSERT_GT(sender->outboxSize(), 0u);
        sender->keepAlive();
        EXPECT_TRUE(client->singles.empty());
    }
    while (sender->outboxSize() > 0)
        queue->advance(std::chrono::milliseconds(1));
    sender->keepAlive();
    EXPECT_TRUE(client->singles.empty()) << "it has just left";
    queue->advance(std::chrono::microseconds(MediaSender::keepAliveMicros + 1));
    sender->keepAlive();
    ASSERT_EQ(client->singles.size(), 1u);
    EXPECT_EQ(opened(client->singles)[0].header.kind, MediaKind::idle);
}

TEST_F(MediaSenderTest, SingleDatagramsWaitForTheFirstSealedOneAndTakeTheNextNumbers) {
    MediaHeader sound(7, MediaKind::audio);
    sender->sendUnpaced(sound, Bytes{1, 2});
    EXPECT_TRUE(client->singles.empty()) << "nothing sealed yet";
    EXPECT_EQ(sender->datagramSeq(), 0u);
    sender->send(picture(10));
    sender->sendUnpaced(sound, Bytes{1, 2});
    ASSERT_EQ(client->singles.size(), 1u);
    const auto got = opened(client->singles);
    EXPECT_EQ(got[0].header.kind, MediaKind::audio);
    EXPECT_EQ(got[0].header.datagramSeq, std::uint32_t(1 + FEC::parityPerBlock(1, 20)))
        << "after the picture's fragment and its parity";
    EXPECT_EQ(got[0].payload, (Bytes{1, 2}));
    // Quiet for longer than the keep-alive interval: one idle datagram naming the last picture.
    queue->advance(std::chrono::microseconds(MediaSender::keepAliveMicros + 1));
    sender->keepAlive();
    ASSERT_EQ(client->singles.size(), 2u);
    const auto idle = opened({client->singles[1]});
    EXPECT_EQ(idle[0].header.kind, MediaKind::idle);
    EXPECT_EQ(idle[0].header.frameID, 0u);
}

} // namespace
} // namespace quorvane::host
