/*
 * Moves framed pairing messages over a byte stream. Either start() sends the magic and a first
 * message once the transport is ready, or adopt() works through bytes that were already read; both
 * then enter the receive loop, which fills the inbox and lets drain() hand whole frames to
 * onMessage. Endings go through end(), which reports only the first reason.
 */
#include "QuorvaneKit/Pairing/NearbyLink.hpp"

#include "QuorvaneKit/Base/Wire.hpp"

namespace quorvane {

std::shared_ptr<NearbyLink> NearbyLink::make(std::shared_ptr<ChannelTransport> transport,
                                             std::shared_ptr<platform::DispatchQueue> queue,
                                             Bytes prefetched) {
    return std::shared_ptr<NearbyLink>(
        new NearbyLink(std::move(transport), std::move(queue), std::move(prefetched)));
}

NearbyLink::NearbyLink(std::shared_ptr<ChannelTransport> transport,
                       std::shared_ptr<platform::DispatchQueue> queue, Bytes prefetched)
    : transport_(std::move(transport)), queue_(std::move(queue)), inbox_(std::move(prefetched)) {}

void NearbyLink::start(Message type, Bytes payload) {
    // The handler holds a weak reference, so the transport does not keep the link alive.
    std::weak_ptr<NearbyLink> weak = weak_from_this();
    transport_->start(queue_, [weak, type, payload = std::move(payload)](const ChannelTransportState& state) {
        auto self = weak.lock();
        if (!self) return;
        if (std::holds_alternative<TransportReady>(state)) {
            if (self->closed_) return;
            // The magic goes out unframed and must come before the first frame.
            self->transport_->send(Bytes(NearbyPairing::magic.begin(), NearbyPairing::magic.end()));
            self->send(type, payload);
            self->receive();
            return;
        }
        self->onState(state);
    });
}

// Waiting counts as a failure here, so the link ends instead of staying open until a connection
// becomes possible.
void NearbyLink::onState(const ChannelTransportState& state) {
    if (auto* failed = std::get_if<TransportFailed>(&state))
        end("connection failed: " + failed->error.text());
    else if (auto* waiting = std::get_if<TransportWaiting>(&state))
        end("cannot connect: " + waiting->error.text());
    else if (std::holds_alternative<TransportCancelled>(state))
        end("closed");
}

void NearbyLink::end(const std::string& reason) {
    if (closed_) return;
    // Set before the callback, so a nested or later ending, such as the cancelled state after
    // close(), is not reported again.
    closed_ = true;
    if (onClose) onClose(reason);
}

void NearbyLink::adopt() {
    platform::asyncWeak(*queue_, weak_from_this(), [](NearbyLink& self) {
        // Bytes already in the inbox come before anything still to be read, and handling them may
        // close the link.
        self.drain();
        if (!self.closed_ && !self.closing_) self.receive();
    });
}

void NearbyLink::send(Message type, const Bytes& payload, bool thenClose) {
    if (closed_ || payload.size() > NearbyPairing::longestPayload) return;
    ByteWriter w(payload.size() + 3);
    // The length counts the type byte but not itself: a 5-byte payload has length 6 and takes 8
    // bytes in all.
    w.u16(static_cast<std::uint16_t>(payload.size() + 1));
    w.u8(static_cast<std::uint8_t>(type));
    w.bytes(payload);
    std::function<void()> done;
    if (thenClose) {
        std::weak_ptr<NearbyLink> weak = weak_from_this();
        // Closing waits for the send to complete, because cancelling straight away could cut the
        // message off.
        done = [weak] {
            if (auto self = weak.lock()) self->close("finished");
        };
    }
    transport_->send(w.take(), std::move(done));
}

void NearbyLink::close(const std::string& reason) {
    // Set at once to stop new reads, while the ending itself is queued. The strong reference keeps
    // the link alive until that has run.
    closing_ = true;
    auto self = shared_from_this();
    queue_->async([self, reason] {
        self->end(reason);
        self->transport_->cancel();
    });
}

void NearbyLink::receive() {
    std::weak_ptr<NearbyLink> weak = weak_from_this();
    transport_->receive(readSize, [weak](std::optional<Bytes> bytes, bool complete,
                                         std::optional<ChannelTransportError> error) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // Bytes that arrive together with the end of the stream are handled before the link
        // closes.
        if (bytes && !bytes->empty()) {
            self->inbox_.insert(self->inbox_.end(), bytes->begin(), bytes->end());
            self->drain();
        }
        if (complete || error) {
            self->close("the other side closed the connection");
            return;
        }
        if (!self->closed_ && !self->closing_) self->receive();
    });
}

void NearbyLink::drain() {
    std::size_t used = 0;
    // Three bytes are the smallest frame: length and type. closed_ is tested each time round
    // because a message handler may end the link.
    while (!closed_ && inbox_.size() - used >= 3) {
        const std::size_t length = (std::size_t{inbox_[used]} << 8) | inbox_[used + 1];
        // A zero length would leave no room for the type byte.
        if (length == 0 || length > longestFrame) {
            close("malformed message");
            break;
        }
        // An incomplete frame stays in the inbox until more bytes arrive.
        if (inbox_.size() - used < length + 2) break;
        const std::uint8_t type = inbox_[used + 2];
        const auto begin = inbox_.begin() + static_cast<std::ptrdiff_t>(used + 3);
        Bytes payload(begin, begin + static_cast<std::ptrdiff_t>(length - 1));
        used += length + 2;
        // A frame of unknown type is skipped without ending the link.
        if (NearbyPairing::isMessage(type) && onMessage)
            onMessage(static_cast<Message>(type), std::move(payload));
    }
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(used));
}

} // namespace quorvane
