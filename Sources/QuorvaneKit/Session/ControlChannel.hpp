#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "QuorvaneKit/Crypto/Noise.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Net/SocketTransport.hpp"
#include "QuorvaneKit/Net/Transport.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Protocol/Handshake.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane {

struct ControlChannelTestAccess;

// How a control channel ended: the cause for decisions, the text for logs and people.
struct ChannelEnd {
    enum class Cause {
        // The owner closed it (close(), sendAndClose()), in its own words.
        owner,
        // The connection could not be made, or failed on the way up.
        cannotConnect,
        // The transport ended without an error.
        transportEnded,
        connectionLost,
        // The peer closed a secured channel.
        peerClosed,
        // The peer closed before the secure handshake completed.
        closedInHandshake,
        // This side could not write its first handshake message.
        handshakeNotStarted,
        // The peer sent what the protocol does not allow.
        protocolError,
        // A responder refused a first message it had admitted before.
        replayRefused,
        // A responder refused a first message its replay guard could not record.
        notRecorded,
        // A responder answered a caller that does not stay, and hung up.
        answered,
        // A responder told an old client's plain hello to pair again.
        olderClient,
        // A record could not be sealed (an exhausted counter).
        cannotSeal,
    };
    Cause cause = Cause::owner;
    std::string text;

    bool operator==(const ChannelEnd&) const = default;
};

// One secured control connection over one byte stream: the handshake, then one sealed record per control
// frame. Every callback runs on the owner's queue; the end is reported exactly once through onClose.
// Sending is safe from any thread. Hold it in a std::shared_ptr (made by `accepted` or `over`).
// Over a socket stream the channel can hand a nearby-pairing caller over; over any other transport it cannot.
class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
public:
    // This side dials: `hostKey` is the host's static public key, `request` goes in message 1.
    struct Initiator {
        DeviceKey local;
        Bytes hostKey;
        HandshakeRequest request;
    };
    // This side answers. `replayGuard` is required (the owner chooses its file; a channel is never made
    // without one). Every first message is checked against the guard and recorded before the owner is
    // asked: under the caller when `guardsCaller` accepts it (the paired devices; every caller when unset),
    // among the strangers otherwise, so that strangers cannot push a device's entries out. A caller that the
    // answer itself pairs keeps what it sent as a stranger. A refused replay is said through `refusals` (the
    // process log when unset), which the owner keeps within its allowance for the caller's address.
    struct Responder {
        DeviceKey local;
        std::shared_ptr<HandshakeReplayGuard> replayGuard;
        std::function<bool(ByteView callerKey)> guardsCaller;
        std::function<void(const std::string& line)> refusals = {};
    };
    using Role = std::variant<Initiator, Responder>;

    // The owner's answer to a caller: the reply, and whether the channel stays open for control messages.
    struct Answer {
        HandshakeReply reply;
        bool keepOpen = false;
    };
    using RequestHandler =
        std::function<std::optional<Answer>(const Bytes& callerKey, const HandshakeRequest& request)>;
    using ReadyHandler = std::function<void()>;
    // Each message is handed over whole: an owner that passes it on to another queue moves it there.
    using MessageHandler = std::function<void(ControlMessage&&)>;
    using CloseHandler = std::function<void(const ChannelEnd& end)>;
    // The connection now belongs to the owner, with every byte read after the nearby-pairing magic.
    using NearbyPairingHandler = std::function<void(std::shared_ptr<SocketTransport> connection, Bytes rest)>;

    // At least what a socket transport holds before it stops reading, so that a receive takes its whole
    // buffer (handed over without a copy).
    static constexpr std::size_t readSize = 524288;
    static constexpr std::size_t largestHandshakeMessage = 2048;
    static constexpr std::uint32_t smallestRecord = 16;
    static constexpr std::uint32_t largestRecord = 4194368;
    // An old client's plain hello: a clear frame header no longer than this and of type 1.
    static constexpr std::uint32_t largestOldHello = 4095;
    // The end of a responder that refused a first message it had accepted before.
    static constexpr std::string_view replayReason = "refused: replayed handshake message";
    // The end of a responder whose replay guard could not record a first message.
    static constexpr std::string_view notRecordedReason = "refused: the handshake could not be recorded";

    // A connection a listener accepted, not yet started.
    static std::shared_ptr<ControlChannel> accepted(std::shared_ptr<SocketTransport> connection,
                                                    std::shared_ptr<platform::DispatchQueue> queue,
                                                    Role role);
    // Any transport (the dialer's).
    static std::shared_ptr<ControlChannel> over(std::shared_ptr<ChannelTransport> transport,
                                                std::shared_ptr<platform::DispatchQueue> queue, Role role);

    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;
    ~ControlChannel();

    // Set before start().
    void setOnRequest(RequestHandler handler);
    void setOnReady(ReadyHandler handler);
    void setOnMessage(MessageHandler handler);
    void setOnClose(CloseHandler handler);
    void setOnNearbyPairing(NearbyPairingHandler handler);

    void start();
    // Dropped when closed or not yet secured, and (logged) when the message cannot be written.
    void send(const ControlMessage& message);
    // The same for a message handed over: a file's piece read with room around it is sealed where it lies.
    void send(ControlMessage&& message);
    // With `done` called once the transport is finished with the message (not that it arrived), or at once
    // when it is not sent: a sender that keeps one message of a kind in flight at a time.
    void send(const ControlMessage& message, std::function<void()> done);
    // Closes with `reason` once the transport is done with the message, or at once when it cannot be sent.
    void sendAndClose(const ControlMessage& message, std::string reason);
    // Asynchronous: the end (the owner's, with `reason`) is reported on the queue, after what is already
    // queued.
    void close(std::string reason);
    // For a channel whose large records come one after another (a files connection): from the next record
    // start on, the socket's reads end where records end, so that every record is opened where it was read
    // and none is gathered from two reads. Over a socket stream only; safe from any thread.
    void keepRecordsWhole() { wantsWholeRecords_ = true; }
    // Stops asking the transport for more after the read under way, so that a peer sending faster than the
    // owner takes its messages is held back by the connection itself (the socket stops reading and the
    // peer's sends wait); `false` reads on. Safe from any thread.
    void holdReads(bool hold);

    // The socket stream under the channel; none over any other transport.
    const std::shared_ptr<SocketTransport>& connection() const { return connection_; }
    std::optional<Bytes> peerKey() const;
    std::optional<HandshakeReply> reply() const;
    std::optional<ChannelTransportError> connectError() const;
    bool wasRefused() const;
    bool isSecured() const { return secured_.load(); }
    // The whole first message of the handshake has come from the peer, whether this side has read it yet
    // or not (a secured channel's has).
    bool firstFlightArrived() const;
    // Whether what came over a connection (read yet or not) is the whole first message of a handshake.
    static bool firstFlightArrived(const ChannelTransport::Arrived& arrived);
    bool isClosed() const { return closed_.load(); }
    std::optional<std::string> remoteIP() const { return transport_->remoteIP(); }
    std::optional<std::string> remoteAddress() const { return transport_->remoteAddress(); }
    std::optional<LinkInterface> interface() const { return transport_->interface(); }
    // The peer's address as the transport tells it.
    std::optional<std::string> remoteHost() const;

    // "this-mac", "tailscale" or "lan".
    static std::string network(std::string_view address);
    static bool isRefusal(const std::optional<ChannelTransportError>& error);
    // The written address of a host-and-port endpoint.
    static std::optional<std::string> ip(const std::optional<HostEndpoint>& endpoint) {
        return endpointIP(endpoint);
    }

private:
    enum class Step { notDone, done };
    friend struct ControlChannelTestAccess;

    ControlChannel(std::shared_ptr<ChannelTransport> transport,
                   std::shared_ptr<platform::DispatchQueue> queue, Role role);

    void onState(const ChannelTransportState& state);
    void sendFirstFlight();
    void readNext();
    void received(std::optional<Bytes> bytes, bool complete, std::optional<ChannelTransportError> error);
    void drain();
    // The records in `block` from `at` on, after the one `partial_` holds.
    void openRecords(std::shared_ptr<Bytes> block, std::size_t at);
    void openRecord(const std::shared_ptr<Bytes>& block, std::size_t at, std::uint32_t length);
    Step readFirstFlight();
    Step readReplyFlight();
    Step answer(Responder& responder, ByteView message1);
    void consume(std::size_t count);
    // Under sendLock_: the record for one message, or none. `owned`: the same message, which may be used up.
    std::optional<Bytes> sealed(const ControlMessage& message, ControlMessage* owned = nullptr);
    void close(ChannelEnd end);
    void finish(ChannelEnd end);
    void report(const ChannelEnd& end);
    void installCiphers(const SecureKeys& keys, const Bytes* replyFlight);

    template <class Handler> Handler handler(const Handler& field) const {
        std::lock_guard guard(stateLock_);
        return field;
    }

    const std::shared_ptr<SocketTransport> connection_;
    const std::shared_ptr<ChannelTransport> transport_;
    Role role_;
    ControlFramer framer_;
    std::atomic<bool> closed_{false};
    const std::shared_ptr<platform::DispatchQueue> queue_;
    // Before the channel is secured: the bytes read and not yet used.
    Bytes inbox_;
    // Once secured, each read is a block of its own: the records that lie whole in it are opened where they
    // lie and their messages keep their parts of the block (a file's piece goes on to its write with no
    // copy). A record cut by the end of a read is gathered here, in a block of its own once complete.
    Bytes partial_;
    std::atomic<bool> wantsWholeRecords_{false};
    std::atomic<bool> readsHeld_{false};
    // A read that holdReads stopped, asked for once reads go on (on the queue).
    bool readParked_ = false;
    bool recordsWhole_ = false;
    std::optional<HandshakeInitiator> initiator_;
    std::optional<StreamCipher> receiveCipher_;
    std::atomic<bool> secured_{false};

    std::mutex sendLock_;
    std::optional<StreamCipher> sendCipher_;

    // Guards what the owner may read from another thread, and the callbacks.
    mutable std::mutex stateLock_;
    std::optional<Bytes> peerKey_;
    std::optional<HandshakeReply> reply_;
    std::optional<ChannelTransportError> connectError_;
    RequestHandler onRequest_;
    ReadyHandler onReady_;
    MessageHandler onMessage_;
    CloseHandler onClose_;
    NearbyPairingHandler onNearbyPairing_;

    bool started_ = false;
    bool handedOver_ = false;
    bool answeredAndClosing_ = false;
};

} // namespace quorvane
