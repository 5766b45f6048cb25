#include "QuorvaneKit/Net/SocketDatagramListener.hpp"

#include "QuorvaneKit/Base/Wire.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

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
        if (opened.outcome == Sock::Passive::Outcome::ready)
            return {opened.fd, Sock::localPort(opened.fd).value_or(port)};
        throw ChannelTransportError(opened.failureText("cannot listen for datagrams on", host, port));
    }
    throw ChannelTransportError("cannot listen for datagrams on port " + std::to_string(port));
}

SocketDatagramListener::SocketDatagramListener(std::uint16_t port, bool loopbackOnly)
    : sender_(platform::SerialQueue::make("Quorvane datagram listener sender")) {
    std::tie(fd_, port_) = bind(port, loopbackOnly);
}

SocketDatagramListener::SocketDatagramListener(std::uint16_t port, const std::vector<std::string>& hosts)
    : sender_(platform::SerialQueue::make("Quorvane datagram listener sender")) {
    std::tie(fd_, port_) = bind(port, hosts);
}

SocketDatagramListener::~SocketDatagramListener() {
    Sock::closeLeft(fd_, closeScheduled_);
}

void SocketDatagramListener::start(std::shared_ptr<platform::DispatchQueue> queue, DatagramHandler onDatagram,
                                   FailureHandler onFailed) {
    std::lock_guard lock(lock_);
    if (started_ || cancelled_) return;
    started_ = true;
    queue_ = std::move(queue);
    onDatagram_ = std::move(onDatagram);
    onFailed_ = std::move(onFailed);
    readerRunning_ = true;
    SocketCensus::shared().addThreads(1);
    std::thread([self = shared_from_this(), fd = fd_] { self->readLoop(fd); }).detach();
}

void SocketDatagramListener::readLoop(int fd) {
    net::nameThisThread("Quorvane datagram listener");
    net::favourThisThread();
    auto isCancelled = [this] {
        std::lock_guard lock(lock_);
        return cancelled_;
    };
    std::vector<std::uint8_t> buffer(65536);
    int failures = 0;
    while (!isCancelled()) {
        Sock::Address from;
        int error = 0;
        const long n = net::receiveFrom(fd, buffer.data(), buffer.size(), from, error);
        const std::uint64_t arrival = monotonicMicros();
        if (n > 0) {
            failures = 0;
            const auto text = net::addressText(from);
            if (!text) continue;
            Peer peer{SocketTransport::plainIP(*text), net::addressPort(from), from};
            std::lock_guard lock(lock_);
            if (!cancelled_ && queue_ && onDatagram_)
                queue_->async([callback = onDatagram_, datagram = Bytes(buffer.begin(), buffer.begin() + n),
                               peer = std::move(peer),
                               arrival]() mutable { callback(std::move(datagram), peer, arrival); });
        } else if (n == 0) {
            continue;
        } else if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
            int pollError = 0;
            net::pollOne(fd, false, 250, pollError);
            failures = 0;
        } else if (error == EBADF || error == EFAULT || error == EINVAL || error == ENOTSOCK ||
                   error == ENOTCONN) {
            std::lock_guard lock(lock_);
            if (!cancelled_ && queue_ && onFailed_)
                queue_->async([callback = onFailed_, failure = ChannelTransportError(net::errorText(error))] {
                    callback(failure);
                });
            onDatagram_ = nullptr;
            onFailed_ = nullptr;
            break;
        } else if (++failures >= 16) {
            // Such as unreachable-port reports from a former peer: keep reading, but not in a tight loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    {
        std::lock_guard lock(lock_);
        readerRunning_ = false;
        if (cancelled_) scheduleClose();
    }
    SocketCensus::shared().addThreads(-1);
}

void SocketDatagramListener::send(Bytes datagram, const Peer& peer) {
    std::vector<Bytes> list;
    list.push_back(std::move(datagram));
    send(std::move(list), peer);
}

void SocketDatagramListener::send(std::vector<Bytes> datagrams, const Peer& peer) {
    if (datagrams.empty()) return;
    sender_->async([self = shared_from_this(), datagrams = std::move(datagrams), address = peer.address] {
        std::lock_guard lock(self->lock_);
        if (self->cancelled_ || self->fd_ < 0) return;
        for (const auto& datagram : datagrams) {
            int error = 0;
            net::sendTo(self->fd_, datagram.data(), datagram.size(), address, error);
        }
    });
}

void SocketDatagramListener::cancel() {
    std::lock_guard lock(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    onDatagram_ = nullptr;
    onFailed_ = nullptr;
    if (!readerRunning_) scheduleClose();
}

void SocketDatagramListener::scheduleClose() {
    Sock::closeOnQueue(fd_, closeScheduled_, *sender_, weak_from_this().lock());
}

} // namespace quorvane
