/*
 * Builds channel and datagram transports for an endpoint and a set of wishes, and sorts the
 * datagrams of one listening socket into a transport per sender. Both connectors first refuse an
 * interface that has only a name, then pick the interface to hold to and pass the transport a
 * prepare hook and, for a service, a lookup hook. The listener maps senders to weak references, so
 * a transport lives only as long as something else holds it. That map is used on the listener's
 * queue alone, which is why a cancelled transport hops there to be forgotten.
 */
#include "QuorvaneKit/Net/NetworkTransports.hpp"

#include <cerrno>
#include <cmath>
#include <deque>

namespace quorvane {

namespace net = platform::net;

namespace {

// Finds the addresses of a discovered service through the connector's resolver.
std::vector<Sock::Address> lookUpService(const ServiceResolver& resolver,
                                         const HostEndpoint::Service& service, bool ipv4Only) {
    // An empty resolver throws ResolveError here, the same type a failed lookup gives, so the
    // datagram transport reports a wait and tries again instead of breaking.
    if (!resolver)
        throw Sock::ResolveError("cannot find " + service.name + ": services cannot be looked up yet");
    // The resolver runs outside the try below, so its own ResolveError ends the lookup, while a
    // target that fails to resolve costs only that target.
    std::vector<Sock::Address> out;
    for (const auto& target : resolver(service)) {
        const bool written = Sock::writtenFamily(target.host).has_value();
        try {
            // A written address is resolved without the IPv4 limit; the family check below then
            // drops an IPv6 result when only IPv4 is wanted.
            auto found = Sock::resolve(target.host, target.port, written, written ? false : ipv4Only);
            for (auto& a : found)
                if (!ipv4Only || a.family == net::familyInet) out.push_back(a);
        } catch (const Sock::ResolveError&) {
            // Another target of the same service may still do.
        }
    }
    // May be empty, for instance when each target failed; the datagram transport turns an empty
    // list into a "no address" wait.
    return out;
}

// The interface a connection should be held to: the wished one, else the one the service was found on.
std::optional<LinkInterface> interfaceToHold(const HostEndpoint& endpoint, const ConnectionWishes& wishes) {
    // A wished interface wins over the service's own, even when both are set.
    if (wishes.interface) return wishes.interface;
    if (const auto* service = std::get_if<HostEndpoint::Service>(&endpoint.value)) return service->interface;
    return std::nullopt;
}

// The first interface asked for that is known by its name alone, if any.
std::optional<std::string> nameOnlyInterface(const HostEndpoint& endpoint, const ConnectionWishes& wishes) {
    if (wishes.interface && !wishes.interface->system) return wishes.interface->name;
    if (const auto* service = std::get_if<HostEndpoint::Service>(&endpoint.value))
        if (service->interface && !service->interface->system) return service->interface->name;
    return std::nullopt;
}

SocketTransport::Prepare holdingTo(const std::optional<LinkInterface>& interface) {
    // An empty hook means there is nothing to hold to, and the connection runs without that step.
    if (!interface || !interface->system) return {};
    // The system interface is copied into the hook, which runs long after the optional passed in
    // here is gone. Its result is an error number, with 0 for success.
    return [system = *interface->system](int fd, Sock::Address& target) {
        return net::holdToInterface(fd, target, system);
    };
}

} // namespace

std::optional<std::string> endpointIP(const std::optional<HostEndpoint>& endpoint) {
    if (!endpoint) return std::nullopt;
    const auto* hostPort = std::get_if<HostEndpoint::HostPort>(&endpoint->value);
    if (!hostPort) return std::nullopt;
    // Without a '%', find gives npos and substr keeps the whole text; "fe80::1%en0" becomes
    // "fe80::1".
    std::string text = hostPort->host.substr(0, hostPort->host.find('%'));
    return SocketTransport::plainIP(text);
}

// Connectors

std::optional<int> NetworkConnector::timeLimit(std::optional<double> wished) {
    // isfinite rules out NaN and the infinities, and the last test rules out zero and negative
    // wishes.
    if (!wished || !std::isfinite(*wished) || !(*wished > 0)) return std::nullopt;
    // The cap comes before the cast, so a huge wish cannot overflow int: 0.2 gives 1, 2.5 gives 3
    // and 1e9 gives 86400.
    return std::max(1, static_cast<int>(std::ceil(std::min(*wished, 86400.0))));
}

std::shared_ptr<ChannelTransport> NetworkConnector::transport(const HostEndpoint& endpoint,
                                                              const ConnectionWishes& wishes) const {
    // A refusal is a transport built from an error, so callers get an object back in this case too
    // and need no separate failure path.
    if (auto name = nameOnlyInterface(endpoint, wishes))
        return std::make_shared<SocketTransport>(ChannelTransportError(
            *name + " is known by its name alone, and a connection cannot be held to it"));
    const auto held = interfaceToHold(endpoint, wishes);
    const double limit = timeLimit(wishes.timeLimit).value_or(defaultTimeLimit);
    std::shared_ptr<SocketTransport> connection;
    if (const auto* hostPort = std::get_if<HostEndpoint::HostPort>(&endpoint.value)) {
        connection =
            std::make_shared<SocketTransport>(hostPort->host, hostPort->port, limit, wishes.ipv4Only);
    } else {
        const auto& service = std::get<HostEndpoint::Service>(endpoint.value);
        // The service name stands in for the host and the port is 0, because the lookup hook set
        // below supplies the real addresses and ports.
        connection = std::make_shared<SocketTransport>(service.name, 0, limit, wishes.ipv4Only);
        // Resolver and service are captured by value: the lookup runs later, when the connector
        // and the endpoint may no longer exist.
        connection->setLookUp(
            [resolver = resolver_, service](const std::string&, std::uint16_t, bool ipv4Only) {
                return lookUpService(resolver, service, ipv4Only);
            },
            true);
    }
    // The hooks go in before the transport is handed out, so they are in place before anyone can
    // start it.
    if (auto prepare = holdingTo(held)) connection->setPrepare(std::move(prepare));
    connection->setHeldTo(held);
    return connection;
}

std::shared_ptr<DatagramTransport> NetworkDatagramConnector::transport(const HostEndpoint& endpoint,
                                                                       const ConnectionWishes& wishes) const {
    if (auto name = nameOnlyInterface(endpoint, wishes))
        return std::make_shared<UnmadeDatagramTransport>(
            ChannelTransportError(*name + " is known by its name alone, and datagrams cannot be held to it"));
    const auto held = interfaceToHold(endpoint, wishes);
    // The same choices as for a channel, but passed as options at construction, since the datagram
    // transport keeps its options constant.
    SocketDatagramTransport::Options options;
    options.prepare = holdingTo(held);
    options.heldTo = held;
    std::string host;
    std::uint16_t port = 0;
    if (const auto* hostPort = std::get_if<HostEndpoint::HostPort>(&endpoint.value)) {
        host = hostPort->host;
        port = hostPort->port;
    } else {
        const auto& service = std::get<HostEndpoint::Service>(endpoint.value);
        host = service.name;
        // The host and port arguments are ignored; the captured service decides what is looked up,
        // afresh on each retry.
        options.lookUp = [resolver = resolver_, service](const std::string&, std::uint16_t, bool ipv4Only) {
            return lookUpService(resolver, service, ipv4Only);
        };
    }
    return std::make_shared<SocketDatagramTransport>(host, port, wishes.ipv4Only, std::move(options));
}

// NetworkDatagramListener

class NetworkDatagramListener::Peer final
    : public DatagramTransport,
      public std::enable_shared_from_this<NetworkDatagramListener::Peer> {
public:
    // One sender's view of the shared socket. Calls may come from any thread, so the state is kept
    // under lock_, and the owner's handlers run only on the queue given to start.
    Peer(std::weak_ptr<NetworkDatagramListener> listener, std::shared_ptr<SocketDatagramListener> socket,
         SocketDatagramListener::Peer peer)
        : listener_(std::move(listener)), socket_(std::move(socket)), peer_(std::move(peer)) {}

    void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState,
               DatagramHandler onDatagram) override {
        std::lock_guard lock(lock_);
        if (started_) return;
        started_ = true;
        // A transport cancelled before its start still tells its owner so, once; the handlers are
        // not kept.
        if (cancelled_) {
            if (queue && onState) queue->async([onState] { onState(TransportCancelled{}); });
            return;
        }
        queue_ = std::move(queue);
        onState_ = std::move(onState);
        onDatagram_ = std::move(onDatagram);
        if (!queue_) return;
        // Ready is queued ahead of the held datagrams, so the owner hears of it before the first
        // datagram.
        if (onState_) queue_->async([onState = onState_] { onState(TransportReady{}); });
        // Done under the lock, so a datagram arriving meanwhile waits in deliver and cannot
        // overtake the held ones.
        for (auto& [datagram, arrival] : held_)
            post(std::move(datagram), arrival);
        held_.clear();
    }

    void send(Bytes datagram) override {
        std::lock_guard lock(lock_);
        if (cancelled_) return;
        socket_->send(std::move(datagram), peer_);
    }

    void sendBatch(std::vector<Bytes> datagrams) override {
        std::lock_guard lock(lock_);
        if (cancelled_) return;
        socket_->send(std::move(datagrams), peer_);
    }

    void cancel() override {
        std::lock_guard lock(lock_);
        if (cancelled_) return;
        cancelled_ = true;
        held_.clear();
        // The queued task has its own copy of the handler, so the last state still gets through
        // after the members are cleared below.
        if (queue_ && onState_) queue_->async([onState = onState_] { onState(TransportCancelled{}); });
        onState_ = nullptr;
        onDatagram_ = nullptr;
        // The map belongs to the listener's queue, so the removal is posted there. The task keeps
        // the listener alive, but carries this transport only as an address to compare, never to
        // follow.
        if (auto listener = listener_.lock())
            if (listener->queue_)
                listener->queue_->async(
                    [listener, peer = peer_, self = this] { listener->forget(peer, self); });
    }

    // All peers share one socket, so no single interface is reported for a peer.
    std::optional<LinkInterface> interface() const override { return std::nullopt; }

    // On the listener's queue.
    void deliver(Bytes datagram, std::uint64_t arrival) {
        std::lock_guard lock(lock_);
        if (cancelled_) return;
        // Before start, up to heldLimit datagrams are kept in order with their arrival times; with
        // 256 held, the next one is dropped.
        if (started_)
            post(std::move(datagram), arrival);
        else if (held_.size() < heldLimit)
            held_.emplace_back(std::move(datagram), arrival);
    }

private:
    void post(Bytes datagram, std::uint64_t arrival) {
        if (queue_ && onDatagram_)
            queue_->async([callback = onDatagram_, datagram = std::move(datagram), arrival]() mutable {
                callback(std::move(datagram), arrival);
            });
    }

    // Weak, so that a peer's owner does not keep the listener alive; the socket below is shared
    // and stays usable for replies as long as the peer exists.
    const std::weak_ptr<NetworkDatagramListener> listener_;
    const std::shared_ptr<SocketDatagramListener> socket_;
    const SocketDatagramListener::Peer peer_;
    std::mutex lock_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    StateHandler onState_;
    DatagramHandler onDatagram_;
    std::deque<std::pair<Bytes, std::uint64_t>> held_;
    bool started_ = false;
    bool cancelled_ = false;
};

NetworkDatagramListener::NetworkDatagramListener(std::uint16_t port, bool loopbackOnly)
    : socket_(std::make_shared<SocketDatagramListener>(port, loopbackOnly)) {}

NetworkDatagramListener::NetworkDatagramListener(std::uint16_t port, const std::vector<std::string>& hosts)
    : socket_(std::make_shared<SocketDatagramListener>(port, hosts)) {}

void NetworkDatagramListener::start(std::shared_ptr<platform::DispatchQueue> queue, OnPeer onPeer,
                                    std::function<void(const ChannelTransportError&)> onFailed) {
    // A set queue marks the listener as started, so a second start changes nothing.
    if (queue_) return;
    queue_ = queue;
    onPeer_ = std::move(onPeer);
    // The socket keeps this callback and the listener keeps the socket; a strong reference here
    // would be a cycle that frees neither.
    std::weak_ptr<NetworkDatagramListener> weak = weak_from_this();
    socket_->start(
        queue,
        [weak](Bytes datagram, const SocketDatagramListener::Peer& from, std::uint64_t arrival) {
            if (auto self = weak.lock()) self->arrived(std::move(datagram), from, arrival);
        },
        std::move(onFailed));
}

void NetworkDatagramListener::cancel() {
    // Peer transports get no state change from this; their sends reach the cancelled socket and
    // are dropped there.
    socket_->cancel();
}

void NetworkDatagramListener::arrived(Bytes datagram, const SocketDatagramListener::Peer& from,
                                      std::uint64_t arrival) {
    // For an unknown sender, operator[] adds an empty weak reference, whose lock gives null and
    // leads on to the creation below.
    if (auto known = peers_[from].lock()) {
        known->deliver(std::move(datagram), arrival);
        return;
    }
    // A sender not seen before, or one whose transport its owner let go: a new transport for it.
    auto peer = std::make_shared<Peer>(weak_from_this(), socket_, from);
    peers_[from] = peer;
    // The datagram is held before the peer is announced, so an owner that starts the transport
    // inside onPeer_ receives it at once. If nobody keeps the transport, it ends here and the
    // sender's next datagram makes another.
    peer->deliver(std::move(datagram), arrival);
    if (onPeer_) onPeer_(peer, from);
}

void NetworkDatagramListener::forget(const SocketDatagramListener::Peer& peer, const Peer* transport) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    auto current = it->second.lock();
    // The sender may already have a newer transport when an old one's removal runs. The entry goes
    // only if it has expired or still names the transport that asked.
    if (!current || current.get() == transport) peers_.erase(it);
}

} // namespace quorvane
