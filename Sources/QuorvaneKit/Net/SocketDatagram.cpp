#include "QuorvaneKit/Net/SocketDatagram.hpp"

#include "QuorvaneKit/Base/Wire.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvane {

namespace net = platform::net;

struct SocketDatagramTransport::Core : std::enable_shared_from_this<Core> {
    Core(std::string host, std::uint16_t port, bool ipv4Only, Options options)
        : host(std::move(host)), port(port), ipv4Only(ipv4Only), options(std::move(options)),
          sender(platform::SerialQueue::make("Quorvane datagram sender")) {}

    ~Core() { Sock::closeLeft(fd, closeScheduled); }

    const std::string host;
    const std::uint16_t port;
    const bool ipv4Only;
    const Options options;
    std::shared_ptr<platform::SerialQueue> sender;

    std::mutex lock;
    std::condition_variable changed;
    int fd = -1;
    std::shared_ptr<platform::DispatchQueue> queue;
    StateHandler onState;
    DatagramHandler onDatagram;
    bool started = false;
    bool cancelled = false;
    bool ready = false;
    bool readerRunning = false;
    bool closeScheduled = false;
    std::deque<Bytes> early;
    std::optional<std::string> lastWaiting;
    std::optional<net::SystemInterface> readyOn;

    // Under `lock`.
    void emit(const DatagramTransportState& state) {
        if (queue && onState) queue->async([callback = onState, state] { callback(state); });
    }

    void start(std::shared_ptr<platform::DispatchQueue> owner, StateHandler stateHandler,
               DatagramHandler datagramHandler) {
        std::lock_guard guard(lock);
        if (started) return;
        started = true;
        queue = std::move(owner);
        if (cancelled) {
            if (queue && stateHandler) queue->async([stateHandler] { stateHandler(TransportCancelled{}); });
            return;
        }
        onState = std::move(stateHandler);
        onDatagram = std::move(datagramHandler);
        readerRunning = true;
        SocketCensus::shared().addThreads(1);
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    }

    void run() {
        net::nameThisThread(options.threadName);
        net::favourThisThread();
        const int socket = connectWhenItCan();
        if (socket >= 0) receive(socket);
        {
            std::lock_guard guard(lock);
            readerRunning = false;
            if (cancelled) scheduleClose();
        }
        SocketCensus::shared().addThreads(-1);
    }

    bool isCancelled() {
        std::lock_guard guard(lock);
        return cancelled;
    }

    int connectWhenItCan() {
        for (;;) {
            if (isCancelled()) return -1;
            ChannelTransportError error("");
            const int socket = connectOnce(error);
            std::unique_lock guard(lock);
            if (socket >= 0) {
                if (cancelled) {
                    guard.unlock();
                    Sock::closeCounted(socket);
                    return -1;
                }
                fd = socket;
                ready = true;
                readyOn = net::interfaceOfSocket(socket);
                emit(TransportReady{});
                for (auto& datagram : early)
                    submitWrite(std::move(datagram));
                early.clear();
                return socket;
            }
            if (!cancelled) {
                if (lastWaiting != error.text()) {
                    lastWaiting = error.text();
                    emit(TransportWaiting{error});
                }
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (!cancelled && std::chrono::steady_clock::now() < deadline)
                    changed.wait_until(guard, deadline);
            }
            if (cancelled) return -1;
        }
    }

    std::vector<Sock::Address> addresses() {
        if (options.lookUp) return options.lookUp(host, port, ipv4Only);
        const auto family = Sock::writtenFamily(host);
        if (!family) return Sock::resolve(host, port, false, ipv4Only);
        // A zone means nothing to IPv4; an IPv6 zone picks the interface and is kept.
        if (*family == net::familyInet)
            return Sock::resolve(host.substr(0, host.find('%')), port, true, false);
        return Sock::resolve(host, port, true, false);
    }

    int connectOnce(ChannelTransportError& failure) {
        std::vector<Sock::Address> found;
        try {
            found = addresses();
        } catch (const Sock::ResolveError& e) {
            failure = ChannelTransportError(e.text());
            return -1;
        } catch (const std::exception& e) {
            failure = ChannelTransportError(e.what());
            return -1;
        }
        if (found.empty()) {
            failure = ChannelTransportError("cannot find " + host + ": no address");
            return -1;
        }
        std::string lastText;
        for (auto target : found) {
            int error = 0;
            const int socket = net::openSocket(target.family, true, error);
            if (socket < 0) {
                lastText = net::errorText(error);
                continue;
            }
            SocketCensus::shared().addDescriptors(1);
            error = net::prepareDatagram(socket, target.family);
            if (!error && options.prepare) error = options.prepare(socket, target);
            if (!error) error = net::connectTo(socket, target);
            if (!error) return socket;
            lastText = net::errorText(error);
            Sock::closeCounted(socket);
        }
        failure = ChannelTransportError(lastText);
        return -1;
    }

    void receive(int socket) {
        std::vector<std::uint8_t> buffer(65536);
        int failures = 0;
        for (;;) {
            int error = 0;
            const long n = net::receiveSome(socket, buffer.data(), buffer.size(), error);
            const std::uint64_t arrival = monotonicMicros();
            if (n > 0) {
                std::lock_guard guard(lock);
                if (cancelled) return;
                if (queue && onDatagram)
                    queue->async([callback = onDatagram, datagram = Bytes(buffer.begin(), buffer.begin() + n),
                                  arrival]() mutable { callback(std::move(datagram), arrival); });
                failures = 0;
                continue;
            }
            if (n == 0) {
                if (isCancelled()) return;
                continue;
            }
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
                if (isCancelled()) return;
                int pollError = 0;
                net::pollOne(socket, false, 250, pollError);
                if (isCancelled()) return;
                failures = 0;
                continue;
            }
            if (error == EBADF || error == EFAULT || error == EINVAL || error == ENOTSOCK ||
                error == ENOTCONN) {
                std::lock_guard guard(lock);
                if (!cancelled) emit(TransportFailed{ChannelTransportError(net::errorText(error))});
                return;
            }
            // Such as a refusal from a port that nobody listens on yet: keep reading, but not in a tight
            // loop.
            if (++failures >= 16) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (isCancelled()) return;
        }
    }

    // Under `lock`.
    void submitWrite(Bytes datagram) {
        sender->async([self = shared_from_this(), datagram = std::move(datagram)] {
            std::lock_guard guard(self->lock);
            if (self->cancelled || self->fd < 0) return;
            int error = 0;
            net::sendSome(self->fd, datagram.data(), datagram.size(), error);
        });
    }

    void send(Bytes datagram) {
        std::lock_guard guard(lock);
        if (!started || cancelled) return;
        if (ready)
            submitWrite(std::move(datagram));
        else if (early.size() < earlyLimit)
            early.push_back(std::move(datagram));
    }

    void cancel() {
        std::lock_guard guard(lock);
        if (cancelled) return;
        cancelled = true;
        early.clear();
        emit(TransportCancelled{});
        onState = nullptr;
        onDatagram = nullptr;
        if (fd >= 0) net::shutdownBoth(fd);
        if (!readerRunning) scheduleClose();
        changed.notify_all();
    }

    // Under `lock`.
    void scheduleClose() { Sock::closeOnQueue(fd, closeScheduled, *sender, weak_from_this().lock()); }
};

SocketDatagramTransport::SocketDatagramTransport(std::string host, std::uint16_t port, bool ipv4Only)
    : SocketDatagramTransport(std::move(host), port, ipv4Only, Options{}) {}

SocketDatagramTransport::SocketDatagramTransport(std::string host, std::uint16_t port, bool ipv4Only,
                                                 Options options)
    : core_(std::make_shared<Core>(std::move(host), port, ipv4Only, std::move(options))) {}

SocketDatagramTransport::~SocketDatagramTransport() {
    core_->cancel();
}

void SocketDatagramTransport::start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState,
                                    DatagramHandler onDatagram) {
    core_->start(std::move(queue), std::move(onState), std::move(onDatagram));
}

void SocketDatagramTransport::send(Bytes datagram) {
    core_->send(std::move(datagram));
}

void SocketDatagramTransport::cancel() {
    core_->cancel();
}

std::optional<platform::net::SystemInterface> SocketDatagramTransport::readyOn() const {
    std::lock_guard guard(core_->lock);
    return core_->readyOn;
}

std::shared_ptr<DatagramTransport> SocketDatagramConnector::transport(const HostEndpoint& endpoint,
                                                                      const ConnectionWishes& wishes) const {
    const auto* hostPort = std::get_if<HostEndpoint::HostPort>(&endpoint.value);
    if (!hostPort)
        return std::make_shared<UnmadeDatagramTransport>(ChannelTransportError(
            "a service found on the network cannot be looked up over this system's own sockets"));
    if (wishes.interface)
        return std::make_shared<UnmadeDatagramTransport>(
            ChannelTransportError("this system's own sockets cannot hold datagrams to one interface"));
    return std::make_shared<SocketDatagramTransport>(hostPort->host, hostPort->port, wishes.ipv4Only);
}

} // namespace quorvane
