/*
 * Receives datagrams from any sender on one bound UDP socket and sends replies through the same
 * socket. Binding happens in the constructor, so the port is known before start, which puts the
 * socket on an event loop. Reads run on the loop's thread and hand each batch, with senders and an
 * arrival time, to the owner's queue. One lock guards the handlers and the descriptor; cancel
 * clears them and leaves the close to the loop, so a read under way keeps a valid descriptor.
 */
#include "QuorvaneKit/Net/SocketDatagramListener.hpp"

#include "QuorvaneKit/Base/Wire.hpp"

#include <cerrno>

namespace quorvane {

namespace net = platform::net;

std::pair<int, std::uint16_t> SocketDatagramListener::bind(std::uint16_t port, bool loopbackOnly) {
    return bind(port, loopbackOnly ? std::vector<std::string>{"127.0.0.1"}
                                   : std::vector<std::string>{"::", "0.0.0.0"});
}

std::pair<int, std::uint16_t> SocketDatagramListener::bind(std::uint16_t port,
                                                           const std::vector<std::string>& hosts) {
    for (const auto& host : hosts) {
        const auto opened = Sock::openPassive(host, port, true);
        if (opened.outcome == Sock::Passive::Outcome::unavailable) continue;
        // The port is read back from the socket, since a wished port of 0 lets the system choose
        // one.
        if (opened.outcome == Sock::Passive::Outcome::ready)
            return {opened.fd, Sock::localPort(opened.fd).value_or(port)};
        // Any outcome but ready or unavailable ends the search, so a real failure on one host is
        // reported and not hidden by the next.
        throw ChannelTransportError(opened.failureText("cannot listen for datagrams on", host, port));
    }
    // Reached when every host was unavailable, or when the list of hosts is empty.
    throw ChannelTransportError("cannot listen for datagrams on port " + std::to_string(port));
}

SocketDatagramListener::SocketDatagramListener(std::uint16_t port, bool loopbackOnly) {
    std::tie(fd_, port_) = bind(port, loopbackOnly);
}

SocketDatagramListener::SocketDatagramListener(std::uint16_t port, const std::vector<std::string>& hosts) {
    std::tie(fd_, port_) = bind(port, hosts);
}

SocketDatagramListener::~SocketDatagramListener() {
    // After cancel fd_ is -1, so the socket is not closed a second time.
    if (fd_ >= 0) Sock::closeCounted(fd_);
}

void SocketDatagramListener::setLoop(std::shared_ptr<platform::EventLoop> loop) {
    std::lock_guard lock(lock_);
    // Ignored once started, because the watch belongs to the loop it was added to and must be
    // removed from that one.
    if (!started_) loop_ = std::move(loop);
}

void SocketDatagramListener::start(std::shared_ptr<platform::DispatchQueue> queue, DatagramHandler onDatagram,
                                   FailureHandler onFailed) {
    std::lock_guard lock(lock_);
    if (started_ || cancelled_) return;
    started_ = true;
    queue_ = std::move(queue);
    onDatagram_ = std::move(onDatagram);
    onFailed_ = std::move(onFailed);
    if (!loop_) loop_ = platform::EventLoop::shared();
    // A weak reference, so the loop's watch does not keep a released listener alive.
    std::weak_ptr<SocketDatagramListener> weak = weak_from_this();
    int error = 0;
    watch_ = loop_->add(
        fd_, platform::EventLoop::read | platform::EventLoop::edge,
        [weak](platform::IoEvents) {
            if (auto self = weak.lock()) self->readAll();
        },
        error);
    // A failed watch is reported on the queue and not thrown, so the owner learns of it in the
    // same way as of a later read failure.
    if (watch_ == 0 && queue_ && onFailed_)
        queue_->async([callback = onFailed_, failure = ChannelTransportError(net::errorText(error))] {
            callback(failure);
        });
}

void SocketDatagramListener::readAll() {
    int fd;
    {
        std::lock_guard lock(lock_);
        if (cancelled_ || fd_ < 0) return;
        // Usable without the lock from here on, as the close is posted to the thread that runs
        // this read.
        fd = fd_;
    }
    constexpr std::size_t batchSize = 64;
    std::vector<DatagramReader::Datagram> batch;
    for (int round = 0; round < 64; ++round) {
        batch.clear();
        int error = 0;
        const int n = DatagramReader::read(fd, true, batchSize, batch, error);
        const std::uint64_t arrival = monotonicMicros();
        if (n < 0) {
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            if (DatagramReader::isFatal(error)) {
                std::lock_guard lock(lock_);
                if (!cancelled_ && queue_ && onFailed_)
                    queue_->async([callback = onFailed_, failure = ChannelTransportError(
                                                             net::errorText(error))] { callback(failure); });
                // With the handlers cleared the failure is reported once, and nothing is delivered
                // after it.
                onDatagram_ = nullptr;
                onFailed_ = nullptr;
                return;
            }
            continue; // such as unreachable-port reports from a former peer: used up by the read
        }
        std::vector<std::pair<Bytes, Peer>> arrived;
        arrived.reserve(batch.size());
        for (auto& d : batch) {
            // Empty datagrams, and those whose sender has no readable address, are skipped; they
            // still count in n, so the drained test below holds.
            if (d.bytes.empty()) continue;
            const auto text = net::addressText(d.from);
            if (!text) continue;
            // The peer carries the plain address text and port, and also the system address as
            // received, which replies are sent to.
            arrived.emplace_back(std::move(d.bytes),
                                 Peer{SocketTransport::plainIP(*text), net::addressPort(d.from), d.from});
        }
        {
            std::lock_guard lock(lock_);
            if (cancelled_) return;
            if (queue_ && onDatagram_ && !arrived.empty())
                queue_->async([callback = onDatagram_, arrived = std::move(arrived), arrival]() mutable {
                    for (auto& [datagram, peer] : arrived)
                        callback(std::move(datagram), peer, arrival);
                });
        }
        // Fewer than 64 means nothing more waits, and the next datagram raises an edge.
        if (static_cast<std::size_t>(n) < batchSize) return;
    }
    std::weak_ptr<SocketDatagramListener> weak = weak_from_this();
    // After 64 rounds the socket may still hold data for which no edge will come, so the reading
    // goes on in a new turn of the loop.
    loop_->post([weak] {
        if (auto self = weak.lock()) self->readAll();
    });
}

void SocketDatagramListener::send(Bytes datagram, const Peer& peer) {
    std::lock_guard lock(lock_);
    // Cancel sets fd_ to -1 under this same lock, so a descriptor seen here stays open until the
    // send is done.
    if (cancelled_ || fd_ < 0) return;
    int error = 0;
    net::sendTo(fd_, datagram.data(), datagram.size(), peer.address, error);
}

void SocketDatagramListener::send(std::vector<Bytes> datagrams, const Peer& peer) {
    if (datagrams.empty()) return;
    std::lock_guard lock(lock_);
    if (cancelled_ || fd_ < 0) return;
    int error = 0;
    // The socket is not connected, so the one address is passed along for the whole batch.
    net::sendBatch(fd_, datagrams.data(), datagrams.size(), &peer.address, error);
}

void SocketDatagramListener::cancel() {
    std::lock_guard lock(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    onDatagram_ = nullptr;
    onFailed_ = nullptr;
    if (watch_ != 0) loop_->remove(watch_);
    watch_ = 0;
    if (fd_ >= 0) {
        // Without a loop the socket was never watched and no read can be under way, so it is
        // closed at once.
        if (loop_)
            loop_->post([fd = fd_] { Sock::closeCounted(fd); }); // after any read under way on the loop
        else
            Sock::closeCounted(fd_);
        fd_ = -1;
    }
}

} // namespace quorvane
