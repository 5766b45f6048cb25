/*
 * Runs a client session step by step and records what it does. Control messages go from hostSends
 * through the channel HostEnd keeps to the session. Media goes from deliver, which seals it,
 * through FakeMedia to the engine, and pictures come out at the decoder and the sink. Fakes and
 * callbacks append to plain vectors that a test reads directly, since queued work runs only when
 * settle or advance drives the queues. A test arranges its setup and decoder script first, then
 * connects, and only then delivers media, because the media transport exists only once the engine
 * has asked for it.
 */
#pragma once

// A client session on hand-driven queues and a manual clock, facing a host made of the module's own control
// channel (over an in-memory stream) and a datagram transport the test feeds and reads.

#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Media/AudioPacket.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"
#include "QuorvaneKit/Media/Feedback.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"
#include "Support/MemoryTransport.hpp"
#include "Support/ReplyHooks.hpp"
#include "Support/ScriptedDecoder.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

using platform::ManualClock;
using platform::ManualQueue;

// The media transport the engine opens; the test delivers datagrams and reads what the engine sent.
class FakeMedia final : public DatagramTransport {
public:
    // `at` is in microseconds on the session queue's clock, the scale nowMicros uses, so the two
    // can be subtracted.
    struct Sent {
        std::uint64_t at;
        Bytes datagram;
    };
    std::shared_ptr<platform::DispatchQueue> queue;
    StateHandler onState;
    DatagramHandler onDatagram;
    std::vector<Sent> sent;
    bool cancelled = false;
    std::optional<LinkInterface> named;

    void start(std::shared_ptr<platform::DispatchQueue> q, StateHandler state,
               DatagramHandler datagram) override {
        queue = std::move(q);
        onState = std::move(state);
        onDatagram = std::move(datagram);
        // Ready is reported from the queue, not from inside start, so the engine gets it after its
        // own call has returned. The raw `this` needs the transport to outlive the queued work;
        // FakeDatagrams holds the newest one.
        queue->async([this] {
            if (onState) onState(TransportReady{});
        });
    }
    void send(Bytes datagram) override {
        // Reads the time from the queue that start stored, so start has to come before the first
        // send.
        sent.push_back(
            {std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue->now()).count()),
             std::move(datagram)});
    }
    // Only takes note. The handlers stay in place, so a test can still deliver after a cancel and
    // see that the engine itself ignores the datagram.
    void cancel() override { cancelled = true; }
    std::optional<LinkInterface> interface() const override { return named; }

    void deliver(Bytes datagram) {
        // The arrival time is taken here, before queueing, so it is the moment of the call even if
        // the queue runs the work later.
        const auto arrival =
            std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue->now()).count());
        queue->async([this, datagram = std::move(datagram), arrival] {
            if (onDatagram) onDatagram(datagram, arrival);
        });
    }
};

class FakeDatagrams final : public DatagramConnector {
public:
    mutable std::vector<std::pair<HostEndpoint, ConnectionWishes>> asked;
    mutable std::shared_ptr<FakeMedia> media;
    std::shared_ptr<DatagramTransport> transport(const HostEndpoint& endpoint,
                                                 const ConnectionWishes& wishes) const override {
        asked.emplace_back(endpoint, wishes);
        // Each call replaces `media`, so a test reads the newest transport; the record of an
        // earlier one is no longer reachable from here.
        media = std::make_shared<FakeMedia>();
        return media;
    }
};

// The host's end of the control channel: answers the handshake as told and records what it receives.
class HostEnd final : public ChannelConnector {
public:
    // `otherHost` completes the same steps as `answers` but with a freshly made key instead of
    // key_, so the session meets a host it did not expect. `refuses` reports a refused connection,
    // and `silent` leaves the far end open with no channel on it.
    enum class Peer { answers, refuses, silent, otherHost };

    HostEnd(DeviceKey key, std::shared_ptr<HandshakeReplayGuard> guard, std::shared_ptr<ManualQueue> queue)
        : key_(std::move(key)), guard_(std::move(guard)), queue_(std::move(queue)) {}

    Peer peer = Peer::answers;
    // Read when a request arrives, not when the host is built, so a test may change a field up to
    // the moment it dials.
    HandshakeReply reply = [] {
        HandshakeReply r;
        r.status = HandshakeStatus::ok;
        r.hostName = "Studio";
        r.kind = "mac";
        r.addresses = std::vector<std::string>{"10.0.0.5"};
        return r;
    }();
    std::optional<std::string> address = "10.0.0.5";
    std::optional<LinkInterface> interface;

    mutable std::shared_ptr<ControlChannel> channel;
    mutable std::vector<ControlMessage> received;
    mutable std::optional<std::string> closedWith;
    // Where each dial went.
    mutable std::vector<HostEndpoint> dialled;

    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes&) const override {
        // Noted before the switch, so refused and silent dials are recorded as well.
        dialled.push_back(endpoint);
        auto [near, far] = MemoryTransport::pair();
        switch (peer) {
        case Peer::answers:
        case Peer::otherHost: {
            auto host = ControlChannel::over(
                far, queue_,
                ControlChannel::Responder{peer == Peer::answers ? key_ : DeviceKey(), guard_, {}});
            // The handlers below are stored in the channel itself; a strong pointer in them would
            // make the channel own itself and never go away.
            const std::weak_ptr<ControlChannel> weak = host;
            // `channel` is the newest connection, but a status probe beside a live session (the viewer asks
            // one during it) or a raced route of the session's own dial leaves it the session's, so what the
            // test sends still reaches the session.
            host->setOnRequest([this, weak](const Bytes&, const HandshakeRequest& request) {
                // The first connect request becomes the session, and a later one takes over only
                // after that session has closed. With two raced routes A and B, A's request sets
                // session_ to A; B's request finds A open, leaves session_ alone and points
                // `channel` back from B to A.
                const bool sessionLive = session_ && !session_->isClosed();
                if (request.intent == HandshakeIntent::connect && !sessionLive) session_ = weak.lock();
                if ((request.intent == HandshakeIntent::connect ||
                     request.intent == HandshakeIntent::status) &&
                    session_ && !session_->isClosed())
                    channel = session_;
                // Copies `reply` into the answer; the flag beside it is true for status ok and
                // false for every other status.
                return std::optional(ControlChannel::Answer{reply, reply.status == HandshakeStatus::ok});
            });
            host->setOnMessage([this](const ControlMessage& message) { received.push_back(message); });
            host->setOnClose([this, weak](const ChannelEnd& end) {
                closedWith = end.text;
                const auto closed = weak.lock();
                // When the end in `channel` closes while another end still carries the session,
                // `channel` falls back to that one, so hostSends does not write to a closed probe.
                if (closed && channel == closed && session_ && session_ != closed && !session_->isClosed())
                    channel = session_;
            });
            // Started after the handlers are set, so the first request cannot arrive before there
            // is something to answer it.
            host->start();
            channel = host;
            // Every host end is kept: a later dial does not close an earlier one.
            ends_.push_back(host);
            break;
        }
        case Peer::refuses:
            near->startWith(TransportWaiting{ChannelTransportError("connection refused", true)});
            break;
        case Peer::silent:
            // Keeping the far end alive stops it from being destroyed with this scope, which
            // leaves the viewer with a connection that exists and says nothing.
            kept_.push_back(far);
            break;
        }
        // The outer optional is engaged even when `address` is empty. An empty address therefore
        // arrives as "present, holding nothing", which differs from passing no value at all.
        return std::make_shared<DressedTransport>(
            near, interface, std::optional<std::optional<std::string>>(std::in_place, address));
    }

    // Closes every end this host still has open: an open channel and its transport hold each other and the
    // viewer's end, so a test that leaves a session running lets them go this way.
    void closeAll(const std::string& why) const {
        for (const auto& end : ends_)
            if (!end->isClosed()) end->close(why);
    }

    template <class T> std::vector<T> all() const {
        // Copies in order of arrival over all connections, because `received` is shared by every
        // end and is not cleared between sessions.
        std::vector<T> out;
        for (const auto& message : received)
            if (const auto* m = message.as<T>()) out.push_back(*m);
        return out;
    }

private:
    DeviceKey key_;
    std::shared_ptr<HandshakeReplayGuard> guard_;
    std::shared_ptr<ManualQueue> queue_;
    mutable std::vector<std::shared_ptr<MemoryTransport>> kept_;
    mutable std::vector<std::shared_ptr<ControlChannel>> ends_;
    mutable std::shared_ptr<ControlChannel> session_;
};

class RecordingSink final : public PictureSink {
public:
    bool accepts = true;
    std::vector<std::uint32_t> shown;
    bool show(const std::shared_ptr<DecodedPicture>& picture) override {
        // Recorded before the answer is given, so pictures refused with `accepts` false are listed
        // too.
        shown.push_back(picture->frameID);
        return accepts;
    }
};

class FakeSound final : public SoundSink {
public:
    struct Packet {
        std::uint32_t seq;
        Bytes payload;
        std::optional<double> transitMs;
    };
    // Stays at -1 until setVolume is called, which tells "never set" from a volume of 0.
    double volumeSet = -1;
    bool started = false;
    bool stopped = false;
    std::vector<Packet> packets;
    double volume() const override { return volumeSet; }
    void setVolume(double v) override { volumeSet = v; }
    void start() override { started = true; }
    void stop() override { stopped = true; }
    void packet(std::uint32_t seq, ByteView payload, std::optional<double> transitMs) override {
        // The payload is a view that need not outlast the call, so its bytes are copied.
        packets.push_back({seq, Bytes(payload.begin(), payload.end()), transitMs});
    }
    AudioStats takeStats() override { return {}; }
};

class ClientSessionTest : public ::testing::Test {
protected:
    // ack announces this token and header stamps it on media; the two must agree, or the engine
    // takes the test's datagrams for another session's.
    static constexpr std::uint64_t token = 0x5e551011;

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ManualQueue> q = ManualQueue::make("session", clock);
    std::shared_ptr<ManualQueue> hostQ = ManualQueue::make("host", clock);
    std::shared_ptr<ManualQueue> callbackQ = ManualQueue::make("callbacks", clock);
    TempFolder folder;
    DeviceKey hostKey;
    DeviceKey deviceKey;
    // Members are built in the order they are declared, so hostKey, folder and hostQ must stay
    // above this line.
    std::shared_ptr<HostEnd> host = std::make_shared<HostEnd>(
        hostKey, std::make_shared<HandshakeReplayGuard>(folder / "handshake-replay"), hostQ);
    std::shared_ptr<FakeDatagrams> datagrams = std::make_shared<FakeDatagrams>();
    std::shared_ptr<ScriptedDecoder> decoder = std::make_shared<ScriptedDecoder>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::vector<std::shared_ptr<FakeSound>> sounds;
    bool withSound = true;
    bool tailscaleUp = false;
    std::vector<std::string> lines;
    std::vector<ClientSession::Phase> phases;
    std::vector<DevicePermissions> permissions;
    // The owner's replies; a test sets the hooks it listens to.
    std::shared_ptr<ReplyHooks> replies = std::make_shared<ReplyHooks>();
    std::vector<ClientStats> stats;
    std::vector<std::string> events;
    Bytes keyToHost = Bytes(32, 0x11);
    Bytes keyToClient = Bytes(32, 0x22);
    // Must hold the same bytes as keyToClient, which ack hands to the client. If they differ,
    // nothing sent through deliver can be opened.
    PacketSealer hostSealer{Bytes(32, 0x22)};
    // The first datagram that deliver numbers itself gets 100; tests that check the highest number
    // count on it.
    std::uint32_t nextSeq = 100;
    std::shared_ptr<ClientSession> session;

    // A session dropped while it runs closes its channel on its queue: let that happen, and let both ends
    // finish, so nothing is left holding the other.
    void TearDown() override {
        session.reset();
        settle();
        if (host->channel) host->channel->close("test over");
        settle();
    }

    ClientSession::Setup setup() {
        ClientSession::Setup s;
        s.hostName = "Studio";
        s.connector = host;
        s.datagrams = datagrams;
        s.decoder = decoder;
        s.sink = sink;
        // Looked at when the setup is built, so a test clears withSound before that. tailscaleUp
        // below is read at each call and may change while the session runs.
        if (withSound)
            s.makeSound = [this] {
                sounds.push_back(std::make_shared<FakeSound>());
                return sounds.back();
            };
        // The first function is true for a name such as "bridge0" and false for "en0"; the second
        // gives the name back unchanged.
        s.links = LinkJudge{[](const LinkInterface& i) { return i.name.starts_with("bridge"); },
                            [](const LinkInterface& i) { return i.name; }};
        s.tailscaleUp = [this] { return tailscaleUp; };
        s.callbackQueue = callbackQ;
        s.clock = SessionClock::manual(q);
        s.kind = "iphone";
        s.sessionQueue = q;
        s.log = [this](std::string_view line) { lines.emplace_back(line); };
        return s;
    }

    void make(ClientSession::Setup s) {
        session = ClientSession::make(std::move(s));
        ClientSession::Callbacks c;
        c.onPhase = [this](const ClientSession::Phase& phase) {
            phases.push_back(phase);
            // Asks the session at the moment of the callback, so the recorded event shows whether
            // the hello already counted as answered when the phase changed.
            if (phase.kind == ClientSession::Phase::Case::connected)
                events.push_back(std::string("connected; answered ") +
                                 (session->helloAnswered() ? "yes" : "no"));
        };
        replies->onPermissions = [this](const DevicePermissions& p) {
            permissions.push_back(p);
            events.push_back("permissions");
        };
        replies->onInputAllowed = [this](std::optional<bool>) { events.push_back("inputAllowed"); };
        replies->onChoicesNotApplied = [this](const std::string& s) {
            events.push_back("not applied: " + s);
        };
        c.onStats = [this](const ClientStats& s) { stats.push_back(s); };
        c.onFirstPicture = [this] { events.push_back("first picture"); };
        c.onPictureResized = [this] { events.push_back("resized"); };
        c.onHeldBack = [this](const ControlMessage& m) {
            events.push_back("held back " + std::to_string(m.typeCode()));
        };
        session->setCallbacks(c);
        session->setReplies(replies);
    }

    ClientSession::Start
    startArgs(std::vector<DialRoute> routes = {
                  DialRoute(HostEndpoint::hostPort("10.0.0.5", 47800), "10.0.0.5", false, 0)}) {
        ClientSession::Start s;
        s.routes = std::move(routes);
        s.deviceKey = deviceKey;
        // The key the session expects at the far end. Peer::otherHost uses a different one, while
        // this stays the same.
        s.hostKey = hostKey.publicKeyBytes();
        s.clientName = "Test iPhone";
        s.viewportWidth = 1280;
        s.viewportHeight = 800;
        return s;
    }

    void start(ClientSession::Start s) {
        // A session made earlier with a custom setup is kept; the default one is built only when
        // there is none.
        if (!session) make(setup());
        session->start(std::move(s));
        settle();
    }
    void start() { start(startArgs()); }

    void settle() {
        // Adding the counts, rather than joining them with ||, drains all three queues in every
        // round. One queue's work may post to another, so it stops only after a round in which
        // none had anything to run.
        while (q->drain() + hostQ->drain() + callbackQ->drain() > 0) {
        }
    }
    // Moves time in beats, letting every side answer in between.
    void advance(double seconds, double step = 0.01) {
        // The end is fixed once and the last beat is cut to what remains, so time stops exactly
        // there. advance(0.25) takes 25 beats of 10 ms, and advance(0.005) a single beat of 5 ms.
        const auto end = clock->now() + platform::seconds(seconds);
        while (clock->now() < end) {
            q->advance(std::min(platform::seconds(step), end - clock->now()));
            settle();
        }
    }

    HelloAck ack() const {
        HelloAck a;
        a.version = 2;
        a.capabilities = Capabilities::hevc | Capabilities::audio;
        a.hostName = "Studio";
        a.sessionToken = token;
        a.mediaPort = 47801;
        a.path = "lan";
        a.inputAllowed = true;
        // These keys pair with the opener in mediaSent and with hostSealer; change either on both
        // sides together.
        a.mediaKeyToHost = keyToHost;
        a.mediaKeyToClient = keyToClient;
        return a;
    }

    void hostSends(const ControlMessage& message) {
        // A failed ASSERT returns from this helper only; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(host->channel);
        host->channel->send(message);
        settle();
    }
    // Starts and lets the host admit the session.
    void connect(const HelloAck& a) {
        start();
        hostSends(a);
    }
    void connect() { connect(ack()); }

    // Valid only after the engine has opened a media transport; before that the pointer is null.
    FakeMedia& media() { return *datagrams->media; }

    // One datagram from the host, sealed for this session.
    void deliver(MediaHeader header, ByteView payload = {}) {
        // Number 0 means "take the next one". The header is a copy, so a caller that sends the
        // same header again gets a new number each time, and a number set by the caller leaves
        // nextSeq untouched.
        if (header.datagramSeq == 0) header.datagramSeq = nextSeq++;
        media().deliver(hostSealer.seal(header.datagram(payload)));
        settle();
    }
    MediaHeader header(MediaKind kind, std::uint32_t frameID = 0) const {
        MediaHeader h(token, kind);
        h.frameID = frameID;
        return h;
    }
    // A whole one-fragment video frame; the first of a chain carries parameter sets.
    void deliverFrame(std::uint32_t frameID, bool keyframe) {
        MediaHeader h = header(MediaKind::video, frameID);
        Bytes payload{0, 0, 0, 2, 0x26, 0x01};
        if (keyframe) {
            h.flags = VideoFlags::keyframe | VideoFlags::recoveryPoint | VideoFlags::parameterSets;
            payload = *ParameterSets::join({Bytes{0x40, 1}, Bytes{0x42, 1}, Bytes{0x44, 1}}, payload);
        }
        // Set after the parameter sets are joined in, because it counts the whole payload: 6 bytes
        // for an ordinary frame, more for a keyframe.
        h.frameBytes = std::uint32_t(payload.size());
        deliver(h, payload);
    }

    // What the engine sent over the media transport, opened and parsed.
    std::vector<std::pair<std::uint64_t, MediaDatagram>> mediaSent() {
        // Each call opens the whole record from the start with a new opener, so nothing carries
        // over from an earlier call.
        PacketOpener opener(keyToHost);
        std::vector<std::pair<std::uint64_t, MediaDatagram>> out;
        for (const auto& s : media().sent) {
            // A datagram that does not open fails the test and is left out, so the result can be
            // shorter than `sent`.
            auto plain = opener.open(s.datagram);
            EXPECT_TRUE(plain.has_value());
            if (plain) out.emplace_back(s.at, MediaHeader::parse(*plain));
        }
        return out;
    }
    std::vector<std::pair<std::uint64_t, MediaDatagram>> mediaSent(MediaKind kind) {
        auto all = mediaSent();
        std::erase_if(all, [kind](const auto& d) { return d.second.header.kind != kind; });
        return all;
    }

    std::uint64_t nowMicros() const {
        return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(clock->now()).count());
    }
    bool ended() const { return !phases.empty() && phases.back().kind == ClientSession::Phase::Case::ended; }
    // Gives a readable text while the session still runs, so a comparison fails with a message
    // instead of reading a missing phase.
    std::string endReason() const { return ended() ? phases.back().reason : std::string("(not ended)"); }
    // Compares whole lines, not parts of them.
    bool logged(std::string_view text) const {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

} // namespace quorvane::testing
