/*
 * Runs one end of an encrypted message channel over a transport, as the calling or the answering
 * side. Bytes read gather in inbox_ until the handshake is done; after that they are cut into
 * length-prefixed records, opened in place, and passed through the framer to the message handler.
 * Reading, the handshake and the final report run on queue_, while sending seals and hands over
 * each record under sendLock_. A message or ready event that finds no handler is lost, so handlers
 * belong in place before start(). The end is reported once, whichever side or error brings it
 * about.
 */
#include "QuorvaneKit/Session/ControlChannel.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"
#include "QuorvaneKit/Pairing/NearbyPairing.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

namespace quorvane {

namespace {

// The size is tested first, so input shorter than the magic is simply no match.
bool startsWith(const Bytes& bytes, const std::array<std::uint8_t, 4>& magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Big-endian: the bytes 0x01 0x2C read as 300. There is no bounds check, so callers make sure that
// two bytes are there.
std::uint16_t readU16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Each byte is widened before shifting, since a plain int would run into its sign bit for a top
// byte of 0x80 or more. Callers make sure of four bytes.
std::uint32_t readU32(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

// A handshake message travels behind a 16-bit length; one that does not fit must not go out with a wrong one.
void checkFits(const Bytes& message) {
    // The cast to 16 bits would turn a length of 65,536 into 0.
    if (message.size() > 0xFFFF) throw SecureError("handshake message too long to send");
}

} // namespace

// Goes through over(), so an accepted responder is held to the replay guard rule as well.
std::shared_ptr<ControlChannel> ControlChannel::accepted(std::shared_ptr<SocketTransport> connection,
                                                         std::shared_ptr<platform::DispatchQueue> queue,
                                                         Role role) {
    return over(std::move(connection), std::move(queue), std::move(role));
}

std::shared_ptr<ControlChannel> ControlChannel::over(std::shared_ptr<ChannelTransport> transport,
                                                     std::shared_ptr<platform::DispatchQueue> queue,
                                                     Role role) {
    // Without a guard of the owner's choosing a responder would have to invent a file; it never does.
    if (const auto* responder = std::get_if<Responder>(&role); responder && !responder->replayGuard)
        throw std::invalid_argument("a responding control channel needs a replay guard");
    // The channel must be owned by a shared_ptr from the start, because start(), readNext() and
    // close() take references to it from itself.
    return std::shared_ptr<ControlChannel>(
        new ControlChannel(std::move(transport), std::move(queue), std::move(role)));
}

// connection_ is null for a transport that is not a socket, which rules out nearby pairing and
// whole-record reads. It must be declared ahead of transport_, as members are initialised in
// declaration order and transport is moved from there.
ControlChannel::ControlChannel(std::shared_ptr<ChannelTransport> transport,
                               std::shared_ptr<platform::DispatchQueue> queue, Role role)
    : connection_(std::dynamic_pointer_cast<SocketTransport>(transport)), transport_(std::move(transport)),
      role_(std::move(role)), queue_(std::move(queue)) {}

ControlChannel::~ControlChannel() = default;

// The setters take stateLock_ because handlers may be set on one thread while queue_ looks them up
// on another.
void ControlChannel::setOnRequest(RequestHandler handler) {
    std::lock_guard guard(stateLock_);
    onRequest_ = std::move(handler);
}
void ControlChannel::setOnReady(ReadyHandler handler) {
    std::lock_guard guard(stateLock_);
    onReady_ = std::move(handler);
}
void ControlChannel::setOnMessage(MessageHandler handler) {
    std::lock_guard guard(stateLock_);
    onMessage_ = std::move(handler);
}
void ControlChannel::setOnClose(CloseHandler handler) {
    std::lock_guard guard(stateLock_);
    onClose_ = std::move(handler);
}
void ControlChannel::setOnNearbyPairing(NearbyPairingHandler handler) {
    std::lock_guard guard(stateLock_);
    onNearbyPairing_ = std::move(handler);
}

// On the answering side the key is set once the guard has admitted the caller but before the owner
// decides, so having a key does not mean the caller was accepted.
std::optional<Bytes> ControlChannel::peerKey() const {
    std::lock_guard guard(stateLock_);
    return peerKey_;
}
std::optional<HandshakeReply> ControlChannel::reply() const {
    std::lock_guard guard(stateLock_);
    return reply_;
}
// Holds what the transport's waiting or failed state gave; an error from a read is reported in the
// channel's end but not kept here.
std::optional<ChannelTransportError> ControlChannel::connectError() const {
    std::lock_guard guard(stateLock_);
    return connectError_;
}
bool ControlChannel::wasRefused() const {
    return isRefusal(connectError());
}

std::string ControlChannel::network(std::string_view address) {
    return ReachPath::network(address);
}

std::optional<std::string> ControlChannel::remoteHost() const {
    return transport_->remoteIP();
}

bool ControlChannel::firstFlightArrived() const {
    return isSecured() || firstFlightArrived(transport_->arrived());
}

// Works from the transport's arrival count, without taking bytes out of it. The header is four
// magic bytes and a 16-bit length, so a message of 200 bytes has arrived once the count reaches
// 206.
bool ControlChannel::firstFlightArrived(const ChannelTransport::Arrived& arrived) {
    if (arrived.opening.size() < 6 || !startsWith(arrived.opening, Secure::magic)) return false;
    return arrived.count >= 6 + std::uint64_t{readU16(arrived.opening, 4)};
}

bool ControlChannel::isRefusal(const std::optional<ChannelTransportError>& error) {
    return error && error->refused();
}

// MARK: starting and reading

void ControlChannel::start() {
    // The transport's callbacks hold the channel weakly, so a pending callback does not keep alive
    // a channel its owner has let go.
    std::weak_ptr<ControlChannel> weak = weak_from_this();
    transport_->start(queue_, [weak](const ChannelTransportState& state) {
        if (auto self = weak.lock()) self->onState(state);
    });
}

void ControlChannel::onState(const ChannelTransportState& state) {
    QUORVANE_DCHECK_ON(queue_);
    if (std::holds_alternative<TransportReady>(state)) {
        if (closed_) return;
        // The caller speaks first; a responder only starts reading.
        if (std::holds_alternative<Initiator>(role_)) sendFirstFlight();
        readNext();
    } else if (const auto* waiting = std::get_if<TransportWaiting>(&state)) {
        // Waiting is treated as failure: the channel ends here and does not hold on for the
        // network to come back.
        if (closed_) return;
        {
            // Stored before finish(), so that a close handler can already ask wasRefused().
            std::lock_guard guard(stateLock_);
            connectError_ = waiting->error;
        }
        finish({ChannelEnd::Cause::cannotConnect, "cannot connect: " + waiting->error.text()});
    } else if (const auto* failed = std::get_if<TransportFailed>(&state)) {
        if (closed_) return;
        {
            std::lock_guard guard(stateLock_);
            connectError_ = failed->error;
        }
        finish({ChannelEnd::Cause::cannotConnect, "connection failed: " + failed->error.text()});
    } else {
        // Any other state means the transport is over. If the channel had already closed, finish()
        // ignores it.
        finish({ChannelEnd::Cause::transportEnded, "closed"});
    }
}

void ControlChannel::sendFirstFlight() {
    auto& role = std::get<Initiator>(role_);
    try {
        initiator_.emplace(role.local, role.hostKey, Secure::prologue());
        const Bytes message = initiator_->writeMessage(json::encodePayload(role.request));
        checkFits(message);
        ByteWriter flight;
        // Four magic bytes, a 16-bit length and the message, just as readFirstFlight() takes them
        // apart: a message of 150 bytes makes a flight of 156.
        flight.bytes(Secure::magic);
        flight.u16(static_cast<std::uint16_t>(message.size()));
        flight.bytes(message);
        transport_->send(flight.take());
    } catch (const std::exception& e) {
        // close() only queues the end, so bytes may still arrive before it runs; without an
        // initiator readReplyFlight() leaves them alone.
        initiator_.reset();
        close(ChannelEnd{ChannelEnd::Cause::handshakeNotStarted,
                         std::string("could not start the secure handshake: ") + e.what()});
    }
}

void ControlChannel::readNext() {
    std::weak_ptr<ControlChannel> weak = weak_from_this();
    transport_->receive(readSize, [weak](std::optional<Bytes> bytes, bool complete,
                                         std::optional<ChannelTransportError> error) {
        if (auto self = weak.lock()) self->received(std::move(bytes), complete, std::move(error));
    });
}

void ControlChannel::received(std::optional<Bytes> bytes, bool complete,
                              std::optional<ChannelTransportError> error) {
    QUORVANE_DCHECK_ON(queue_);
    // A read asked for earlier can complete after the close; its bytes are dropped.
    if (closed_) return;
    if (bytes && !bytes->empty()) {
        try {
            // Once secured, bytes bypass inbox_ and are opened in the very block the read
            // delivered.
            if (isSecured()) {
                openRecords(std::make_shared<Bytes>(std::move(*bytes)), 0);
            } else {
                if (inbox_.empty())
                    inbox_ = std::move(*bytes);
                else
                    inbox_.insert(inbox_.end(), bytes->begin(), bytes->end());
                drain();
            }
        } catch (const std::exception& e) {
            // Returning here asks for no further read, so nothing more is parsed while the close
            // waits on the queue.
            close(ChannelEnd{ChannelEnd::Cause::protocolError, std::string("protocol error: ") + e.what()});
            return;
        }
    }
    // Looked at only after the bytes, so messages that came together with the end of the stream
    // are still delivered.
    if (error) {
        finish({ChannelEnd::Cause::connectionLost, "connection lost: " + error->text()});
    } else if (complete) {
        finish(isSecured()
                   ? ChannelEnd{ChannelEnd::Cause::peerClosed, "peer closed the connection"}
                   : ChannelEnd{ChannelEnd::Cause::closedInHandshake, "closed during the secure handshake"});
    } else if (!handedOver_ && !answeredAndClosing_) {
        if (readsHeld_)
            readParked_ = true;
        else
            readNext();
    }
}

void ControlChannel::holdReads(bool hold) {
    // Setting the hold only raises the flag: a read already under way still delivers its bytes,
    // and the one after it is parked. Repeating the current value does nothing.
    if (readsHeld_.exchange(hold) == hold || hold) return;
    std::weak_ptr<ControlChannel> weak = weak_from_this();
    queue_->async([weak] {
        const auto self = weak.lock();
        // Tested again on the queue, since a new hold or a close may have come first. Without a
        // parked read the running one carries on by itself, and a second read must not be started
        // beside it.
        if (!self || self->closed_ || self->readsHeld_ || !self->readParked_) return;
        self->readParked_ = false;
        self->readNext();
    });
}

void ControlChannel::consume(std::size_t count) {
    // Fresh storage, so consumed bytes do not pile up in front of the rest.
    inbox_ = Bytes(inbox_.begin() + static_cast<std::ptrdiff_t>(count), inbox_.end());
}

void ControlChannel::drain() {
    // notDone stands for waiting on more bytes and also for a handshake that was handed over,
    // refused or answered for good; in each case the loop must stop.
    while (!isSecured()) {
        const Step step = std::holds_alternative<Responder>(role_) ? readFirstFlight() : readReplyFlight();
        if (step == Step::notDone) return;
    }
    // What came behind the handshake in the same read is the first block of records.
    if (!inbox_.empty()) openRecords(std::make_shared<Bytes>(std::exchange(inbox_, Bytes())), 0);
}

void ControlChannel::openRecords(std::shared_ptr<Bytes> block, std::size_t at) {
    // Applied wherever a length is read, before that many bytes are awaited or reserved, so a
    // nonsensical length ends the channel at once.
    const auto checked = [](std::uint32_t length) {
        if (length < smallestRecord || length > largestRecord)
            throw WireError(fmt::format("bad sealed message length {}", length));
        return length;
    };
    const std::size_t size = block->size();
    if (!partial_.empty()) {
        // The rest of a record cut by the last read's end: gathered (one copy of this record alone), then
        // opened in a block of its own.
        while (partial_.size() < 4 && at < size)
            partial_.push_back((*block)[at++]);
        if (partial_.size() < 4) return;
        const std::uint32_t length = checked(readU32(partial_, 0));
        // Counts the length field as well: with a length of 100 and 30 bytes already held, 74 are
        // wanted. If this read brings only 50, partial_ grows to 80 and waits for the rest.
        const std::size_t wanted = 4 + std::size_t{length} - partial_.size();
        const std::size_t taken = std::min(wanted, size - at);
        partial_.insert(partial_.end(), block->begin() + static_cast<std::ptrdiff_t>(at),
                        block->begin() + static_cast<std::ptrdiff_t>(at + taken));
        at += taken;
        if (taken < wanted) return;
        // The exchange empties partial_ before the record is opened, so the code below can fill it
        // with the next cut record.
        openRecord(std::make_shared<Bytes>(std::exchange(partial_, Bytes())), 4, length);
    }
    // at never passes size, so the unsigned subtraction cannot wrap. closed_ is tested before each
    // record so that none is opened after the end.
    while (!closed_ && size - at >= 4) {
        const std::uint32_t length = checked(readU32(*block, at));
        // The record runs past this block, so its start is put aside in partial_ below: with a
        // length of 80 and 60 bytes behind the length field, 64 bytes are kept.
        if (size - at - 4 < length) break;
        openRecord(block, at + 4, length);
        at += 4 + std::size_t{length};
    }
    if (closed_) return;
    // Whole-record reads are asked for only here, where no part of a record is held back, and only
    // once.
    if (at == size) {
        // The transport's next bytes start a record.
        if (wantsWholeRecords_ && !recordsWhole_ && connection_) {
            recordsWhole_ = true;
            connection_->keepRecordsWhole(largestRecord);
        }
        return;
    }
    partial_.assign(block->begin() + static_cast<std::ptrdiff_t>(at), block->end());
    // Room for the whole record is reserved now, so appending the rest does not move it. With
    // fewer than four bytes the length is not known yet.
    if (partial_.size() >= 4) partial_.reserve(4 + std::size_t{checked(readU32(partial_, 0))});
}

void ControlChannel::openRecord(const std::shared_ptr<Bytes>& block, std::size_t at, std::uint32_t length) {
    // Opened where it lies: the plaintext takes the front of the record's place in the block.
    const auto frame = receiveCipher_->openInPlace(std::span<std::uint8_t>(*block).subspan(at, length));
    // The shared block travels with the plaintext, so the bytes stay valid without a copy. One
    // record may complete no message, one or several.
    auto messages = framer_.feedInPlace(HeldBytes(block, frame.data(), frame.size()));
    // Looked up once per record: a handler replaced while these messages are delivered takes over
    // with the next record.
    const auto onMessage = handler(onMessage_);
    for (auto& message : messages)
        if (onMessage) onMessage(std::move(message));
}

// MARK: the handshake

ControlChannel::Step ControlChannel::readFirstFlight() {
    // Six bytes are enough to tell the kinds of opening apart: a four-byte magic or old-style
    // length, and the 16 bits behind it.
    if (inbox_.size() < 6) return Step::notDone;
    const auto onNearbyPairing = handler(onNearbyPairing_);
    // Without a pairing handler or a socket the bytes fall through to the checks below.
    if (startsWith(inbox_, NearbyPairing::magic) && onNearbyPairing && connection_) {
        Bytes rest(inbox_.begin() + 4, inbox_.end());
        inbox_.clear();
        // Set before the handler runs: from here on received() asks for no more reads and finish()
        // leaves the connection open for its new owner.
        handedOver_ = true;
        onNearbyPairing(connection_, std::move(rest));
        return Step::notDone;
    }
    if (startsWith(inbox_, Secure::magic)) {
        const std::size_t length = readU16(inbox_, 4);
        // Checked before waiting for the message, so an oversized length fails now instead of
        // letting inbox_ grow.
        if (length > largestHandshakeMessage) throw WireError("bad handshake length");
        if (inbox_.size() < length + 6) return Step::notDone;
        const Bytes message(inbox_.begin() + 6, inbox_.begin() + 6 + static_cast<std::ptrdiff_t>(length));
        // The message is a copy, so it survives this. What remains in inbox_ is whatever came
        // behind the handshake, which drain() opens as records.
        consume(length + 6);
        return answer(std::get<Responder>(role_), message);
    }
    // An older client's hello has no magic. It is recognised by a small 32-bit number followed by
    // a 16-bit 1, as in 00 00 00 50 00 01, where 80 would be the number held against
    // largestOldHello.
    if (readU32(inbox_, 0) <= largestOldHello && readU16(inbox_, 4) == 1) {
        std::weak_ptr<ControlChannel> weak = weak_from_this();
        // Sent unsealed, as no keys exist with this peer. Closing waits for the send to complete,
        // so that cancelling the transport does not cut the rejection off.
        transport_->send(ControlMessage(Reject::needsPairing()).encoded(), [weak] {
            if (auto self = weak.lock())
                self->close(ChannelEnd{ChannelEnd::Cause::olderClient, "an older client called"});
        });
        inbox_.clear();
        answeredAndClosing_ = true;
        return Step::notDone;
    }
    throw WireError("not a Quorvane handshake");
}

// The order matters: the message is opened, then the guard rules on it, and only then does the
// owner see the request. Exceptions thrown here end up in received(), which closes the channel as
// a protocol error.
ControlChannel::Step ControlChannel::answer(Responder& responder, ByteView message1) {
    HandshakeResponder handshake(responder.local, Secure::prologue());
    const auto message = handshake.readMessage(message1);
    const auto request = json::decodePayload<HandshakeRequest>(message.payload);
    const Bytes callerKey(message.peerPublicKey.begin(), message.peerPublicKey.end());

    const auto& guard = responder.replayGuard;
    // The ephemeral key is there only once readMessage() has run. The guard judges it together
    // with the caller's key.
    const ByteView ephemeral = *handshake.remoteEphemeral();
    // Without a guardsCaller function each caller is guarded; otherwise those it turns down go
    // through admitStranger().
    const bool guarded = !responder.guardsCaller || responder.guardsCaller(callerKey);
    const auto verdict =
        guarded ? guard->admit(callerKey, ephemeral) : guard->admitStranger(callerKey, ephemeral);
    if (verdict != HandshakeReplayGuard::Verdict::admitted) {
        // Refused without a word, and before the owner acts on it. A guard that cannot record has said so in
        // the log once; a replay is worth a line, within the owner's allowance.
        const bool replay = verdict == HandshakeReplayGuard::Verdict::seenBefore;
        if (replay) {
            const auto line =
                fmt::format("control: refused a replayed handshake ({}) from {} {}", request.intent.text(),
                            guarded ? "device" : "the stranger", KeyID::of(callerKey));
            if (responder.refusals)
                responder.refusals(line);
            else
                qlog(line);
        }
        inbox_.clear();
        answeredAndClosing_ = true;
        close(replay ? ChannelEnd{ChannelEnd::Cause::replayRefused, std::string(replayReason)}
                     : ChannelEnd{ChannelEnd::Cause::notRecorded, std::string(notRecordedReason)});
        return Step::notDone;
    }

    {
        // Set before onRequest_ runs, so that the handler can already ask for peerKey(). The lock
        // is released first, which is what makes that possible.
        std::lock_guard guard(stateLock_);
        peerKey_ = callerKey;
    }
    const auto onRequest = handler(onRequest_);
    // With no handler, or no answer from it, the caller gets no reply and the channel closes.
    const auto answer = onRequest ? onRequest(callerKey, request) : std::nullopt;
    if (!answer) throw WireError("caller not answered");
    // A caller the answer paired (a redeemed pairing code) is guarded from now on, with what it sent before.
    if (!guarded && responder.guardsCaller(callerKey)) guard->becamePaired(callerKey);

    auto written = handshake.writeReply(json::encodePayload(answer->reply));
    checkFits(written.message);
    ByteWriter flight;
    // The reply carries no magic, only a 16-bit length and the message; readReplyFlight() expects
    // just that.
    flight.u16(static_cast<std::uint16_t>(written.message.size()));
    flight.bytes(written.message);
    Bytes replyFlight = flight.take();

    if (answer->keepOpen) {
        installCiphers(written.keys, &replyFlight);
        return Step::done;
    }
    std::weak_ptr<ControlChannel> weak = weak_from_this();
    // No ciphers are installed for a final answer. The channel closes only once the reply has been
    // sent.
    transport_->send(std::move(replyFlight), [weak, status = answer->reply.status.text()] {
        if (auto self = weak.lock())
            self->close(ChannelEnd{ChannelEnd::Cause::answered, "answered: " + status});
    });
    inbox_.clear();
    answeredAndClosing_ = true;
    return Step::notDone;
}

ControlChannel::Step ControlChannel::readReplyFlight() {
    if (inbox_.size() < 2) return Step::notDone;
    const std::size_t length = readU16(inbox_, 0);
    if (length > largestHandshakeMessage) throw WireError("bad handshake reply length");
    // An initiator that failed to start or has already used its reply has nothing to read with.
    if (inbox_.size() < length + 2 || !initiator_) return Step::notDone;
    const Bytes message(inbox_.begin() + 2, inbox_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    consume(length + 2);
    const auto result = initiator_->readReply(message);
    // The handshake state serves for one reply only.
    initiator_.reset();
    auto decoded = json::decodePayload<HandshakeReply>(result.payload);
    {
        std::lock_guard guard(stateLock_);
        reply_ = std::move(decoded);
        // The key is the one the caller set out to reach, and it is published only after the reply
        // was read successfully with it.
        peerKey_ = std::get<Initiator>(role_).hostKey;
    }
    installCiphers(result.keys, nullptr);
    return Step::done;
}

// Both ciphers must be in place before secured_ is set, since received() switches to opening
// records on that flag. onReady_ comes last and outside sendLock_, so the owner can send from
// within it. An initiator has no reply flight and passes null.
void ControlChannel::installCiphers(const SecureKeys& keys, const Bytes* replyFlight) {
    {
        // The reply flight goes out under the same lock that installs the send cipher, so no sealed record
        // can overtake it.
        std::lock_guard guard(sendLock_);
        sendCipher_.emplace(keys.send);
        if (replyFlight) transport_->send(*replyFlight);
    }
    receiveCipher_.emplace(keys.receive);
    secured_ = true;
    if (const auto onReady = handler(onReady_)) onReady();
}

// MARK: sending

std::optional<Bytes> ControlChannel::sealed(const ControlMessage& message, ControlMessage* owned) {
    // Before the handshake is done a message is dropped, not queued. Callers hold sendLock_ from
    // here until the transport has the record, so records go out in the order they were sealed.
    if (!sendCipher_) return std::nullopt;
    // The record is built in one buffer: its length, the frame, room for the tag; the frame is sealed
    // where it lies.
    constexpr std::size_t lengthSize = 4;
    // A file's piece read with this room around it is its own record.
    static_assert(FileTransfer::recordRoomBefore ==
                  lengthSize + ControlFramer::headerSize + FileData::headerSize);
    static_assert(FileTransfer::recordRoomAfter == platform::Crypto::tagSize);
    Bytes record;
    // A failure in this step comes before any sealing, so it costs only this message and the
    // channel stays usable.
    try {
        record = owned ? std::move(*owned).encodedInPlace(lengthSize, platform::Crypto::tagSize)
                       : message.encoded(lengthSize, platform::Crypto::tagSize);
    } catch (const json::JsonError&) {
        // The caller's mistake, not the peer's: the channel carries on without this one message. The JSON
        // library's text quotes the payload, which may be private, so it stays out of the log.
        qlog(fmt::format("control: message {} not sent: its payload cannot be written as JSON",
                         message.typeCode()));
        return std::nullopt;
    } catch (const std::exception& e) {
        qlog(fmt::format("control: message {} not sent: {}", message.typeCode(), e.what()));
        return std::nullopt;
    }
    // The length covers the frame and its tag but not the length field itself, which stays
    // unsealed so that the other side can find the record's end.
    const std::size_t sealedSize = record.size() - lengthSize;
    try {
        sendCipher_->sealInPlace(std::span<std::uint8_t>(record).subspan(lengthSize));
    } catch (const std::exception& e) {
        // Sealing again could only reuse a nonce (an exhausted counter); the channel cannot go on.
        qlog(fmt::format("control: message {} not sent: {}", message.typeCode(), e.what()));
        close(ChannelEnd{ChannelEnd::Cause::cannotSeal, std::string("cannot seal: ") + e.what()});
        return std::nullopt;
    }
    // Big-endian, to match readU32(): a sealed size of 300 is written as 0, 0, 1, 44.
    for (std::size_t i = 0; i < lengthSize; ++i)
        record[i] = static_cast<std::uint8_t>(sealedSize >> (8 * (lengthSize - 1 - i)));
    return record;
}

void ControlChannel::send(const ControlMessage& message) {
    std::lock_guard guard(sendLock_);
    if (closed_) return;
    if (auto record = sealed(message)) transport_->send(std::move(*record));
}

// Passes itself as the owned message, which lets the encoder take over the payload's buffer
// instead of copying it.
void ControlChannel::send(ControlMessage&& message) {
    std::lock_guard guard(sendLock_);
    if (closed_) return;
    if (auto record = sealed(message, &message)) transport_->send(std::move(*record));
}

// done runs in either case: through the transport after a send, or right here if nothing could be
// sent. The inner scope releases sendLock_ first, so done may itself send.
void ControlChannel::send(const ControlMessage& message, std::function<void()> done) {
    {
        std::lock_guard guard(sendLock_);
        if (!closed_)
            if (auto record = sealed(message)) return transport_->send(std::move(*record), std::move(done));
    }
    if (done) done();
}

void ControlChannel::sendAndClose(const ControlMessage& message, std::string reason) {
    std::lock_guard guard(sendLock_);
    if (closed_) return;
    if (auto record = sealed(message)) {
        std::weak_ptr<ControlChannel> weak = weak_from_this();
        // Closing from the completion lets the last message leave before the transport is
        // cancelled.
        transport_->send(std::move(*record), [weak, reason = std::move(reason)] {
            if (auto self = weak.lock()) self->close(reason);
        });
    } else {
        // Calling this under sendLock_ is fine because close() only queues work. If sealing
        // failed, its own close is already queued and its cause is the one reported.
        close(std::move(reason));
    }
}

// MARK: closing

void ControlChannel::close(std::string reason) {
    close(ChannelEnd{ChannelEnd::Cause::owner, std::move(reason)});
}

// Callable from any thread, as the work is queued. The strong reference keeps the channel alive
// until its end has been reported.
void ControlChannel::close(ChannelEnd end) {
    queue_->async([self = shared_from_this(), end = std::move(end)] {
        if (!self->closed_) {
            self->report(end);
            if (!self->handedOver_) self->transport_->cancel();
        }
        // An explicit close also ends a handed-over connection, even after the channel itself has
        // closed; finish() leaves such a connection alone.
        if (self->handedOver_) self->transport_->cancel();
    });
}

// For ends found on the queue itself, reported at once. A later end is ignored, so the first cause
// stands.
void ControlChannel::finish(ChannelEnd end) {
    if (closed_) return;
    report(end);
    if (!handedOver_) transport_->cancel();
}

void ControlChannel::report(const ChannelEnd& end) {
    QUORVANE_DCHECK_ON(queue_);
    // Set before the handler runs, so a send from inside it is dropped and another close() brings
    // no second report.
    closed_ = true;
    if (const auto onClose = handler(onClose_)) onClose(end);
}

} // namespace quorvane
