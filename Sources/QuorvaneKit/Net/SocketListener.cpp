#include "QuorvaneKit/Net/SocketListener.hpp"

#include <cerrno>
#include <thread>

namespace quorvane {

namespace net = platform::net;

std::pair<std::uint16_t, std::vector<SocketListener::Listening>>
SocketListener::bindAll(std::uint16_t askedPort, bool loopbackOnly, int backlog) {
    return bindHosts(askedPort, {loopbackOnly ? "127.0.0.1" : "0.0.0.0", loopbackOnly ? "::1" : "::"},
                     backlog);
}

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
                if (port == 0) port = Sock::localPort(opened.fd).value_or(0);
                list.push_back({opened.fd, opened.family});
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
    for (const auto& s : sockets_)
        Sock::closeCounted(s.handle);
    if (wake_ >= 0) Sock::closeCounted(wake_);
}

void SocketListener::start(std::shared_ptr<platform::DispatchQueue> queue, OnConnection onConnection) {
    std::lock_guard lock(lock_);
    if (started_ || cancelled_) return;
    started_ = true;
    SocketCensus::shared().addThreads(1);
    std::thread([self = shared_from_this(), queue = std::move(queue),
                 onConnection = std::move(onConnection)] {
        self->acceptLoop(queue, onConnection);
    }).detach();
}

void SocketListener::acceptLoop(std::shared_ptr<platform::DispatchQueue> queue, OnConnection onConnection) {
    net::nameThisThread("Quorvane socket listener");
    std::vector<net::PollEntry> entries;
    std::vector<int> families;
    {
        std::lock_guard lock(lock_);
        for (const auto& s : sockets_) {
            entries.push_back({s.handle, false});
            families.push_back(s.family);
        }
    }
    auto isCancelled = [this] {
        std::lock_guard lock(lock_);
        return cancelled_;
    };
    while (!isCancelled()) {
        int error = 0;
        const int n = net::pollReadable(entries, 250, error);
        if (n <= 0 || isCancelled()) continue;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].ready) continue;
            const int fd = net::acceptOne(entries[i].fd, error);
            if (fd < 0) {
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            SocketCensus::shared().addDescriptors(1);
            if (net::configureConnection(fd, families[i]) != 0) {
                Sock::closeCounted(fd);
                continue;
            }
            auto transport = std::make_shared<SocketTransport>(fd);
            queue->async([self = shared_from_this(), transport, onConnection] {
                bool cancelled;
                {
                    std::lock_guard lock(self->lock_);
                    cancelled = self->cancelled_;
                }
                if (cancelled)
                    transport->cancel();
                else if (onConnection)
                    onConnection(transport);
            });
        }
    }
    std::vector<int> toClose;
    {
        std::lock_guard lock(lock_);
        for (const auto& s : sockets_)
            toClose.push_back(s.handle);
        if (wake_ >= 0) toClose.push_back(wake_);
        sockets_.clear();
        wake_ = -1;
    }
    for (int fd : toClose)
        Sock::closeCounted(fd);
    SocketCensus::shared().addThreads(-1);
}

int SocketListener::connectToSelf(std::uint16_t port, const std::vector<Listening>& sockets) {
    bool hasInet = false;
    for (const auto& s : sockets)
        hasInet = hasInet || s.family == net::familyInet;
    std::vector<Sock::Address> found;
    try {
        found = Sock::resolve(hasInet ? "127.0.0.1" : "::1", port, true, false);
    } catch (const Sock::ResolveError&) {
        return -1;
    }
    if (found.empty()) return -1;
    int error = 0;
    const int fd = net::openSocket(found.front().family, false, error);
    if (fd < 0) return -1;
    SocketCensus::shared().addDescriptors(1);
    if (net::setNonBlocking(fd) != 0) {
        Sock::closeCounted(fd);
        return -1;
    }
    net::connectTo(fd, found.front()); // in progress; the listening socket becomes readable
    return fd;
}

void SocketListener::cancel() {
    std::lock_guard lock(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    if (started_) {
        wake_ = connectToSelf(port_, sockets_);
    } else {
        for (const auto& s : sockets_)
            Sock::closeCounted(s.handle);
        sockets_.clear();
    }
}

} // namespace quorvane
