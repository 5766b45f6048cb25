#pragma once

#include "QuorvaneKit/Net/SocketTransport.hpp"

#include <memory>
#include <string>

namespace quorvane {

// A DatagramTransport over one connected UDP socket, read in batches on an event loop. It never gives up
// connecting: until cancelled it tries again every second (on the loop's clock) and reports each new reason
// for waiting. It may be held to one interface, which it then reports; otherwise it reports the interface its
// socket used when it became ready. Releasing it cancels it.
class SocketDatagramTransport final : public DatagramTransport {
public:
    // The hooks the layer above may give before start.
    struct Options {
        SocketTransport::LookUp lookUp; // used for every host when set
        SocketTransport::Prepare prepare;
        std::optional<LinkInterface> heldTo;
        std::shared_ptr<platform::EventLoop> loop; // none: the process's socket loop
    };

    SocketDatagramTransport(std::string host, std::uint16_t port, bool ipv4Only);
    SocketDatagramTransport(std::string host, std::uint16_t port, bool ipv4Only, Options options);
    ~SocketDatagramTransport() override;
    SocketDatagramTransport(const SocketDatagramTransport&) = delete;
    SocketDatagramTransport& operator=(const SocketDatagramTransport&) = delete;

    void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState,
               DatagramHandler onDatagram) override;
    void send(Bytes datagram) override;
    void sendBatch(std::vector<Bytes> datagrams) override;
    void cancel() override;
    // Known once the transport is ready.
    std::optional<LinkInterface> interface() const override;

    // The interface the socket used when it became ready, as the system tells it.
    std::optional<platform::net::SystemInterface> readyOn() const;

    // How many datagrams may wait for the socket to become ready; later ones are dropped.
    static constexpr std::size_t earlyLimit = 256;
    // The wait before trying again to make a socket that could not be made.
    static constexpr double retrySeconds = 1;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The DatagramConnector of the socket family without interfaces or discovered services.
class SocketDatagramConnector final : public DatagramConnector {
public:
    std::shared_ptr<DatagramTransport> transport(const HostEndpoint& endpoint,
                                                 const ConnectionWishes& wishes) const override;
};

// Reads every datagram waiting on a socket in batches; for the socket family's readers on a loop's thread.
class DatagramReader {
public:
    struct Datagram {
        Bytes bytes;
        platform::net::SocketAddress from; // when read with senders
    };
    // Up to `most` datagrams; fewer when no more wait. -1 with `error` when reading failed.
    static int read(int fd, bool withSenders, std::size_t most, std::vector<Datagram>& out, int& error);
    // Errors after which a datagram socket cannot be read any more.
    static bool isFatal(int error);
};

} // namespace quorvane
