/*
 * Runs the engine over real loopback sockets and threads against a host that loses datagrams on
 * purpose. After the handshake and hello, the client's first valid datagram tells LoopbackHost
 * where to send, and from then on a timer on the host queue sends a frame every 10 ms. Parity
 * repairs ordinary losses, while recovery points beyond repair come back through requests and hold
 * up the next frame until feedback reports them decoded. The host and the sink put what they see
 * into Inbox objects, and the test thread waits on those with a time limit rather than sleeping.
 * Pictures are computed from the frame number, so both sides can produce the same bytes
 * independently.
 */
#include "QuorvaneKit/Session/ClientSession.hpp"

#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"
#include "QuorvaneKit/Media/FEC.hpp"
#include "QuorvaneKit/Media/Feedback.hpp"
#include "QuorvaneKit/Media/Fragmenter.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Net/SocketDatagramListener.hpp"
#include "QuorvaneKit/Net/SocketListener.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"
#include "Support/Inbox.hpp"
#include "Support/ScriptedDecoder.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <random>
#include <set>

namespace quorvane {
namespace {

using testing::Inbox;

// At 10 ms a frame this is at least 1.6 s of stream, with recovery points at 0, 40, 80 and 120.
constexpr std::uint32_t frameCount = 160;
// Frame 0 is the keyframe; every 40th frame after it is a recovery point on a long-term reference.
constexpr std::uint32_t recoveryEvery = 40;
// This recovery point loses two data fragments and all its parity, so only asking again brings it back.
constexpr std::uint32_t burstFrame = 80;
// Data fragment indexes within burstFrame, which has indexes 0 to 5.
const std::set<std::uint16_t> burstLost{1, 4};
constexpr int parityPercent = 50;
constexpr double lossPercent = 5;
// A seed whose 5 % loss parity repairs in every ordinary frame (the test checks that it does).
constexpr std::uint64_t lossSeed = 0x5eed'1234'abcdULL;
constexpr auto frameSpacing = std::chrono::milliseconds(10);
// An upper bound for each wait; a wait returns as soon as its condition holds, so a passing run
// does not spend this time.
constexpr auto patience = std::chrono::seconds(20);

bool isRecoveryPoint(std::uint32_t id) {
    return id % recoveryEvery == 0;
}

const std::vector<Bytes>& parameterSets() {
    // Used both for sending frame 0 and for the expected result, so the two cannot drift apart.
    static const std::vector<Bytes> units{Bytes(24, 0x40), Bytes(31, 0x42), Bytes(7, 0x44)};
    return units;
}

// The coded picture of a frame: recovery points fill six fragments, ordinary frames one to three.
Bytes pictureOf(std::uint32_t id) {
    // Ordinary sizes lie between 300 and 3299 bytes: frame 1 has 300 + 397 = 697, and frame 8 has
    // 300 + 3176 % 3000 = 476.
    const std::size_t size = isRecoveryPoint(id) ? 6000 : 300 + (id * 397) % 3000;
    // Seeded from the frame number, so a second call gives the same bytes and the test can compare
    // without keeping the originals.
    std::mt19937 bytes(id + 1);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(bytes());
    return out;
}

VideoFlags flagsOf(std::uint32_t id) {
    // Only frame 0 carries parameter sets; later recovery points are not keyframes.
    if (id == 0) return VideoFlags::keyframe | VideoFlags::recoveryPoint | VideoFlags::parameterSets;
    return isRecoveryPoint(id) ? VideoFlags::recoveryPoint : VideoFlags{};
}

// What the decoder must be handed for frame `id`.
PictureFrame expectedPicture(std::uint32_t id) {
    PictureFrame frame;
    frame.frameID = id;
    frame.keyframe = id == 0;
    if (id == 0) frame.parameterSets = parameterSets();
    // The bare picture, even for frame 0: the engine is expected to split the joined sets off and
    // hand them over separately.
    frame.payload = pictureOf(id);
    return frame;
}

std::uint64_t randomToken() {
    std::uint64_t token = 0;
    // Draws again in the rare case that all eight bytes are zero, so the token is never 0.
    while (token == 0)
        for (const auto b : platform::Crypto::randomBytes(8))
            token = (token << 8) | b;
    return token;
}

// The host end of a session, built from the module's own pieces over real loopback sockets: the secured
// control channel answering the hello, and a media sender that loses a seeded share of its first
// transmissions, protects every frame with parity and sends again what the client asks for. Everything it
// does runs on its own queue.
class LoopbackHost {
public:
    // Filled on the host queue and read from the test thread, unlike the private state below,
    // which is touched directly only on the queue.
    Inbox<ControlMessage> messages;
    Inbox<std::string> closes;
    Inbox<Feedback> feedback;
    Inbox<Nack> nacks;
    Inbox<bool> punches;

    // What the seeded loss did to the first transmissions, and what the host made of the client's datagrams.
    struct Tally {
        std::vector<std::uint32_t> ordinaryBeyondParity;
        std::vector<std::uint32_t> recoveryPointsBeyondParity;
        int dataFragmentsRepairable = 0;
        int resent = 0;
        int ignoredIndexes = 0;
        // Sealing counters the client used more than once.
        int repeatedCounters = 0;
    };

    LoopbackHost() {
        // The handlers may run as soon as the sockets start. The members already have their values
        // from their initialisers at this point, so nothing is left to set up after it.
        listener_->start(queue_, [this](std::shared_ptr<SocketTransport> connection) { accept(connection); });
        media_->start(
            queue_,
            [this](Bytes datagram, const SocketDatagramListener::Peer& from, std::uint64_t) {
                received(datagram, from);
            },
            [](const ChannelTransportError& error) {
                ADD_FAILURE() << "host media socket: " << error.text();
            });
    }

    // The handlers hold a raw `this`, so they must be finished before the members go. The sockets
    // are cancelled first, then the timer and the channel on their own queue.
    ~LoopbackHost() {
        listener_->cancel();
        media_->cancel();
        queue_->sync([this] {
            next_.cancel();
            if (channel_) channel_->close("test over");
        });
        // Waits for work that closing the channel has just queued, before the queue itself closes.
        queue_->sync([] {});
        queue_->close();
    }

    const DeviceKey& key() const { return key_; }
    std::uint16_t port() const { return listener_->port(); }
    Tally tally() {
        Tally report;
        // Copied on the host queue, so the test thread never reads the tally while a frame is
        // being counted.
        queue_->sync([&] { report = tally_; });
        return report;
    }
    // Sends the same acknowledgement once more when the client reports this frame decoded.
    void acknowledgeAgainAfter(std::uint32_t frame) {
        queue_->sync([this, frame] { ackAgainAfter_ = frame; });
    }

    // Ends the session from the host's side.
    void sayGoodbye(const Bye& bye) {
        queue_->async([this, bye] {
            if (channel_) channel_->sendAndClose(bye, "host quit");
        });
    }

private:
    struct Retained {
        // Kept unsealed because a repeat gets a new datagram number and has to be sealed afresh.
        std::vector<Bytes> fragments; // plaintext, as first sent
    };

    void accept(const std::shared_ptr<SocketTransport>& connection) {
        auto channel =
            ControlChannel::accepted(connection, queue_, ControlChannel::Responder{key_, guard_, {}});
        channel->setOnRequest([](const Bytes&, const HandshakeRequest&) {
            HandshakeReply reply;
            reply.status = HandshakeStatus::ok;
            reply.hostName = "Studio";
            return std::optional(ControlChannel::Answer{reply, true});
        });
        channel->setOnMessage([this](const ControlMessage& message) { heard(message); });
        channel->setOnClose([this](const ChannelEnd& end) { closes.put(end.text); });
        // Set before start, because the message handler answers through channel_ and could run
        // right after it. Only the newest connection is kept.
        channel_ = channel;
        channel->start();
    }

    void heard(const ControlMessage& message) {
        // Kept before any answer goes out, so that the client's reaction finds it recorded.
        messages.put(message);
        if (const auto* hello = message.as<Hello>()) {
            HelloAck ack;
            ack.version = 2;
            // Parity is offered back only to a client that listed it in its hello.
            ack.capabilities =
                Capabilities::hevc | Capabilities::ltrRecovery | Capabilities::input |
                (hello->capabilities.contains(Capabilities::fec) ? Capabilities::fec : Capabilities{});
            ack.hostName = "Studio";
            ack.sessionToken = token_;
            ack.mediaPort = media_->port();
            ack.path = "lan";
            ack.inputAllowed = true;
            ack.mediaKeyToHost = toHost_;
            ack.mediaKeyToClient = toClient_;
            // Kept so that the very same acknowledgement, keys and token included, can be sent a
            // second time.
            ack_ = ack;
            channel_->send(ack);
        } else if (const auto* ping = message.as<Ping>()) {
            // Uses the clock that also stamps hostMicros on frames, so the client can relate the
            // two.
            channel_->send(Pong::answering(*ping, SessionClock::system().now()));
        }
    }

    void received(const Bytes& sealed, const SocketDatagramListener::Peer& from) {
        // The first eight bytes are read as a big-endian counter before opening: 0, 0, 0, 0, 0, 0,
        // 1, 2 is 258. Shorter datagrams are not counted. A repeat would mean that the client
        // sealed two datagrams with the same counter under one key.
        if (sealed.size() >= 8) {
            std::uint64_t counter = 0;
            for (int i = 0; i < 8; ++i)
                counter = (counter << 8) | sealed[std::size_t(i)];
            if (!counters_.insert(counter).second) ++tally_.repeatedCounters;
        }
        const auto plaintext = opener_.open(sealed);
        if (!plaintext) return;
        MediaDatagram datagram;
        // parse throws on a malformed header. Such a datagram is dropped here so that the
        // exception does not leave the queue's handler.
        try {
            datagram = MediaHeader::parse(*plaintext);
        } catch (const WireError&) {
            return;
        }
        if (datagram.header.token != token_) return;
        // The first datagram that opens and carries the token fixes the address and starts the
        // frames; later ones do not change it.
        if (!peer_) {
            peer_ = from;
            next_ = queue_->asyncAfter(frameSpacing, [this] { sendNext(); });
        }
        switch (datagram.header.kind) {
        case MediaKind::punch:
            punches.put(true);
            break;
        case MediaKind::feedback: {
            const Feedback report = Feedback::decode(datagram.payload);
            feedback.put(report);
            // Compares with "at or past" because reports come at intervals and may skip the exact
            // frame. `none` is ruled out first, since it stands for no frame and must not be
            // compared as a number.
            if (ackAgainAfter_ && report.lastDecodedFrame != Feedback::none &&
                serialLessOrEqual(*ackAgainAfter_, report.lastDecodedFrame)) {
                // Cleared before sending, so the extra acknowledgement goes out once.
                ackAgainAfter_.reset();
                channel_->send(*ack_);
            }
            // sendNext stopped after a recovery point beyond repair. This report restarts it, and
            // clearing waitingFor_ keeps later reports from starting a second chain of timers.
            if (waitingFor_ && report.lastDecodedFrame != Feedback::none &&
                serialLessOrEqual(*waitingFor_, report.lastDecodedFrame)) {
                waitingFor_.reset();
                next_ = queue_->asyncAfter(frameSpacing, [this] { sendNext(); });
            }
            break;
        }
        case MediaKind::nack: {
            const Nack nack = Nack::decode(datagram.payload);
            nacks.put(nack);
            resend(nack);
            break;
        }
        default:
            break;
        }
    }

    void resend(const Nack& nack) {
        const auto frame = retained_.find(nack.frameID);
        // A frame that was never sent is ignored without an answer.
        if (frame == retained_.end()) return;
        std::vector<Bytes> out;
        for (const auto index : nack.missing) {
            // Only data fragments are kept, so an index at or above their count cannot be served.
            // It is tallied, and the test expects none.
            if (index >= frame->second.fragments.size()) {
                ++tally_.ignoredIndexes;
                continue;
            }
            // Works on a copy, so the kept fragment can be sent again as often as it is asked for.
            Bytes again = frame->second.fragments[index];
            MediaHeader::renumber(again, nextSeq_++);
            // The number is already used up at this point, so a lost repeat leaves a gap in the
            // numbers just as a real loss would. The client then has to ask once more.
            if (resendLoss_.shouldDrop()) continue;
            out.push_back(sealer_.seal(again));
            ++tally_.resent;
        }
        media_->send(std::move(out), *peer_);
    }

    void sendNext() {
        if (sentFrames_ == frameCount) return;
        const std::uint32_t id = sentFrames_++;
        const Bytes picture = pictureOf(id);
        // Frame 0 is fragmented with its parameter sets in front, so they are covered by the same
        // parity and repeats as the picture.
        const Bytes payload = id == 0 ? *ParameterSets::join(parameterSets(), picture) : picture;

        MediaHeader header(token_, MediaKind::video);
        header.flags = flagsOf(id);
        header.frameID = id;
        header.hostMicros = SessionClock::system().now();
        header.hostProcessingMicros = 2000;
        // Data fragments take their numbers first and parity follows from the same nextSeq_, which
        // repeats also draw on, so all datagrams share one sequence.
        auto fragments = Fragmenter::fragment(payload, header, nextSeq_);
        const int n = static_cast<int>(fragments.size());
        const int perBlock = FEC::parityPerBlock(n, parityPercent);
        auto parity = Fragmenter::parity(payload, header, perBlock, nextSeq_);
        // All fragments are kept, including those about to be lost, since these are the ones the
        // client may ask for.
        retained_[id] = Retained{fragments};

        // Which first transmissions are lost, and whether parity can make up for them.
        const int blocks = FEC::blockCount(n);
        std::vector<bool> dataLost(fragments.size()), parityLost(parity.size());
        // burstFrame uses its fixed list and draws nothing from loss_. Every other fragment takes
        // one draw, so changing frame sizes, frame count or parity share moves the losses of later
        // frames, and lossSeed may then need to be chosen again.
        for (std::size_t i = 0; i < fragments.size(); ++i)
            dataLost[i] =
                id == burstFrame ? burstLost.contains(static_cast<std::uint16_t>(i)) : loss_.shouldDrop();
        for (std::size_t i = 0; i < parity.size(); ++i)
            parityLost[i] = id == burstFrame || loss_.shouldDrop();
        bool beyondParity = false;
        int lostData = 0;
        // Each block stands alone: it can be rebuilt if it lost no more data fragments than it has
        // parity left. Parity is interleaved over the blocks, so with 2 blocks and 3 shards each,
        // block 1 owns shards 1, 3 and 5. burstFrame loses two data fragments and has no shard
        // left, so it is beyond repair.
        for (int b = 0; b < blocks; ++b) {
            int absent = 0, shards = 0;
            for (const int i : FEC::members(b, n))
                absent += dataLost[std::size_t(i)] ? 1 : 0;
            for (int j = 0; j < perBlock; ++j)
                shards += parityLost[std::size_t(j * blocks + b)] ? 0 : 1;
            beyondParity = beyondParity || absent > shards;
            lostData += absent;
        }
        // Counted only when the whole frame can be repaired, which makes the sum a lower bound for
        // what the client should report.
        if (!beyondParity) tally_.dataFragmentsRepairable += lostData;

        // Only what is really sent gets sealed, so a simulated loss leaves a gap in the datagram
        // numbers but uses no sealing counter.
        std::vector<Bytes> out;
        for (std::size_t i = 0; i < fragments.size(); ++i)
            if (!dataLost[i]) out.push_back(sealer_.seal(fragments[i]));
        for (std::size_t i = 0; i < parity.size(); ++i)
            if (!parityLost[i]) out.push_back(sealer_.seal(parity[i]));
        media_->send(std::move(out), *peer_);

        if (beyondParity && isRecoveryPoint(id)) {
            // The client asks for the rest; the next frame waits until it says this one is decoded, or the
            // picture chain would rightly skip to the newest frame and never show this one.
            tally_.recoveryPointsBeyondParity.push_back(id);
            waitingFor_ = id;
            return;
        }
        // The test requires this list to stay empty, because ordinary frames are not asked for
        // again.
        if (beyondParity) tally_.ordinaryBeyondParity.push_back(id);
        next_ = queue_->asyncAfter(frameSpacing, [this] { sendNext(); });
    }

    DeviceKey key_;
    testing::TempFolder folder_;
    // Needs folder_, which therefore stays declared above it; in the same way the sealer and
    // opener below need the two keys.
    std::shared_ptr<HandshakeReplayGuard> guard_ =
        std::make_shared<HandshakeReplayGuard>(folder_ / "handshake-replay");
    std::shared_ptr<platform::SerialQueue> queue_ = platform::SerialQueue::make("test.host");
    // Port 0 lets the system choose a free port, so runs side by side do not collide. The client
    // learns the control port from port() and the media port from the acknowledgement.
    std::shared_ptr<SocketListener> listener_ = std::make_shared<SocketListener>(0, true);
    std::shared_ptr<SocketDatagramListener> media_ = std::make_shared<SocketDatagramListener>(0, true);
    const std::uint64_t token_ = randomToken();
    const Bytes toHost_ = platform::Crypto::randomBytes(HelloAck::mediaKeyLength);
    const Bytes toClient_ = platform::Crypto::randomBytes(HelloAck::mediaKeyLength);

    // On the host queue.
    std::shared_ptr<ControlChannel> channel_;
    PacketSealer sealer_{toClient_};
    PacketOpener opener_{toHost_};
    std::optional<SocketDatagramListener::Peer> peer_;
    LossSimulator loss_{lossPercent, lossSeed};
    // Kept apart from loss_ because the number of repeats depends on timing. Sharing one generator
    // would make the losses of first transmissions differ from run to run.
    LossSimulator resendLoss_{lossPercent, lossSeed + 1};
    std::uint32_t nextSeq_ = 1;
    std::uint32_t sentFrames_ = 0;
    std::optional<std::uint32_t> waitingFor_;
    std::map<std::uint32_t, Retained> retained_;
    std::set<std::uint64_t> counters_;
    std::optional<HelloAck> ack_;
    std::optional<std::uint32_t> ackAgainAfter_;
    platform::TimerHandle next_;
    Tally tally_;
};

// Records every picture the engine hands over.
class RecordingSink final : public PictureSink {
public:
    Inbox<std::uint32_t> shown;
    bool show(const std::shared_ptr<DecodedPicture>& picture) override {
        shown.put(picture->frameID);
        return true;
    }
};

// Joins the log into one indented text for failure messages.
std::string lines(const std::vector<std::string>& log) {
    return std::accumulate(log.begin(), log.end(), std::string(),
                           [](std::string all, const std::string& line) { return all + "\n  " + line; });
}

// One engine dialling the loopback host with the real transports, a scripted decoder and a recording sink.
class ClientSessionNetwork : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the session that talks to it.
    LoopbackHost host;
    std::shared_ptr<testing::ScriptedDecoder> decoder = std::make_shared<testing::ScriptedDecoder>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<platform::SerialQueue> callbackQueue = platform::SerialQueue::make("test.callbacks");
    Inbox<ClientSession::Phase> phases;
    Inbox<ClientStats> stats;
    std::shared_ptr<Inbox<std::string>> log = std::make_shared<Inbox<std::string>>();
    std::shared_ptr<ClientSession> session;

    void SetUp() override {
        ClientSession::Setup setup;
        setup.hostName = "Studio";
        setup.connector = std::make_shared<NetworkConnector>();
        setup.datagrams = std::make_shared<NetworkDatagramConnector>();
        setup.decoder = decoder;
        setup.sink = sink;
        setup.links = LinkJudge::system();
        setup.tailscaleUp = [] { return false; };
        setup.callbackQueue = callbackQueue;
        setup.sessionQueue = platform::SerialQueue::make("quorvane.client");
        setup.clock = SessionClock::system();
        // The lambda owns a share of the log, so a line written while the fixture is being taken
        // down still has somewhere to go.
        setup.log = [log = log](std::string_view line) { log->put(std::string(line)); };
        session = ClientSession::make(std::move(setup));
        ClientSession::Callbacks callbacks;
        callbacks.onPhase = [this](const ClientSession::Phase& phase) { phases.put(phase); };
        callbacks.onStats = [this](const ClientStats& s) { stats.put(s); };
        session->setCallbacks(callbacks);
    }

    void TearDown() override {
        // The callbacks point into the fixture, so they are removed before the session is dropped.
        // The empty sync then waits for callbacks already queued.
        session->setCallbacks({});
        session.reset();
        callbackQueue->sync([] {});
    }

    // Dials the host and waits until the engine says the session runs.
    void connect() {
        ClientSession::Start start;
        start.routes.emplace_back(HostEndpoint::hostPort("127.0.0.1", host.port()), "127.0.0.1", true, 0);
        start.deviceKey = DeviceKey();
        start.hostKey = host.key().publicKeyBytes();
        start.clientName = "Laptop";
        start.viewportWidth = 64;
        start.viewportHeight = 48;
        // The setup provides no makeSound, so no sound is asked for.
        start.audio = false;
        session->start(start);

        // A failed ASSERT only leaves this helper, which is why the tests call it inside
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(phases.waitCount(1, patience)) << lines(log->items());
        ASSERT_EQ(phases.items()[0], ClientSession::Phase::connected()) << lines(log->items());
        EXPECT_TRUE(session->helloAnswered());
        // Already there without waiting: the host records the hello before it sends the
        // acknowledgement that lets the session connect.
        const ControlMessage first = host.messages.items().front();
        ASSERT_TRUE(first.is<Hello>());
        EXPECT_TRUE(first.as<Hello>()->capabilities.contains(Capabilities::fec));
    }
};

TEST_F(ClientSessionNetwork, EveryFrameArrivesInOrderThroughLossAndTheStopSaysGoodbye) {
    ASSERT_NO_FATAL_FAILURE(connect());

    // The last picture shown, and the client telling the host so.
    ASSERT_TRUE(sink->shown.waitCount(frameCount, patience))
        << sink->shown.size() << " of " << frameCount << " shown" << lines(log->items());
    // Waiting for the report of frame 159 makes sure that the host's tally and the client's repair
    // count cover the whole stream before they are compared.
    ASSERT_TRUE(host.feedback.waitUntil(
        [](const std::vector<Feedback>& items) {
            return std::any_of(items.begin(), items.end(),
                               [](const Feedback& f) { return f.lastDecodedFrame == frameCount - 1; });
        },
        patience));

    const auto tally = host.tally();
    // Tests the seed rather than the engine. If it fails, the checks below would blame the engine
    // for a loss that parity was never able to repair.
    ASSERT_TRUE(tally.ordinaryBeyondParity.empty())
        << "the seed loses an ordinary frame parity cannot repair";
    std::vector<std::uint32_t> all(frameCount);
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(sink->shown.items(), all);

    // Parity rebuilt what the loss took from the other frames, and only recovery points were asked for again.
    EXPECT_GT(tally.dataFragmentsRepairable, 0);
    // At least, not exactly: blocks repaired within a frame that is beyond parity as a whole are
    // missing from the tally.
    EXPECT_GE(host.feedback.items().back().repairedFragments, std::uint32_t(tally.dataFragmentsRepairable));
    std::set<std::uint16_t> askedForBurst;
    for (const auto& nack : host.nacks.items()) {
        EXPECT_TRUE(isRecoveryPoint(nack.frameID)) << "asked again for ordinary frame " << nack.frameID;
        // Collected over all requests, since a repeat may be lost and its index asked for again.
        if (nack.frameID == burstFrame) askedForBurst.insert(nack.missing.begin(), nack.missing.end());
    }
    EXPECT_TRUE(
        std::includes(askedForBurst.begin(), askedForBurst.end(), burstLost.begin(), burstLost.end()));
    EXPECT_EQ(tally.ignoredIndexes, 0);
    // Both fragments of the burst must have got through at least once, or frame 80 would not have
    // been shown.
    EXPECT_GE(tally.resent, int(burstLost.size()));
    EXPECT_EQ(tally.repeatedCounters, 0);
    EXPECT_GT(host.punches.size(), 0u);

    // This text goes to the host in the Bye, while the phase shown to the user just says
    // "Disconnected".
    const std::string stopReason = "Disconnected by the user";
    session->stop(stopReason);
    ASSERT_TRUE(phases.waitCount(2, patience));
    EXPECT_EQ(phases.items()[1], ClientSession::Phase::ended("Disconnected"));
    EXPECT_EQ(session->endKind(), ClientSession::EndKind::user);
    EXPECT_TRUE(session->receivedMedia());
    ASSERT_TRUE(host.messages.waitUntil(
        [](const std::vector<ControlMessage>& items) {
            return std::any_of(items.begin(), items.end(),
                               [](const auto& m) { return m.template is<Bye>(); });
        },
        patience));
    for (const auto& message : host.messages.items())
        if (const auto* bye = message.as<Bye>()) {
            EXPECT_EQ(bye->reason, stopReason);
        }
    EXPECT_TRUE(host.closes.waitCount(1, patience));

    // The decoder's record is settled: the engine hands it nothing after the end it reported.
    ASSERT_EQ(decoder->submitted.size(), frameCount);
    for (std::uint32_t id = 0; id < frameCount; ++id)
        EXPECT_EQ(decoder->submitted[id], expectedPicture(id)) << "frame " << id;
    EXPECT_TRUE(decoder->discarded.empty());
    EXPECT_EQ(decoder->resets, 0);

    // The host's answers to the pings gave the statistics a round trip.
    const auto seconds = stats.items();
    ASSERT_FALSE(seconds.empty());
    EXPECT_TRUE(seconds.back().rttMs.has_value());
    // Checked for every second, so a loss reported in the middle and made good later would still
    // fail.
    for (const auto& second : seconds)
        EXPECT_EQ(second.framesLost, 0);
}

TEST_F(ClientSessionNetwork, TheHostsGoodbyeMidStreamEndsTheSessionAsTheHostsDoing) {
    ASSERT_NO_FATAL_FAILURE(connect());
    // One picture is enough to know that media flows, so the goodbye falls in the running stream.
    ASSERT_TRUE(sink->shown.waitCount(1, patience)) << lines(log->items());

    host.sayGoodbye(Bye{Bye::hostQuit, ""});
    ASSERT_TRUE(phases.waitCount(2, patience));
    EXPECT_EQ(phases.items()[1], ClientSession::Phase::ended("Quorvane Host was quit."));
    EXPECT_EQ(session->endKind(), ClientSession::EndKind::hostEnded);
    EXPECT_TRUE(session->receivedMedia());
    EXPECT_TRUE(host.closes.waitCount(1, patience));
}

// A repeated acknowledgement must not restart the sealer at counter 0 under the same key, open a second
// media socket or start a second beat.
TEST_F(ClientSessionNetwork, ASecondAcknowledgementMidStreamChangesNothing) {
    // Set before the client connects, so no report can pass frame 20 unnoticed. More than a
    // hundred frames still follow, and they show whether the stream survives the repeat.
    host.acknowledgeAgainAfter(20);
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(sink->shown.waitCount(frameCount, patience))
        << sink->shown.size() << " of " << frameCount << " shown" << lines(log->items());
    EXPECT_EQ(host.tally().repeatedCounters, 0);
    // Lets callbacks already queued run first, so that a second connected phase would be counted
    // below.
    callbackQueue->sync([] {});
    EXPECT_EQ(phases.size(), 1u);
}

} // namespace
} // namespace quorvane
