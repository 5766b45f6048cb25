// The media path of a session: the client's media connection adopted, its datagrams handed to the media loop,
// and encoded pictures handed to the send stage.

#include "Host/Session/HostSession.hpp"

namespace quorvane::host {

void HostSession::offerMedia(std::shared_ptr<DatagramTransport> connection, Bytes first) {
    onQueue([connection, first = std::move(first)](HostSession& self) { self.adopt(connection, first); });
}

void HostSession::adopt(std::shared_ptr<DatagramTransport> connection, const Bytes& first) {
    if (ended_ || !feedback_->admits(first)) return connection->cancel();
    sender_->adopt(std::move(connection));
    if (capture_) {
        capture_->requestKeyframe();
        return;
    }
    if (starting_) return;
    bool cleared;
    {
        std::lock_guard guard(endedLock_);
        cleared = screenGate_.mayChangeTheMac();
    }
    if (cleared) startCapture();
}

void HostSession::receive(Bytes sealed, std::uint64_t) {
    onQueue([sealed = std::move(sealed)](HostSession& self) { self.handle(sealed); });
}

void HostSession::handle(const Bytes& sealed) {
    if (ended_) return;
    if (feedback_->receive(sealed)) lastHeardMicros_ = now();
}

void HostSession::send(const EncodedFrame& frame) {
    if (ended_) return;
    sender_->send(frame);
}

void HostSession::overrideParity(std::optional<int> percent) {
    sender_->overrideParity(percent);
}

} // namespace quorvane::host
