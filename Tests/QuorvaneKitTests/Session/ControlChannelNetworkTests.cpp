/*
 * Runs control channels over real loopback sockets, with a host side that accepts connections and
 * a device side that either dials with a channel of its own or speaks raw bytes. The fixture wraps
 * each accepted connection in a responder channel on the host queue, and callbacks post what they
 * report into inboxes that the test thread waits on. A test therefore waits for an event first and
 * settles both queues before it counts closes. Teardown stops the listener before it closes the
 * channels, because their callbacks point into the fixture.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"

#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Net/SocketListener.hpp"
#include "QuorvaneKit/Net/SocketTransport.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using testing::Inbox;

// What one channel reported, as texts: "ready", "message", "close: <reason>", "nearby: <n bytes>".
struct Events {
    Inbox<std::string> log;
    Inbox<ControlMessage> messages;

    void attach(ControlChannel& channel) {
        channel.setOnReady([this] { log.put("ready"); });
        channel.setOnMessage([this](const ControlMessage& m) {
            messages.put(m);
            log.put("message");
        });
        channel.setOnClose([this](const ChannelEnd& end) { log.put("close: " + end.text); });
    }
    bool waitFor(const std::string& event) { return log.waitFor(event); }
    // Counts by prefix, so a second close shows even if it carries a different reason.
    long closes() const {
        const auto items = log.items();
        return std::count_if(items.begin(), items.end(),
                             [](const auto& e) { return e.rfind("close: ", 0) == 0; });
    }
};

// A peer that speaks raw bytes over a real socket.
struct RawPeer {
    // Shared with the pending read's callback, so a late read still has somewhere to write after
    // the peer object is gone.
    struct Heard {
        Inbox<Bytes> received;
        Inbox<int> ended;
    };
    std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::make("test.raw-peer");
    std::shared_ptr<SocketTransport> transport;
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();

    explicit RawPeer(std::uint16_t port)
        : transport(std::make_shared<SocketTransport>("127.0.0.1", port, 10, false)) {
        // Shared because the state callback stays with the transport after this constructor has
        // returned.
        auto ready = std::make_shared<Inbox<bool>>();
        transport->start(queue, [ready](const ChannelTransportState& s) {
            if (std::holds_alternative<TransportReady>(s)) ready->put(true);
        });
        // Blocks until the socket is connected, so a test can send as soon as it has a peer.
        EXPECT_TRUE(ready->waitCount(1));
        read(transport, heard);
    }
    ~RawPeer() {
        // After the cancel, the empty sync waits for callbacks that were already queued.
        transport->cancel();
        queue->sync([] {});
    }
    static void read(const std::shared_ptr<SocketTransport>& transport, const std::shared_ptr<Heard>& heard) {
        // The callback holds the transport weakly, so a read that is still waiting does not keep
        // it alive by itself. Each read that is neither complete nor failed starts the next one.
        std::weak_ptr<SocketTransport> weak = transport;
        transport->receive(65536, [weak, heard](std::optional<Bytes> bytes, bool complete, auto error) {
            if (bytes && !bytes->empty()) heard->received.put(*bytes);
            if (complete || error) {
                // A clean end and a read error both count as ended; tests only learn that the
                // connection is over.
                heard->ended.put(1);
            } else if (auto strong = weak.lock()) {
                read(strong, heard);
            }
        });
    }
    // Joins the chunks, since a socket may deliver one send in several reads.
    Bytes all() const {
        Bytes out;
        for (const auto& chunk : heard->received.items())
            out.insert(out.end(), chunk.begin(), chunk.end());
        return out;
    }
};

class ControlChannelNetwork : public ::testing::Test {
protected:
    DeviceKey hostKey;
    DeviceKey deviceKey;
    testing::TempFolder folder;
    std::shared_ptr<HandshakeReplayGuard> guard =
        std::make_shared<HandshakeReplayGuard>(folder / "handshake-replay");
    std::shared_ptr<platform::SerialQueue> hostQueue = platform::SerialQueue::make("test.host");
    std::shared_ptr<platform::SerialQueue> deviceQueue = platform::SerialQueue::make("test.device");
    std::shared_ptr<SocketListener> listener = std::make_shared<SocketListener>(0, true);
    std::vector<std::shared_ptr<ControlChannel>> hostChannels; // touched on hostQueue only
    Events host;
    // Filled by the nearby pairing callback: the connection and the bytes read after the opening
    // magic.
    Inbox<std::pair<std::shared_ptr<SocketTransport>, Bytes>> handedOver;

    void SetUp() override {
        // The accept callback runs on the host queue, which is what keeps hostChannels on that
        // queue. All callbacks are set before start, so no early event is missed. Every connection
        // of a test reports into the same host log, so closes add up across connections.
        listener->start(hostQueue, [this](std::shared_ptr<SocketTransport> accepted) {
            auto channel =
                ControlChannel::accepted(accepted, hostQueue, ControlChannel::Responder{hostKey, guard, {}});
            host.attach(*channel);
            // Accepts any caller, but keeps the channel open only when the intent is connect.
            channel->setOnRequest([](const Bytes&, const HandshakeRequest& request) {
                HandshakeReply reply;
                reply.status = HandshakeStatus::ok;
                reply.hostName = "Studio";
                return std::optional(
                    ControlChannel::Answer{reply, request.intent == HandshakeIntent::connect});
            });
            channel->setOnNearbyPairing([this](std::shared_ptr<SocketTransport> connection, Bytes rest) {
                handedOver.put({std::move(connection), std::move(rest)});
            });
            hostChannels.push_back(channel);
            channel->start();
        });
    }
    void TearDown() override {
        // No new channel may join the list once it is being closed, so the listener goes first.
        listener->cancel();
        hostQueue->sync([this] {
            for (auto& c : hostChannels)
                c->close("test over");
        });
        // Close reports may be queued behind the closing block; these syncs let them run while the
        // logs they write to still exist.
        hostQueue->sync([] {});
        deviceQueue->sync([] {});
    }

    std::shared_ptr<ControlChannel> dial(Events& events, Bytes hostPublic = {}) {
        // An empty key stands for the right one; a test passes another key to make the handshake
        // fail.
        if (hostPublic.empty()) hostPublic = hostKey.publicKeyBytes();
        auto transport = std::make_shared<SocketTransport>("127.0.0.1", listener->port(), 10, false);
        auto channel = ControlChannel::over(
            transport, deviceQueue,
            ControlChannel::Initiator{deviceKey, hostPublic,
                                      HandshakeRequest{HandshakeIntent::connect, "Laptop", {}, {}}});
        events.attach(*channel);
        channel->start();
        return channel;
    }

    // Lets both queues run what is already queued, so a second report would show.
    void settle() {
        // The host is drained twice because work on the device queue may post back to it.
        hostQueue->sync([] {});
        deviceQueue->sync([] {});
        hostQueue->sync([] {});
    }
    std::shared_ptr<ControlChannel> hostChannel() {
        std::shared_ptr<ControlChannel> channel;
        // Reads the list on its own queue and gives the newest channel, or null while no
        // connection has been accepted.
        hostQueue->sync([&] { channel = hostChannels.empty() ? nullptr : hostChannels.back(); });
        return channel;
    }
};

TEST_F(ControlChannelNetwork, HandshakeAndSealedMessagesBothWaysOverLoopback) {
    Events device;
    auto channel = dial(device);
    ASSERT_TRUE(device.waitFor("ready"));
    ASSERT_TRUE(host.waitFor("ready"));
    EXPECT_EQ(channel->reply()->hostName, "Studio");

    channel->send(Ping{1, 10});
    hostChannel()->send(Pong{1, 10, 20});
    ASSERT_TRUE(host.messages.waitCount(1));
    ASSERT_TRUE(device.messages.waitCount(1));
    EXPECT_EQ(host.messages.items()[0], ControlMessage(Ping{1, 10}));
    EXPECT_EQ(device.messages.items()[0], ControlMessage(Pong{1, 10, 20}));

    // The closing side reports its own reason, while the other side only learns that its peer
    // closed.
    channel->close("user quit");
    ASSERT_TRUE(device.waitFor("close: user quit"));
    ASSERT_TRUE(host.waitFor("close: peer closed the connection"));
    settle();
    EXPECT_EQ(device.closes(), 1);
    EXPECT_EQ(host.closes(), 1);
}

TEST_F(ControlChannelNetwork, AWrongHostKeyEndsBothSidesOnce) {
    Events device;
    // A fresh key pair's public half has the right size but is not the host's, so the host fails
    // to read the first message and the device sees the connection end before any reply.
    auto channel = dial(device, DeviceKey().publicKeyBytes());
    ASSERT_TRUE(device.waitFor("close: closed during the secure handshake"));
    ASSERT_TRUE(host.log.waitUntil([](const auto& items) {
        return !items.empty() && items.back().rfind("close: protocol error: ", 0) == 0;
    }));
    settle();
    EXPECT_EQ(device.closes(), 1);
    EXPECT_EQ(host.closes(), 1);
}

TEST_F(ControlChannelNetwork, AWrongPrologueIsAProtocolError) {
    RawPeer peer(listener->port());
    // Both keys are right here; the prologue alone differs from the one the host uses.
    HandshakeInitiator handshake(deviceKey, hostKey.publicKeyBytes(),
                                 asBytes(std::string_view("Quorvane secure channel 1")));
    const Bytes message =
        handshake.writeMessage(json::encodePayload(HandshakeRequest{HandshakeIntent::connect, "x", {}, {}}));
    ByteWriter w;
    w.bytes(Secure::magic);
    w.u16(static_cast<std::uint16_t>(message.size()));
    w.bytes(message);
    peer.transport->send(w.take());
    ASSERT_TRUE(host.log.waitCount(1));
    EXPECT_EQ(host.log.items()[0].rfind("close: protocol error: ", 0), 0u);
    // Waiting for the end first makes the next check meaningful: no reply can still be on its way.
    ASSERT_TRUE(peer.heard->ended.waitCount(1));
    EXPECT_TRUE(peer.all().empty());
    settle();
    EXPECT_EQ(host.closes(), 1);
}

TEST_F(ControlChannelNetwork, AnOversizeRecordEndsTheChannel) {
    Events device;
    auto channel = dial(device);
    ASSERT_TRUE(host.waitFor("ready"));
    ASSERT_TRUE(device.waitFor("ready"));
    // The host's own stream sends a record header its channel never would.
    auto raw = hostChannel()->connection();
    ASSERT_TRUE(raw);
    ByteWriter w;
    // Only the four length bytes are sent, so the device must refuse the length itself without
    // waiting for a body.
    w.u32(4194369);
    raw->send(w.take());
    ASSERT_TRUE(device.waitFor("close: protocol error: bad sealed message length 4194369"));
    ASSERT_TRUE(host.waitFor("close: peer closed the connection"));
    settle();
    EXPECT_EQ(device.closes(), 1);
    EXPECT_EQ(host.closes(), 1);
}

TEST_F(ControlChannelNetwork, ASilentPeerIsEndedByItsOwnerOnce) {
    RawPeer peer(listener->port());
    std::shared_ptr<ControlChannel> channel;
    // The peer's connect can finish before the host queue has run its accept callback, so the
    // channel is polled for.
    ASSERT_TRUE(testing::eventually([&] { return (channel = hostChannel()) != nullptr; }));
    channel->close("no handshake in time");
    // The first reason stands; the second close must add no report.
    channel->close("again");
    ASSERT_TRUE(host.waitFor("close: no handshake in time"));
    ASSERT_TRUE(peer.heard->ended.waitCount(1));
    settle();
    EXPECT_EQ(host.closes(), 1);
}

TEST_F(ControlChannelNetwork, NearbyPairingAndAnOldHelloAreRecognised) {
    {
        RawPeer peer(listener->port());
        // The first four bytes are the nearby opening and 1, 2, 3 are what the new owner must
        // receive.
        peer.transport->send(Bytes{'Q', 'V', 'C', 'N', 1, 2, 3});
        ASSERT_TRUE(handedOver.waitCount(1));
        const auto [connection, rest] = handedOver.items()[0];
        EXPECT_EQ(connection, hostChannel()->connection());
        // What followed the magic in the same read goes to the new owner.
        EXPECT_EQ(rest, (Bytes{1, 2, 3}));
        // Handing the connection over is not an end, so nothing is reported yet.
        EXPECT_EQ(host.closes(), 0);
        // The new owner talks on the connection; the channel's explicit close still ends it.
        connection->send(Bytes{9});
        ASSERT_TRUE(peer.heard->received.waitCount(1));
        hostChannel()->close("pairing over");
        ASSERT_TRUE(peer.heard->ended.waitCount(1));
        ASSERT_TRUE(host.waitFor("close: pairing over"));
    }
    {
        RawPeer peer(listener->port());
        ByteWriter hello;
        // The length covers the two type bytes and the six body bytes, 2 + 6 = 8, but not its own
        // four bytes.
        hello.u32(8);
        hello.u16(1);
        hello.bytes(Bytes{'{', '}', ' ', ' ', ' ', ' '});
        peer.transport->send(hello.take());
        // The refusal is compared in its plain encoding, since a caller that never did the
        // handshake has no keys to open a sealed one.
        const Bytes refusal = ControlMessage(Reject::needsPairing()).encoded();
        ASSERT_TRUE(peer.heard->ended.waitCount(1));
        EXPECT_EQ(peer.all(), refusal);
        ASSERT_TRUE(host.waitFor("close: an older client called"));
    }
}

} // namespace
} // namespace quorvane
