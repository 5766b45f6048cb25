#pragma once

#include "QuorvaneKit/Net/SocketDatagram.hpp"
#include "QuorvaneKit/Net/SocketDatagramListener.hpp"
#include "QuorvaneKit/Net/SocketTransport.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The connectors both apps use: factories of the socket family's transports that add holding a connection to
// one interface (by the interface's address, or the scope of an IPv6 link-local address) and reaching a
// service that host discovery found.
namespace quorvane {

// Turns a discovered service into the hosts and ports it can be reached at. Host discovery provides it and
// the connectors are given it; it may block (it runs on a transport's own thread) and throws
// Sock::ResolveError when the service cannot be found.
using ServiceResolver = std::function<std::vector<HostEndpoint::HostPort>(const HostEndpoint::Service&)>;

// The written address of an endpoint: a name as it is, an address without its zone, and an IPv4-mapped IPv6
// address as plain IPv4; none for a service.
std::optional<std::string> endpointIP(const std::optional<HostEndpoint>& endpoint);

// The client's ChannelConnector: SocketTransports (TCP with no-delay and a short keep-alive), IPv4 only, one
// interface and a time limit when asked.
class NetworkConnector final : public ChannelConnector {
public:
    // Without a resolver a discovered service cannot be reached (hosts and ports still can).
    explicit NetworkConnector(ServiceResolver resolver = {}) : resolver_(std::move(resolver)) {}

    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes& wishes) const override;
    // Whole seconds, at least 1 and at most a day, for a positive finite wish; none otherwise.
    static std::optional<int> timeLimit(std::optional<double> wished);
    // The limit used when none is wished.
    static constexpr double defaultTimeLimit = 10;

private:
    ServiceResolver resolver_;
};

// The client's DatagramConnector for its media flow: SocketDatagramTransports.
class NetworkDatagramConnector final : public DatagramConnector {
public:
    explicit NetworkDatagramConnector(ServiceResolver resolver = {}) : resolver_(std::move(resolver)) {}

    std::shared_ptr<DatagramTransport> transport(const HostEndpoint& endpoint,
                                                 const ConnectionWishes& wishes) const override;

private:
    ServiceResolver resolver_;
};

// The host's media listener: one UDP socket whose datagrams are sorted by sender into one DatagramTransport
// per peer. A new peer is announced with its first datagram, which the transport delivers once started.
class NetworkDatagramListener final : public std::enable_shared_from_this<NetworkDatagramListener> {
public:
    using OnPeer =
        std::function<void(std::shared_ptr<DatagramTransport>, const SocketDatagramListener::Peer&)>;

    // Throws ChannelTransportError.
    NetworkDatagramListener(std::uint16_t port, bool loopbackOnly);
    // On the given local addresses only.
    NetworkDatagramListener(std::uint16_t port, const std::vector<std::string>& hosts);
    std::uint16_t port() const { return socket_->port(); }
    // `onPeer` and `onFailed` run on `queue`.
    void start(std::shared_ptr<platform::DispatchQueue> queue, OnPeer onPeer,
               std::function<void(const ChannelTransportError&)> onFailed);
    void cancel();

    // Datagrams a peer's transport keeps until its owner starts it.
    static constexpr std::size_t heldLimit = 256;

private:
    class Peer;
    void arrived(Bytes datagram, const SocketDatagramListener::Peer& from, std::uint64_t arrival);
    void forget(const SocketDatagramListener::Peer& peer, const Peer* transport);

    std::shared_ptr<SocketDatagramListener> socket_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    OnPeer onPeer_;
    // Touched on `queue_` only.
    std::unordered_map<SocketDatagramListener::Peer, std::weak_ptr<Peer>> peers_;
};

} // namespace quorvane
