#pragma once

#include "QuorvaneKit/Net/SocketTransport.hpp"

#include <memory>
#include <string>

namespace quorvane {

// A DatagramTransport over one connected UDP socket. It never gives up connecting: until cancelled it tries
// again every second and reports each new reason for waiting. Releasing it ends its thread.
class SocketDatagramTransport final : public DatagramTransport {
public:
    // The names and hooks the layer above may give before start.
    struct Options {
        std::string threadName = "Quorvane datagrams";
        SocketTransport::LookUp lookUp; // used for every host when set
        SocketTransport::Prepare prepare;
    };

    SocketDatagramTransport(std::string host, std::uint16_t port, bool ipv4Only);
    SocketDatagramTransport(std::string host, std::uint16_t port, bool ipv4Only, Options options);
    ~SocketDatagramTransport() override;
    SocketDatagramTransport(const SocketDatagramTransport&) = delete;
    SocketDatagramTransport& operator=(const SocketDatagramTransport&) = delete;

    void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState,
               DatagramHandler onDatagram) override;
    void send(Bytes datagram) override;
    void cancel() override;
    std::optional<LinkInterface> interface() const override { return std::nullopt; }

    // The interface the socket used when it became ready, as the system tells it.
    std::optional<platform::net::SystemInterface> readyOn() const;

    // How many datagrams may wait for the socket to become ready; later ones are dropped.
    static constexpr std::size_t earlyLimit = 256;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The DatagramConnector of the socket family.
class SocketDatagramConnector final : public DatagramConnector {
public:
    std::shared_ptr<DatagramTransport> transport(const HostEndpoint& endpoint,
                                                 const ConnectionWishes& wishes) const override;
};

} // namespace quorvane
