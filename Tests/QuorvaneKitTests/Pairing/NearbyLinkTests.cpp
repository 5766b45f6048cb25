/*
 * Tests the framed message link used for pairing, first against a hand-driven transport and then
 * over a real socket pair. Incoming bytes are gathered into frames, and each known message goes to
 * onMessage; the link ends with one reason given to onClose. A device calls start, which sends the
 * magic and its first message once the transport is ready, while a host calls adopt with bytes
 * that were already read. The last test runs the full exchange with each side on its own queue.
 */
#include "QuorvaneKit/Pairing/NearbyLink.hpp"

#include "QuorvaneKit/Net/SocketTransport.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>

using namespace quorvane;
using Message = NearbyPairing::Message;

namespace {

// A transport the test feeds by hand; every callback goes through the manual queue.
class FakeTransport : public ChannelTransport {
public:
    std::shared_ptr<platform::DispatchQueue> queue;
    StateHandler state;
    ReceiveHandler pending;
    std::vector<Bytes> sent;
    // Completions are held back so that a test decides when a send counts as handed over.
    std::vector<std::function<void()>> sendDone;
    int cancels = 0;
    int reads = 0;

    void start(std::shared_ptr<platform::DispatchQueue> q, StateHandler onState) override {
        queue = std::move(q);
        state = std::move(onState);
    }
    void send(Bytes bytes, std::function<void()> done) override {
        sent.push_back(std::move(bytes));
        sendDone.push_back(std::move(done));
    }
    void receive(std::size_t, ReceiveHandler handler) override {
        ++reads;
        // One handler is held at a time, and the requested size is ignored, so a test can deliver
        // a chunk of any length.
        pending = std::move(handler);
    }
    void cancel() override { ++cancels; }
    std::optional<std::string> remoteIP() const override { return std::nullopt; }
    std::optional<std::string> remoteAddress() const override { return std::nullopt; }
    std::optional<LinkInterface> interface() const override { return std::nullopt; }

    void deliver(Bytes bytes, bool complete = false) {
        // The handler is taken out before it runs, because it may ask for the next read and store
        // a new one in pending. Clearing the field afterwards would lose that read.
        auto handler = std::move(pending);
        pending = nullptr;
        ASSERT_TRUE(handler);
        handler(std::move(bytes), complete, std::nullopt);
    }
};

Bytes frame(std::uint8_t type, const Bytes& payload) {
    ByteWriter w;
    // The length counts the type byte as well as the payload but not its own two bytes: a 3-byte
    // payload gives 4.
    w.u16(static_cast<std::uint16_t>(payload.size() + 1));
    w.u8(type);
    w.bytes(payload);
    return w.take();
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct NearbyLinkTest : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("test");
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::vector<std::pair<Message, Bytes>> messages;
    std::vector<std::string> closes;

    std::shared_ptr<NearbyLink> link(Bytes prefetched = {}) {
        // The transport is picked up at this moment, so a test that wants a fresh one must replace
        // the member before calling this.
        auto l = NearbyLink::make(transport, queue, std::move(prefetched));
        // The callbacks capture the fixture, and they are set before start or adopt so that no
        // early message is missed.
        l->onMessage = [this](Message type, Bytes payload) {
            messages.emplace_back(type, std::move(payload));
        };
        l->onClose = [this](const std::string& reason) { closes.push_back(reason); };
        return l;
    }
};

} // namespace

TEST_F(NearbyLinkTest, HostTakesPrefetchedBytesBeforeReading) {
    // The first frame is whole. The trailing 0 and 5 are just the length of a second one, which
    // has to wait for more input.
    auto l = link(join({frame(1, Bytes(3, 7)), Bytes{0, 5}}));
    l->adopt();
    queue->drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], std::make_pair(Message::hello, Bytes(3, 7)));
    // Prefetched input is used up first; a single read is then outstanding for the remainder.
    EXPECT_EQ(transport->reads, 1);
    // The rest of a split frame, then two whole frames (one empty) and unknown types in one read.
    transport->deliver(
        join({Bytes{3, 1, 2, 3, 4}, frame(3, {}), frame(0, {9}), frame(6, {9}), frame(5, {1})}));
    queue->drain();
    // The read completes the length-5 frame with type 3 and four payload bytes. Types 0 and 6 are
    // skipped without closing the link, so three messages join the first.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1], std::make_pair(Message::nonce, Bytes{1, 2, 3, 4}));
    EXPECT_EQ(messages[2], std::make_pair(Message::nonce, Bytes{}));
    EXPECT_EQ(messages[3], std::make_pair(Message::result, Bytes{1}));
    EXPECT_TRUE(closes.empty());
    EXPECT_EQ(transport->reads, 2);
}

TEST_F(NearbyLinkTest, MalformedLengthsClose) {
    // A length of 0 leaves no room for the type byte, and 0x0FA1 is 4001, one above the largest
    // accepted length.
    for (Bytes bad : {Bytes{0, 0, 1}, Bytes{0x0F, 0xA1, 1}}) {
        messages.clear();
        closes.clear();
        transport = std::make_shared<FakeTransport>();
        auto l = link(join({frame(2, {1}), bad, frame(3, {2})}));
        l->adopt();
        queue->drain();
        // The frame ahead of the bad length is still delivered, while the valid one behind it is
        // not, since the position of later frames can no longer be relied on.
        EXPECT_EQ(messages.size(), 1u);
        EXPECT_EQ(closes, std::vector<std::string>{"malformed message"});
        EXPECT_TRUE(l->closed());
        EXPECT_EQ(transport->reads, 0);
    }
}

TEST_F(NearbyLinkTest, DeviceSendsMagicAndFirstMessageWhenReady) {
    auto l = link();
    l->start(Message::hello, Bytes{1, 2});
    ASSERT_TRUE(transport->state);
    // Sending waits for this state, so the test has to report readiness itself.
    transport->state(TransportReady{});
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(transport->sent[0], (Bytes{'Q', 'V', 'C', 'N'}));
    // Length 3 covers type 1 and the two payload bytes.
    EXPECT_EQ(transport->sent[1], (Bytes{0, 3, 1, 1, 2}));
    EXPECT_EQ(transport->reads, 1);
    // A payload over the limit is dropped; a send with the close flag closes once handed over.
    l->send(Message::nonce, Bytes(4000, 0));
    // With its type byte the payload would make a length of 4001, so nothing reaches the transport
    // and the link stays open.
    EXPECT_EQ(transport->sent.size(), 2u);
    l->send(Message::nonce, Bytes(3999, 0), true);
    ASSERT_EQ(transport->sent.size(), 3u);
    // 3999 payload bytes, one type byte and two length bytes.
    EXPECT_EQ(transport->sent[2].size(), 4002u);
    // The closing flag takes effect at this completion and not at the send call, so the last
    // message is handed over before the link goes down.
    transport->sendDone[2]();
    queue->drain();
    EXPECT_EQ(closes, std::vector<std::string>{"finished"});
    l->send(Message::nonce, Bytes{1});
    // A send after closing is ignored.
    EXPECT_EQ(transport->sent.size(), 3u);
    l->close("again");
    queue->drain();
    EXPECT_EQ(closes.size(), 1u);
    // Two cancels stand against one reported reason, so the once-only rule covers onClose and not
    // the transport's cancel.
    EXPECT_EQ(transport->cancels, 2);
}

TEST_F(NearbyLinkTest, ConnectionStatesAndPeerCloseEndOnce) {
    struct Case {
        ChannelTransportState state;
        const char* reason;
    };
    // Waiting is treated as a failure to connect, so the link does not stay open for a later
    // retry.
    const Case cases[] = {
        {TransportFailed{ChannelTransportError("reset")}, "connection failed: reset"},
        {TransportWaiting{ChannelTransportError("refused", true)}, "cannot connect: refused"},
        {TransportCancelled{}, "closed"},
    };
    for (const auto& c : cases) {
        closes.clear();
        transport = std::make_shared<FakeTransport>();
        auto l = link();
        l->start(Message::hello, {});
        transport->state(c.state);
        // A second final state must not produce a second reason.
        transport->state(TransportCancelled{});
        EXPECT_EQ(closes, std::vector<std::string>{c.reason});
        // When the end is reported by the transport, the link does not cancel it in return.
        EXPECT_EQ(transport->cancels, 0);
    }
    closes.clear();
    transport = std::make_shared<FakeTransport>();
    auto l = link();
    l->adopt();
    queue->drain();
    // Data and end of stream arrive together here; the message must come out before the close is
    // reported.
    transport->deliver(frame(1, {}), true);
    queue->drain();
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(closes, std::vector<std::string>{"the other side closed the connection"});
}

namespace {

struct Side {
    std::shared_ptr<platform::SerialQueue> queue;
    std::shared_ptr<NearbyLink> link;
};

} // namespace

// The device and the Mac run the whole exchange over a connected socket pair, each on its own queue.
TEST(NearbyPairingNetwork, TwoSidesAgreeOverASocketPair) {
    // The device uses the first descriptor and the Mac the second.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const Bytes hostKey(32, 0x11), clientKey(32, 0x22);

    // A promise accepts one value, so a repeated message or close would throw instead of passing
    // unnoticed.
    std::promise<std::string> hostNumber, clientNumber;
    std::promise<bool> clientResult;
    std::promise<std::string> hostClosed;

    // The Mac: reads the magic as its control channel would, then hands the rest to an adopted link.
    auto hostQueue = platform::SerialQueue::make("quorvane.host");
    auto hostTransport = std::make_shared<SocketTransport>(fds[1]);
    NearbyHost host(hostKey, "Studio", 47800, {"192.168.1.20"});
    std::shared_ptr<NearbyLink> hostLink;
    auto prefetch = std::make_shared<Bytes>();
    // Declared before it is assigned because the lambda calls itself through this variable.
    std::function<void()> readMagic;
    readMagic = [&] {
        hostTransport->receive(
            8192, [&](std::optional<Bytes> bytes, bool, std::optional<ChannelTransportError>) {
                if (bytes) prefetch->insert(prefetch->end(), bytes->begin(), bytes->end());
                // A stream may split anywhere, so reading goes on until the four magic bytes and
                // at least two more are present.
                if (prefetch->size() < 6) return readMagic();
                ASSERT_TRUE(
                    std::equal(NearbyPairing::magic.begin(), NearbyPairing::magic.end(), prefetch->begin()));
                // Whatever followed the magic has already left the socket; without passing it on,
                // the start of the hello would be lost.
                hostLink =
                    NearbyLink::make(hostTransport, hostQueue, Bytes(prefetch->begin() + 4, prefetch->end()));
                hostLink->onMessage = [&](Message type, Bytes payload) {
                    if (type == Message::hello) hostLink->send(Message::offer, host.offer(payload));
                    if (type == Message::nonce) {
                        auto reveal = host.reveal(payload);
                        // The reveal goes out before the result, because the device needs it to
                        // compute its number. The result carries the closing flag, which leads to
                        // the "finished" reason expected below.
                        hostLink->send(Message::reveal, reveal.body);
                        hostNumber.set_value(reveal.number);
                        hostLink->send(Message::result, Bytes{1}, true);
                    }
                };
                hostLink->onClose = [&](const std::string& reason) { hostClosed.set_value(reason); };
                // Adopting comes last, since the prefetched bytes may already hold a complete
                // hello.
                hostLink->adopt();
            });
    };
    hostTransport->start(hostQueue, [](const ChannelTransportState&) {});
    hostQueue->async(readMagic);

    // The device.
    auto clientQueue = platform::SerialQueue::make("quorvane.client");
    NearbyClient client(clientKey, "Laptop");
    auto clientLink = NearbyLink::make(std::make_shared<SocketTransport>(fds[0]), clientQueue);
    clientLink->onMessage = [&](Message type, Bytes payload) {
        if (type == Message::offer) clientLink->send(Message::nonce, client.nonce(payload));
        if (type == Message::reveal) clientNumber.set_value(client.finish(payload).number);
        if (type == Message::result) clientResult.set_value(!payload.empty() && payload[0] == 1);
    };
    clientLink->onClose = [](const std::string&) {};
    clientQueue->async([&] { clientLink->start(Message::hello, client.hello()); });

    auto wait = [](auto& future) {
        // The bounded wait turns a stalled exchange into a failed assertion instead of a test that
        // hangs.
        return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    auto hostFuture = hostNumber.get_future(), clientFuture = clientNumber.get_future();
    auto resultFuture = clientResult.get_future();
    auto closedFuture = hostClosed.get_future();
    ASSERT_TRUE(wait(hostFuture));
    ASSERT_TRUE(wait(clientFuture));
    ASSERT_TRUE(wait(resultFuture));
    ASSERT_TRUE(wait(closedFuture));
    // A future gives up its value once, so the number is kept for the comparisons that follow.
    const auto number = hostFuture.get();
    EXPECT_EQ(clientFuture.get(), number);
    EXPECT_EQ(number.size(), 7u);
    EXPECT_TRUE(resultFuture.get());
    EXPECT_EQ(closedFuture.get(), "finished");
    EXPECT_EQ(host.clientName(), "Laptop");
    EXPECT_EQ(host.clientKey(), clientKey);

    // The callbacks refer to local variables, so the link is closed on its own queue and the test
    // waits for that. The empty block after it lets work queued by the close run too.
    clientQueue->sync([&] { clientLink->close("paired"); });
    clientQueue->sync([] {});
    // The host's link is released on the queue that runs its callbacks, so the release cannot
    // overlap one of them.
    hostQueue->sync([&] { hostLink.reset(); });
    clientQueue->close();
    hostQueue->close();
}
