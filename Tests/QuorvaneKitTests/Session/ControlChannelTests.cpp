/*
 * Drives control channels step by step over in-memory transports and hand-drained queues, so that
 * each test decides when bytes arrive and when callbacks run. Some tests link a device channel to
 * a host channel; others start one channel alone and play its peer by hand, building handshake
 * flights and sealed records with the same primitives. Callbacks record into Seen objects kept in
 * the fixture, and nothing queued is processed until run() drains both queues. Hosts within a test
 * share one replay guard, which is what lets a second host recognise a message the first one took.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"

#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"
#include "Support/MemoryTransport.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <thread>

namespace quorvane {

// Reaches the channel's sending state directly, because using up a real counter by sending would
// take far too long. It stays outside the unnamed namespace, where it would be a different type
// from the one a friend declaration can name.
struct ControlChannelTestAccess {
    static void exhaustSendCounter(ControlChannel& channel) {
        std::lock_guard guard(channel.sendLock_);
        // One past the last usable counter, so the very next seal is refused. The random key does
        // not match the host's, which does not matter because nothing gets sealed with it.
        channel.sendCipher_.emplace(platform::SymmetricKey::random(), lastCounter + 1);
    }
};

namespace {

using platform::ManualQueue;
using testing::MemoryTransport;

// Temporaries may be passed directly: they live until the end of the calling expression, and the
// result is a copy.
Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (auto part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Four length bytes and two type bytes, the start of a frame sent in clear.
Bytes header6(std::uint32_t length, std::uint16_t type) {
    ByteWriter w;
    w.u32(length);
    w.u16(type);
    return w.take();
}

// Writes the sealed length in four bytes and then the sealed bytes. Sealing adds 16 bytes, so an
// empty frame makes a record of 4 + 16 = 20 bytes. Each call uses the cipher's next counter, so
// records must be fed in the order they were made.
Bytes record(StreamCipher& cipher, ByteView frame) {
    const Bytes sealed = cipher.seal(frame);
    ByteWriter w;
    w.u32(static_cast<std::uint32_t>(sealed.size()));
    w.bytes(sealed);
    return w.take();
}

Bytes frameOf(const ControlMessage& message) {
    return message.encoded();
}

// What one side of a channel saw, in order.
struct Seen {
    // Keeps the order across kinds of event, which the separate lists below cannot show.
    std::vector<std::string> events;
    std::vector<ControlMessage> messages;
    std::vector<std::string> closes;
    // Runs in step with closes: entry i is the cause of the close text at i.
    std::vector<ChannelEnd::Cause> causes;
    // Counted by the request handler that responder() sets, not by attach().
    int requests = 0;

    // The callbacks keep a pointer to this object, so it must neither move nor go away while the
    // channel can still report.
    void attach(ControlChannel& channel) {
        channel.setOnReady([this] { events.push_back("ready"); });
        channel.setOnMessage([this](const ControlMessage& m) {
            events.push_back("message");
            messages.push_back(m);
        });
        channel.setOnClose([this](const ChannelEnd& end) {
            events.push_back("close");
            closes.push_back(end.text);
            causes.push_back(end.cause);
        });
    }
};

class ControlChannelTest : public ::testing::Test {
protected:
    DeviceKey hostKey;
    DeviceKey deviceKey;
    testing::TempFolder folder;
    std::shared_ptr<HandshakeReplayGuard> guard =
        std::make_shared<HandshakeReplayGuard>(folder / "handshake-replay");
    // Tells the host whether a caller's key is already paired. It is handed over when responder()
    // builds a channel, so a test sets it before that; it is empty by default.
    std::function<bool(ByteView)> guardsCaller;
    std::shared_ptr<ManualQueue> deviceQueue = ManualQueue::make("device");
    std::shared_ptr<ManualQueue> hostQueue = ManualQueue::make("host");
    HandshakeRequest request{HandshakeIntent::connect, "Test Device", std::nullopt, "mac"};
    // Read at the moment a request is answered, so a test may change it up to then.
    HandshakeReply hostReply = [] {
        HandshakeReply reply;
        reply.status = HandshakeStatus::ok;
        reply.hostName = "Studio";
        return reply;
    }();

    void run() {
        // A task on one queue may post to the other, so this repeats until a pass runs nothing.
        // Adding the two counts makes both queues drain in every pass, where a logical or could
        // skip the second.
        while (deviceQueue->drain() + hostQueue->drain() > 0) {
        }
    }

    std::shared_ptr<ControlChannel> initiator(std::shared_ptr<ChannelTransport> transport, Seen& seen,
                                              Bytes hostPublic = {}) {
        // Only an empty key is replaced by the right one; a key of the wrong size goes through as
        // it is.
        if (hostPublic.empty()) hostPublic = hostKey.publicKeyBytes();
        auto channel = ControlChannel::over(std::move(transport), deviceQueue,
                                            ControlChannel::Initiator{deviceKey, hostPublic, request});
        seen.attach(*channel);
        return channel;
    }

    std::shared_ptr<ControlChannel> responder(std::shared_ptr<ChannelTransport> transport, Seen& seen,
                                              bool keepOpen = true) {
        auto channel = ControlChannel::over(std::move(transport), hostQueue,
                                            ControlChannel::Responder{hostKey, guard, guardsCaller});
        seen.attach(*channel);
        // Checks that the owner is given the caller's real public key and the request exactly as
        // sent. It holds seen by reference, under the same lifetime rule as the other callbacks.
        channel->setOnRequest([this, &seen, keepOpen](const Bytes& caller, const HandshakeRequest& asked) {
            ++seen.requests;
            EXPECT_EQ(caller, deviceKey.publicKeyBytes());
            EXPECT_EQ(asked, request);
            return std::optional(ControlChannel::Answer{hostReply, keepOpen});
        });
        return channel;
    }

    // A device and a host channel over linked memory ends.
    struct Connected {
        // Tests unpack these members by position, so their order here is part of how the tests
        // read; the same holds for Lone.
        std::shared_ptr<MemoryTransport> deviceEnd, hostEnd;
        Seen device, host;
        std::shared_ptr<ControlChannel> dialer, answerer;
    };
    // One channel over a memory end of its own, fed by the test.
    struct Lone {
        std::shared_ptr<MemoryTransport> end = std::make_shared<MemoryTransport>();
        Seen seen;
        std::shared_ptr<ControlChannel> channel;
    };
    // Held here so that what the channels' callbacks point at stays put; dropped before the queues.
    std::deque<Connected> connections;
    // Adding to the end of a deque leaves references to earlier elements valid, and tests with
    // several hosts rely on that.
    std::deque<Lone> lones;

    // Both sides started, the host first, and run until quiet.
    Connected& connected(bool keepOpen = true, Bytes hostPublic = {}) {
        auto& c = connections.emplace_back();
        // Linked ends: what one side sends, the other receives.
        std::tie(c.deviceEnd, c.hostEnd) = MemoryTransport::pair();
        c.dialer = initiator(c.deviceEnd, c.device, std::move(hostPublic));
        c.answerer = responder(c.hostEnd, c.host, keepOpen);
        c.answerer->start();
        c.dialer->start();
        run();
        return c;
    }

    // A device channel started and run until it waits for the reply; `prepare` sets its end up first.
    Lone& startedDevice(Bytes hostPublic = {}, const std::function<void(MemoryTransport&)>& prepare = {}) {
        auto& l = lones.emplace_back();
        // Has to come before start, because a prepared start state must be in place when the
        // channel starts its transport.
        if (prepare) prepare(*l.end);
        l.channel = initiator(l.end, l.seen, std::move(hostPublic));
        l.channel->start();
        run();
        return l;
    }

    // A host channel, started.
    Lone& startedHost() {
        // Unlike startedDevice(), this does not drain the queues; callers feed the opening and
        // then call run().
        auto& l = lones.emplace_back();
        l.channel = responder(l.end, l.seen);
        l.channel->start();
        return l;
    }

    // The bytes a well-behaved device sends first, and the handshake that wrote them.
    std::pair<Bytes, std::unique_ptr<HandshakeInitiator>>
    firstFlight(ByteView prologue = Secure::prologue()) {
        // Each call begins a new handshake, so two flights count as different messages to the
        // replay guard even though they carry the same request.
        auto handshake = std::make_unique<HandshakeInitiator>(deviceKey, hostKey.publicKeyBytes(), prologue);
        const Bytes message = handshake->writeMessage(json::encodePayload(request));
        ByteWriter w;
        // The flight is four magic bytes, a two-byte length and the message, so the message starts
        // at byte 6.
        w.bytes(Secure::magic);
        w.u16(static_cast<std::uint16_t>(message.size()));
        w.bytes(message);
        return {w.take(), std::move(handshake)};
    }

    // A started host's handshake run to its end by a well-behaved device: the cipher the device seals with.
    template <class End> StreamCipher handshakeDone(End& end) {
        run();
        auto [flight, handshake] = firstFlight();
        end->feed(flight);
        run();
        // Skips the reply's two length bytes and takes the rest of what the host sent as the
        // message. That holds only while the reply is all the host has sent, so call this once, on
        // a fresh channel.
        return StreamCipher(handshake->readReply(ByteView(end->sent()).subspan(2)).keys.send);
    }

    // A host answering by hand: reads the channel's first flight and gives the reply flight and the keys.
    std::pair<Bytes, SecureKeys> replyFlight(const Bytes& flight) {
        HandshakeResponder handshake(hostKey);
        // Byte 6 is where the message begins, after the magic and its length. The device must have
        // used the fixture's host key, or the message cannot be read.
        handshake.readMessage(ByteView(flight).subspan(6));
        auto written = handshake.writeReply(json::encodePayload(hostReply));
        ByteWriter w;
        w.u16(static_cast<std::uint16_t>(written.message.size()));
        w.bytes(written.message);
        // The keys are seen from the host's side, so keys.send seals records meant for the device.
        return {w.take(), std::move(written.keys)};
    }
};

TEST_F(ControlChannelTest, BothSidesCompleteTheHandshakeAndExchangeSealedMessages) {
    auto& [deviceEnd, hostEnd, device, host, dialer, answerer] = connected();

    ASSERT_EQ(device.events, std::vector<std::string>{"ready"});
    ASSERT_EQ(host.events, std::vector<std::string>{"ready"});
    EXPECT_TRUE(dialer->isSecured());
    EXPECT_EQ(dialer->reply(), hostReply);
    EXPECT_EQ(dialer->peerKey(), hostKey.publicKeyBytes());
    EXPECT_EQ(answerer->peerKey(), deviceKey.publicKeyBytes());

    dialer->send(Ping{1, 100});
    dialer->send(Ping{2, 200});
    // Sent before the queues run, so messages cross in both directions in the same run.
    answerer->send(Pong{1, 100, 5});
    run();
    ASSERT_EQ(host.messages.size(), 2u);
    EXPECT_EQ(host.messages[0], ControlMessage(Ping{1, 100}));
    EXPECT_EQ(host.messages[1], ControlMessage(Ping{2, 200}));
    ASSERT_EQ(device.messages.size(), 1u);
    EXPECT_EQ(device.messages[0], ControlMessage(Pong{1, 100, 5}));
    // Sealed: the frame never appears in clear on the wire.
    const Bytes clear = frameOf(Ping{1, 100});
    const Bytes wire = deviceEnd->sent();
    EXPECT_EQ(std::search(wire.begin(), wire.end(), clear.begin(), clear.end()), wire.end());

    // The message must go out ahead of the close: the host gets the Bye first and only then sees
    // the connection end.
    dialer->sendAndClose(Bye{"client-quit", "bye"}, "done here");
    run();
    EXPECT_EQ(device.closes, std::vector<std::string>{"done here"});
    EXPECT_EQ(device.causes, std::vector{ChannelEnd::Cause::owner});
    EXPECT_EQ(host.messages.back(), ControlMessage(Bye{"client-quit", "bye"}));
    EXPECT_EQ(host.closes, std::vector<std::string>{"peer closed the connection"});
    EXPECT_EQ(host.causes, std::vector{ChannelEnd::Cause::peerClosed});
}

TEST_F(ControlChannelTest, AnAnswerWithoutKeepOpenEndsAfterTheReplyAndReadsNoMore) {
    // Set before connected(), which already runs the whole handshake and the answer.
    hostReply.status = HandshakeStatus::notPaired;
    auto& [deviceEnd, hostEnd, device, host, dialer, answerer] = connected(/*keepOpen=*/false);

    EXPECT_EQ(host.closes, std::vector<std::string>{"answered: not-paired"});
    EXPECT_EQ(host.causes, std::vector{ChannelEnd::Cause::answered});
    // The reply still reaches the device, but the host never enters the secured state, so no
    // message can follow.
    EXPECT_FALSE(answerer->isSecured());
    EXPECT_EQ(dialer->reply()->status, HandshakeStatus::notPaired);
    EXPECT_EQ(device.closes, std::vector<std::string>{"peer closed the connection"});
    EXPECT_EQ(host.messages.size(), 0u);
}

TEST_F(ControlChannelTest, ResponderRecognisesEachOpening) {
    struct Case {
        const char* name;
        Bytes opening;
        // Empty means the channel must still be waiting, without a close.
        std::vector<std::string> closes;
        std::vector<ChannelEnd::Cause> causes{};
    };
    const Bytes nearby{'Q', 'V', 'C', 'N', 7, 9};
    // An opening that announces a message length but brings no message, so the outcome depends on
    // the length alone.
    auto qvc2 = [](std::uint16_t length) {
        ByteWriter w;
        w.bytes(Secure::magic);
        w.u16(length);
        return w.take();
    };
    // No case sends a body, so the first six bytes are enough to decide. Length 2048 is still
    // allowed and 2049 is not; a clear frame counts as an old hello only with type 1 and an
    // accepted length, such as 12 but not 4096.
    const std::vector<Case> cases{
        {"five bytes wait", Bytes{'Q', 'V', 'C', '2', 0}, {}},
        {"L1 of 2048 waits for the message", qvc2(2048), {}},
        {"L1 of 2049", qvc2(2049), {"protocol error: bad handshake length"}},
        {"nearby opening over a transport that is no socket",
         nearby,
         {"protocol error: not a Quorvane handshake"}},
        {"clear frame of type 2", header6(12, 2), {"protocol error: not a Quorvane handshake"}},
        {"clear hello of length 4096", header6(4096, 1), {"protocol error: not a Quorvane handshake"}},
        {"old hello", header6(12, 1), {"an older client called"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& [end, host, channel] = startedHost();
        // Replaces nothing the other cases need: none of these openings may lead to a handover,
        // since the transport here is not a socket.
        channel->setOnNearbyPairing([](auto, Bytes) { ADD_FAILURE() << "handed over"; });
        end->feed(c.opening);
        run();
        EXPECT_EQ(host.closes, c.closes);
        EXPECT_EQ(host.requests, 0);
        // Only an older client gets an answer, a refusal in clear that it can read; for all the
        // other openings nothing is sent.
        if (c.closes == std::vector<std::string>{"an older client called"}) {
            EXPECT_EQ(host.causes, std::vector{ChannelEnd::Cause::olderClient});
            EXPECT_EQ(end->sent(), frameOf(Reject::needsPairing()));
        } else {
            EXPECT_TRUE(end->sent().empty());
        }
    }
}

TEST_F(ControlChannelTest, ResponderDeliversRecordsSplitAcrossReads) {
    auto& [end, host, channel] = startedHost();
    StreamCipher toHost = handshakeDone(end);
    ASSERT_EQ(host.events, std::vector<std::string>{"ready"});
    // A whole record and the start of the next: the first is delivered, the second waits for its rest.
    const Bytes first = record(toHost, frameOf(Ping{1, 1}));
    const Bytes second = record(toHost, frameOf(Ping{2, 2}));
    // Ten bytes hold the second record's four length bytes and six sealed bytes, so the length is
    // known while the body is incomplete.
    end->feed(concat({first, ByteView(second).first(10)}));
    run();
    ASSERT_EQ(host.messages.size(), 1u);
    end->feed(ByteView(second).subspan(10));
    run();
    ASSERT_EQ(host.messages.size(), 2u);
    EXPECT_EQ(host.messages[1], ControlMessage(Ping{2, 2}));
    EXPECT_TRUE(host.closes.empty());
}

TEST_F(ControlChannelTest, ALongRunOfLargeRecordsInReadSizedPiecesArrivesWholeAndInOrder) {
    auto& [end, host, channel] = startedHost();
    StreamCipher toHost = handshakeDone(end);
    // Pieces of a file in records of several sizes (one of exactly a read's size, one empty), then a short
    // message; well over a mebibyte, so the used front of the inbox is dropped along the way.
    std::vector<ControlMessage> sent;
    Bytes stream;
    std::uint64_t offset = 0;
    // A record adds 38 bytes to its piece: 4 for the length, 16 for the seal and 18 for the frame
    // around the data. A piece of 65498 bytes therefore gives a record of 65536.
    const std::size_t sizes[] = {131072, 65536 - 38, 0, 99999, 131072, 1, 131072, 70000};
    for (int round = 0; round < 3; ++round)
        for (const std::size_t size : sizes) {
            Bytes piece(size);
            // Content follows the running offset and the round, cut to eight bits: position 40 in
            // round 0 gives 280, stored as 24.
            for (std::size_t i = 0; i < size; ++i)
                piece[i] = static_cast<std::uint8_t>((offset + i) * 7 + round);
            sent.emplace_back(FileData{7, offset, piece});
            offset += size;
            const Bytes r = record(toHost, frameOf(sent.back()));
            stream.insert(stream.end(), r.begin(), r.end());
        }
    sent.emplace_back(FileEnd{7});
    const Bytes last = record(toHost, frameOf(sent.back()));
    stream.insert(stream.end(), last.begin(), last.end());
    // Guards the test's own premise. The pieces come to 628714 bytes a round and 1886142 in all,
    // above the 1048576 asked for here.
    ASSERT_GT(stream.size(), 2u * 524288u);
    // Feeds and drains one portion at a time, so records begin and end in the middle of reads; the
    // last portion is whatever is left.
    for (std::size_t at = 0; at < stream.size(); at += ControlChannel::readSize) {
        end->feed(ByteView(stream).subspan(at, std::min(ControlChannel::readSize, stream.size() - at)));
        run();
    }
    ASSERT_EQ(host.messages.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(host.messages[i], sent[i]) << i;
    EXPECT_TRUE(host.closes.empty());
}

TEST_F(ControlChannelTest, APieceReadWithRoomIsSealedWhereItLiesUnlessAnotherHolderSharesIt) {
    auto& c = connected();
    Bytes content(100000);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const auto readWithRoom = [&] {
        // The block leaves free space on both sides of the content, so that a record's header and
        // seal can be written around it without a copy.
        Bytes block(FileTransfer::recordRoomBefore + content.size() + FileTransfer::recordRoomAfter);
        std::copy(content.begin(), content.end(), block.begin() + FileTransfer::recordRoomBefore);
        return HeldBytes::withRoom(std::move(block), FileTransfer::recordRoomBefore, content.size());
    };
    // Handed over alone, the block becomes the record; while the sender still holds the piece, its bytes
    // stay as they were.
    c.dialer->send(ControlMessage(FileData{7, 0, readWithRoom()}));
    const FileData kept{7, content.size(), readWithRoom()};
    // The message is built from a copy of kept, so the piece has a second holder during the send.
    // Sealing in place would overwrite the bytes that kept still shows, which the check on
    // kept.bytes would catch.
    c.dialer->send(ControlMessage(kept));
    run();
    ASSERT_EQ(c.host.messages.size(), 2u);
    EXPECT_EQ(c.host.messages[0], ControlMessage(FileData{7, 0, content}));
    EXPECT_EQ(c.host.messages[1], ControlMessage(FileData{7, content.size(), content}));
    EXPECT_EQ(kept.bytes, content);
    EXPECT_TRUE(c.host.closes.empty());
}

TEST_F(ControlChannelTest, ReplyFlightAndTwoRecordsInOneReadAreAllDeliveredInOrder) {
    auto& [end, device, channel] = startedDevice();
    auto [reply, keys] = replyFlight(end->sent());
    StreamCipher toDevice(keys.send);
    // The elements of a braced list are evaluated from left to right, so the two records are
    // sealed in the order in which they lie in the stream. The bytes left over after the reply
    // must be read as records at once, not held until another read.
    end->feed(concat({reply, record(toDevice, frameOf(Ping{1, 1})), record(toDevice, frameOf(Ping{2, 2}))}));
    run();
    EXPECT_EQ(device.events, (std::vector<std::string>{"ready", "message", "message"}));
    EXPECT_EQ(device.messages[0], ControlMessage(Ping{1, 1}));
    EXPECT_EQ(device.messages[1], ControlMessage(Ping{2, 2}));

    // A record of exactly 16 sealed bytes opens to nothing and is accepted.
    end->feed(record(toDevice, {}));
    run();
    EXPECT_TRUE(device.closes.empty());
}

TEST_F(ControlChannelTest, BadLengthsEndTheChannelAsProtocolErrors) {
    struct Case {
        const char* name;
        std::uint32_t recordLength;
        std::string close;
    };
    for (const auto& c : std::vector<Case>{
             {"record of 15", 15, "protocol error: bad sealed message length 15"},
             {"record above the limit", 4194369, "protocol error: bad sealed message length 4194369"}}) {
        SCOPED_TRACE(c.name);
        auto& [end, device, channel] = startedDevice();
        ByteWriter w;
        w.u32(c.recordLength);
        // Just the length follows the reply. The channel must close on it without waiting for the
        // body.
        end->feed(concat({replyFlight(end->sent()).first, w.data()}));
        run();
        EXPECT_EQ(device.closes, std::vector<std::string>{c.close});
        EXPECT_EQ(device.causes, std::vector{ChannelEnd::Cause::protocolError});
        EXPECT_TRUE(end->cancelled());
    }

    // L2: 2048 waits for the message; 2049 is refused.
    for (std::uint16_t length : {2048, 2049}) {
        auto& [end, device, channel] = startedDevice();
        // High byte first: 2048 is sent as 8, 0 and 2049 as 8, 1.
        end->feed(Bytes{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
        run();
        if (length == 2048)
            EXPECT_TRUE(device.closes.empty());
        else
            EXPECT_EQ(device.closes, std::vector<std::string>{"protocol error: bad handshake reply length"});
    }
}

TEST_F(ControlChannelTest, WrongKeysAndPrologueFailTheHandshakeOnce) {
    // A device that holds the wrong host key: the host cannot read message 1.
    {
        auto& [deviceEnd, hostEnd, device, host, dialer, answerer] =
            connected(true, DeviceKey().publicKeyBytes());
        ASSERT_EQ(host.closes.size(), 1u);
        EXPECT_EQ(host.closes[0].rfind("protocol error: ", 0), 0u);
        // The handshake fails before the request can be read, so the owner is never asked.
        EXPECT_EQ(host.requests, 0);
        EXPECT_EQ(device.closes, std::vector<std::string>{"closed during the secure handshake"});
    }
    // A device speaking another prologue.
    {
        auto& [end, host, channel] = startedHost();
        end->feed(firstFlight(asBytes(std::string_view("Quorvane secure channel 1"))).first);
        run();
        ASSERT_EQ(host.closes.size(), 1u);
        EXPECT_EQ(host.closes[0].rfind("protocol error: ", 0), 0u);
        EXPECT_TRUE(end->sent().empty());
    }
    // A host key of the wrong size: nothing goes out.
    {
        // Not empty, so initiator() passes the 31 bytes on unchanged. The failure is local and
        // comes at start, before any byte is sent.
        auto& [end, device, channel] = startedDevice(Bytes(31, 1));
        EXPECT_EQ(device.closes, std::vector<std::string>{
                                     "could not start the secure handshake: host key must be 32 bytes"});
        EXPECT_TRUE(end->sent().empty());
    }
}

TEST_F(ControlChannelTest, AReplayedFirstMessageIsRefusedBeforeTheOwnerIsAsked) {
    // Kept as bytes, so exactly the same message can be fed to two hosts.
    const Bytes flight = firstFlight().first;
    auto& [endA, first, a] = startedHost();
    endA->feed(flight);
    run();
    EXPECT_EQ(first.requests, 1);
    EXPECT_EQ(first.events, std::vector<std::string>{"ready"});

    // A new channel and transport, but the same guard, which still knows the message.
    auto& [endB, replayed, b] = startedHost();
    endB->feed(flight);
    run();
    EXPECT_EQ(replayed.requests, 0);
    EXPECT_EQ(replayed.closes, std::vector<std::string>{std::string(ControlChannel::replayReason)});
    // A replay gets no reply at all, not even a refusal.
    EXPECT_TRUE(endB->sent().empty());
}

// A stranger's first message is recorded among the strangers: sent again it is refused, and so is, once the
// answer to a later message paired the caller, anything it sent before.
TEST_F(ControlChannelTest, WhatAStrangerSentStaysRefusedOnceTheAnswerPairsIt) {
    bool paired = false;
    // Reads the flag at each call, so the caller can change from stranger to paired in the middle
    // of the test.
    guardsCaller = [&paired](ByteView) { return paired; };
    const Bytes early = firstFlight().first;
    // The first pass is answered and the second, with the same bytes, is refused. The caller is a
    // stranger in both.
    for (const int answered : {1, 0}) {
        auto& [end, seen, channel] = startedHost();
        end->feed(early);
        run();
        EXPECT_EQ(seen.requests, answered);
    }

    // The answer pairs the caller (a pairing code was redeemed).
    const Bytes pairing = firstFlight().first;
    auto& [endA, pairs, a] = startedHost();
    // Replaces the handler set by responder(). The name is bound again in the capture because a
    // lambda cannot portably capture a structured binding directly.
    a->setOnRequest([&, &pairs = pairs](const Bytes&, const HandshakeRequest&) {
        ++pairs.requests;
        // The flag flips while the answer is being made, after this message was already recorded
        // under a stranger.
        paired = true;
        return std::optional(ControlChannel::Answer{hostReply, false});
    });
    endA->feed(pairing);
    run();
    ASSERT_EQ(pairs.requests, 1);

    // The caller now counts as paired, yet both messages were recorded before that. Looking only
    // among the records of paired callers would let them through.
    for (const Bytes& captured : {early, pairing}) {
        auto& [end, replayed, channel] = startedHost();
        end->feed(captured);
        run();
        EXPECT_EQ(replayed.requests, 0);
        EXPECT_EQ(replayed.closes, std::vector<std::string>{std::string(ControlChannel::replayReason)});
        EXPECT_TRUE(end->sent().empty());
    }
}

// A guard that cannot record refuses the message unanswered, with a cause of its own.
TEST_F(ControlChannelTest, AFirstMessageTheGuardCannotRecordIsRefusedUnanswered) {
    std::filesystem::remove(folder / "handshake-replay.lock");
    // A directory in place of the lock file keeps the guard from opening it, so recording fails.
    std::filesystem::create_directory(folder / "handshake-replay.lock");
    auto& [end, seen, channel] = startedHost();
    end->feed(firstFlight().first);
    run();
    EXPECT_EQ(seen.requests, 0);
    // A cause of its own lets the owner tell a failure on its own side from a peer that broke the
    // protocol.
    EXPECT_EQ(seen.causes, std::vector{ChannelEnd::Cause::notRecorded});
    EXPECT_EQ(seen.closes, std::vector<std::string>{std::string(ControlChannel::notRecordedReason)});
    EXPECT_TRUE(end->sent().empty());
}

TEST_F(ControlChannelTest, AResponderIsNeverMadeWithoutAReplayGuard) {
    // Refused while the channel is being made, so there is never a responder that could take a
    // message unguarded.
    EXPECT_THROW(ControlChannel::over(std::make_shared<MemoryTransport>(), hostQueue,
                                      ControlChannel::Responder{hostKey, nullptr, {}}),
                 std::invalid_argument);
}

TEST_F(ControlChannelTest, TransportEndsAreReportedWithTheirReasons) {
    const ChannelTransportError refused("Connection refused", true);
    struct Case {
        const char* name;
        // before sets the transport up ahead of the channel's start; after acts once the device
        // has sent its first flight and waits for the reply. Either may be empty.
        std::function<void(MemoryTransport&)> before, after;
        std::string close;
        bool wasRefused;
    };
    // The wording follows the stage: a transport that waits or fails at the start, a read that
    // fails later, a stream that ends before the reply, or a local cancel. Only the error marked
    // as refused makes wasRefused() true.
    const std::vector<Case> cases{
        {"refused",
         [&](MemoryTransport& t) { t.startWith(TransportWaiting{refused}); },
         {},
         "cannot connect: Connection refused",
         true},
        {"failed",
         [](MemoryTransport& t) { t.startWith(TransportFailed{ChannelTransportError("reset")}); },
         {},
         "connection failed: reset",
         false},
        {"read error",
         {},
         [](MemoryTransport& t) { t.failRead(ChannelTransportError("timed out")); },
         "connection lost: timed out",
         false},
        {"peer gone after the first flight",
         {},
         [](MemoryTransport& t) { t.endStream(); },
         "closed during the secure handshake",
         false},
        {"cancelled", {}, [](MemoryTransport& t) { t.cancel(); }, "closed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& [end, device, channel] = startedDevice({}, c.before);
        if (c.after) c.after(*end);
        run();
        EXPECT_EQ(device.closes, std::vector<std::string>{c.close});
        EXPECT_EQ(channel->wasRefused(), c.wasRefused);
    }
}

TEST_F(ControlChannelTest, ClosingAndSendingOutsideTheSecuredStateFollowTheRules) {
    auto& [end, device, channel] = startedDevice();
    // The first flight is already out; any growth beyond this size would mean that a message
    // slipped through before the keys existed.
    const auto flightSize = end->sent().size();
    channel->send(Ping{1, 1}); // not secured yet: dropped
    // The message cannot be sent, but the close and its reason still take effect.
    channel->sendAndClose(Ping{2, 2}, "cannot say it");
    run();
    EXPECT_EQ(end->sent().size(), flightSize);
    EXPECT_EQ(device.closes, std::vector<std::string>{"cannot say it"});

    // Once the channel has ended, neither call may report again or send anything.
    channel->close("twice");
    channel->sendAndClose(Ping{3, 3}, "after the end");
    run();
    EXPECT_EQ(device.closes.size(), 1u);
    EXPECT_EQ(end->sent().size(), flightSize);
}

TEST_F(ControlChannelTest, AMessageThatCannotBeWrittenIsDroppedAndTheChannelCarriesOn) {
    auto& [deviceEnd, hostEnd, device, host, dialer, answerer] = connected();

    // These two bytes are not valid UTF-8, so the text cannot be encoded. The message must be
    // dropped before it uses up a counter; otherwise the host could not open the Ping that
    // follows.
    dialer->send(Bye{"client-quit", std::string("\xff\xfe", 2)});
    dialer->send(Ping{7, 7});
    run();
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0], ControlMessage(Ping{7, 7}));
    EXPECT_TRUE(device.closes.empty());
    EXPECT_TRUE(host.closes.empty());
}

TEST_F(ControlChannelTest, AnExhaustedSendCounterClosesInsteadOfReusingANonce) {
    auto& [deviceEnd, hostEnd, device, host, dialer, answerer] = connected();
    // Counts sends after the handshake, so the later comparison covers only the two Pings.
    const auto sends = deviceEnd->sends();
    ControlChannelTestAccess::exhaustSendCounter(*dialer);
    dialer->send(Ping{1, 1});
    // The channel is already closing by now, so this send must add neither bytes nor a second
    // close.
    dialer->send(Ping{2, 2});
    run();
    EXPECT_EQ(deviceEnd->sends(), sends);
    EXPECT_EQ(device.closes,
              std::vector<std::string>{"cannot seal: the message counter of this key is used up"});
}

TEST_F(ControlChannelTest, SendersOnManyThreadsKeepTheCounterOrderOnTheWire) {
    auto& [deviceEnd, hostEnd, device, host, dialer, answerer] = connected();

    constexpr int threads = 4, each = 200;
    std::vector<std::thread> senders;
    // Each thread gets its own copy of t, since the loop variable changes while the threads run.
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&dialer = dialer, t] {
            for (int i = 0; i < each; ++i)
                dialer->send(Ping{static_cast<std::uint32_t>(t), std::uint64_t(i)});
        });
    for (auto& s : senders)
        s.join();
    // Drained only after all the senders have joined, so the host reads a finished stream.
    run();
    EXPECT_TRUE(host.closes.empty());
    // All 4 * 200 = 800 messages must arrive. The host opens records by counter, so one placed on
    // the wire out of sealing order would fail to open and close the channel. The order between
    // threads is left open.
    ASSERT_EQ(host.messages.size(), std::size_t{threads * each});
}

} // namespace
} // namespace quorvane
