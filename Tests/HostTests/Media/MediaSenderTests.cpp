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
}

TEST_F(MediaSenderTest, ALargePictureLeavesInOneBatchPerPacingPass) {
    sender->setPacing(10'000'000, 0);
    sender->send(picture(MediaHeader::maxPayload * 100));
    ASSERT_EQ(client->batches.size(), 1u);
    EXPECT_EQ(client->batches[0].size(), 24u) << "a full bucket at the start";
    std::size_t sent = 24;
    int passes = 1;
    while (sender->outboxSize() > 0) {
        queue->advance(std::chrono::microseconds(MediaSender::pumpMicros));
        ++passes;
        ASSERT_EQ(client->batches.size(), std::size_t(passes)) << "one call for each pass";
        sent += client->batches.back().size();
    }
    EXPECT_EQ(sent, 100u);
    EXPECT_TRUE(client->singles.empty());
    // 30 Mbit/s of 1200-byte datagrams refill 3.125 a millisecond: the other 76 take 25 passes.
    EXPECT_EQ(passes, 26);
}

TEST_F(MediaSenderTest, AVeryLargePictureGoesFasterThanTheRateToLeaveWithinTwoFrames) {
    sender->setPacing(10'000'000, 0);
    // 30 Mbit/s would take 320 ms for these 1000 datagrams; eight times that rate takes 40 ms at most (a
    // first pass of two passes' worth).
    sender->send(picture(MediaHeader::maxPayload * 1000));
    int passes = 1;
    while (sender->outboxSize() > 0 && passes < 1000) {
        queue->advance(std::chrono::microseconds(MediaSender::pumpMicros));
        ++passes;
    }
    EXPECT_EQ(client->batches.size(), std::size_t(passes)) << "still one call for each pass";
    EXPECT_GE(passes, 38);
    EXPECT_LE(passes, 41);
    // Half of that leaves within two frames' time (33 ms) exactly.
    client->batches.clear();
    sender->send(picture(MediaHeader::maxPayload * 500));
    passes = 1;
    while (sender->outboxSize() > 0 && passes < 1000) {
        queue->advance(std::chrono::microseconds(MediaSender::pumpMicros));
        ++passes;
    }
    EXPECT_GE(passes, 33);
    EXPECT_LE(passes, 35);
}

TEST_F(MediaSenderTest, ANewerPictureNeverWaitsBehindAnOlderOnesPacing) {
    sender->setPacing(10'000'000, 0);
    sender->send(picture(MediaHeader::maxPayload * 100));
    queue->advance(std::chrono::microseconds(MediaSender::pumpMicros));
    ASSERT_EQ(client->batches.size(), 2u);
    const std::size_t waiting = sender->outboxSize();
    ASSERT_GT(waiting, 60u);
    // A picture of two datagrams: the older picture's rest goes at once in one call, then the new one is
    // paced (the bucket is empty, so it waits its own turn only).
    sender->send(picture(MediaHeader::maxPayload * 2));
    ASSERT_EQ(client->batches.size(), 3u);
    const auto hurried = opened(client->batches[2]);
    ASSERT_EQ(hurried.size(), waiting);
    for (const auto& d : hurried)
        EXPECT_EQ(d.header.frameID, 0u);
    EXPECT_EQ(sender->outboxSize(), 2u);
    queue->advance(std::chrono::microseconds(MediaSender::pumpMicros));
    EXPECT_EQ(sender->outboxSize(), 0u);
    EXPECT_EQ(opened(client->batches.back()).back().header.frameID, 1u);
    EXPECT_EQ(sender->takeSecond().hurried, int(waiting));

    // A recovery point still takes the place of what waits instead.
    sender->send(picture(MediaHeader::maxPayload * 100));
    const auto before = client->batches.size();
    sender->send(picture(MediaHeader::maxPayload * 2, VideoFlags::recoveryPoint));
    EXPECT_EQ(client->batches.size(), before);
    EXPECT_EQ(sender->outboxSize(), 2u);
    EXPECT_EQ(sender->takeSecond().hurried, 0);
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
