#pragma once

#include "QuorvaneKit/Net/SocketTransport.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane {

// One unbound-peer UDP socket on one port: a reader thread delivers every datagram with the peer it came from
// and its arrival time, and a serial queue sends datagrams back to any peer. Hold it in a std::shared_ptr.
class SocketDatagramListener final : public std::enable_shared_from_this<SocketDatagramListener> {
public:
    // A sender, told apart by its plain IP text and port; replies go to `address` exactly as received.
    struct Peer {
        std::string ip;
        std::uint16_t port = 0;
        Sock::Address address;
        bool operator==(const Peer& other) const { return ip == other.ip && port == other.port; }
    };
    using DatagramHandler = std::function<void(Bytes, const Peer&, std::uint64_t arrival)>;
    using FailureHandler = std::function<void(const ChannelTransportError&)>;

    // Binds at once; throws ChannelTransportError. Port 0 lets the system choose.
    SocketDatagramListener(std::uint16_t port, bool loopbackOnly);
    // Listens on one local address only.
    SocketDatagramListener(std::uint16_t port, const std::vector<std::string>& hosts);
    ~SocketDatagramListener();
    SocketDatagramListener(const SocketDatagramListener&) = delete;
    SocketDatagramListener& operator=(const SocketDatagramListener&) = delete;

    std::uint16_t port() const { return port_; }
    void start(std::shared_ptr<platform::DispatchQueue> queue, DatagramHandler onDatagram,
               FailureHandler onFailed);
    void send(Bytes datagram, const Peer& peer);
    void send(std::vector<Bytes> datagrams, const Peer& peer);
    void cancel();

    static std::pair<int, std::uint16_t> bind(std::uint16_t port, bool loopbackOnly);
    // The first of the hosts that this machine has.
    static std::pair<int, std::uint16_t> bind(std::uint16_t port, const std::vector<std::string>& hosts);

private:
    void readLoop(int fd);
    void scheduleClose(); // under lock_

    std::uint16_t port_ = 0;
    std::shared_ptr<platform::SerialQueue> sender_;
    std::mutex lock_;
    int fd_ = -1;
    bool started_ = false;
    bool cancelled_ = false;
    bool readerRunning_ = false;
    bool closeScheduled_ = false;
    std::shared_ptr<platform::DispatchQueue> queue_;
    DatagramHandler onDatagram_;
    FailureHandler onFailed_;
};

} // namespace quorvane

template <> struct std::hash<quorvane::SocketDatagramListener::Peer> {
    std::size_t operator()(const quorvane::SocketDatagramListener::Peer& p) const noexcept {
        return std::hash<std::string>()(p.ip) * 31u + p.port;
    }
};
