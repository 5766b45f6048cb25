/*
 * Opens listening TCP sockets that share one port number and passes accepted connections to the
 * owner's queue as SocketTransports. The constructors bind through bindAll() or bindHosts(), and
 * start() registers each socket with the event loop. Loop events and retry timers then run
 * acceptAll(), which empties the system's queue of waiting connections. The sockets, flags and
 * handler are shared under lock_, and cancel() closes everything for good: a later start() does
 * nothing.
 */
#include "QuorvaneKit/Net/SocketListener.hpp"

#include <cerrno>

namespace quorvane {

namespace net = platform::net;

std::pair<std::uint16_t, std::vector<SocketListener::Listening>>
SocketListener::bindAll(std::uint16_t askedPort, bool loopbackOnly, int backlog) {
    return bindHosts(askedPort, {loopbackOnly ? "127.0.0.1" : "0.0.0.0", loopbackOnly ? "::1" : "::"},
                     backlog);
}

// A host whose address or family this machine lacks is skipped, so a machine without IPv6 still
// listens on IPv4. Another failure closes what was opened so far and throws, as does a list that
// yields no socket.
std::pair<std::uint16_t, std::vector<SocketListener::Listening>>
SocketListener::bindHosts(std::uint16_t askedPort, const std::vector<std::string>& hosts, int backlog) {
    auto closeAll = [](std::vector<Listening>& list) {
        for (const auto& s : list)
            Sock::closeCounted(s.handle);
        list.clear();
    };
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint16_t port = askedPort;
        std::vector<Listening> list;
        bool clash = false;
        for (const auto& host : hosts) {
            const auto opened = Sock::openPassive(host, port, false, backlog);
            if (opened.outcome == Sock::Passive::Outcome::unavailable) continue;
            if (opened.outcome == Sock::Passive::Outcome::ready) {
                // With port 0 the first socket settles the number for the rest: if the system
                // picks 50123 for IPv4, IPv6 is asked for 50123 too.
                if (port == 0) port = Sock::localPort(opened.fd).value_or(0);
                list.push_back({opened.fd, opened.family, 0, false});
                continue;
            }
            if (opened.outcome == Sock::Passive::Outcome::cannotBind && opened.error == EADDRINUSE &&
                askedPort == 0 && !list.empty()) {
                // The port the system picked for the first family is taken in the other: pick again.
                clash = true;
                break;
            }
            closeAll(list);
            throw ChannelTransportError(opened.failureText("cannot listen on", host, port));
        }
        if (clash) {
            closeAll(list);
            continue;
        }
        // The port is still 0 here if the chosen number could not be read back; that counts as a
        // failure.
        if (!list.empty() && port != 0) return {port, std::move(list)};
        closeAll(list);
        break;
    }
    throw ChannelTransportError("cannot listen on port " + std::to_string(askedPort));
}

SocketListener::SocketListener(std::uint16_t port, bool loopbackOnly, int backlog)
    : loopbackOnly_(loopbackOnly) {
    auto [bound, sockets] = bindAll(port, loopbackOnly, backlog);
    port_ = bound;
    sockets_ = std::move(sockets);
}

SocketListener::SocketListener(std::uint16_t port, const std::vector<std::string>& hosts, int backlog)
    : loopbackOnly_(false) {
    auto [bound, sockets] = bindHosts(port, hosts, backlog);
    port_ = bound;
    sockets_ = std::move(sockets);
}

SocketListener::~SocketListener() {
    closeAll();
}

void SocketListener::setLoop(std::shared_ptr<platform::EventLoop> loop) {
    std::lock_guard lock(lock_);
    if (!started_) loop_ = std::move(loop);
}

void SocketListener::start(std::shared_ptr<platform::DispatchQueue> queue, OnConnection onConnection) {
    std::lock_guard lock(lock_);
    if (started_ || cancelled_) return;
    started_ = true;
    queue_ = std::move(queue);
    onConnection_ = std::move(onConnection);
    if (!loop_) loop_ = platform::EventLoop::shared();
    std::weak_ptr<SocketListener> weak = weak_from_this();
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        int error = 0;
        // The callback holds only a weak pointer, so the registration does not keep the listener
        // alive.
        sockets_[i].watch = loop_->add(
            sockets_[i].handle, platform::EventLoop::read | platform::EventLoop::edge,
            [weak, i](platform::IoEvents) {
                if (auto self = weak.lock()) {
                    std::lock_guard inner(self->lock_);
                    self->acceptAll(i);
                }
            },
            error);
        // Connections that came before the registration raise no edge.
        acceptAll(i);
    }
}

void SocketListener::acceptAll(std::size_t index) {
    // An edge that comes during a pause is dropped here; the timer's own call accepts what has
    // queued up meanwhile.
    if (cancelled_ || index >= sockets_.size() || sockets_[index].resting) return;
    const Listening& socket = sockets_[index];
    for (;;) {
        int error = 0;
        const int fd = net::acceptOne(socket.handle, error);
        if (fd < 0) {
            // Only this one call or connection failed; others may be waiting behind it, and no new
            // edge would announce them.
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Out of descriptors or memory: the waiting connections stay queued, and accepting starts
                // again a little later rather than at once.
                sockets_[index].resting = true;
                std::weak_ptr<SocketListener> weak = weak_from_this();
                loop_->after(platform::millis(100), [weak, index] {
                    if (auto self = weak.lock()) {
                        std::lock_guard lock(self->lock_);
                        if (index < self->sockets_.size()) self->sockets_[index].resting = false;
                        self->acceptAll(index);
                    }
                });
            }
            return;
        }
        // Counted before anything can fail, because closeCounted() takes one off again.
        SocketCensus::shared().addDescriptors(1);
        if (net::configureConnection(fd, socket.family) != 0) {
            Sock::closeCounted(fd);
            continue;
        }
        auto transport = std::make_shared<SocketTransport>(fd);
        if (loop_ != platform::EventLoop::shared()) transport->setLoop(loop_);
        // The handler is copied under the lock and called without it, so it may call cancel() on
        // this listener. If the listener was cancelled while the task waited, the transport is
        // cancelled instead, which closes its socket.
        queue_->async([self = shared_from_this(), transport] {
            OnConnection onConnection;
            {
                std::lock_guard lock(self->lock_);
                if (!self->cancelled_) onConnection = self->onConnection_;
            }
            if (onConnection)
                onConnection(transport);
            else
                transport->cancel();
        });
    }
}

void SocketListener::closeAll() {
    for (auto& s : sockets_) {
        // The registration goes before the descriptor is closed, since the system may give the
        // same number to a new socket at once.
        if (s.watch != 0 && loop_) loop_->remove(s.watch);
        Sock::closeCounted(s.handle);
    }
    // An empty list also makes late callbacks and timers stop at their index check.
    sockets_.clear();
}

void SocketListener::cancel() {
    std::lock_guard lock(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    closeAll();
    onConnection_ = nullptr;
}

} // namespace quorvane
