#pragma once

#include "QuorvaneKit/Net/SocketDatagram.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane {

// One unbound-peer UDP socket on one port, read in batches on an event loop: every datagram reaches the owner
// with the peer it came from and its arrival time, and datagrams go back to any peer in one system call per
// batch. Hold it in a std::shared_ptr.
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
    // Set before start: another event loop (the process's socket loop by default).
    void setLoop(std::shared_ptr<platform::EventLoop> loop);
    void start(std::shared_ptr<platform::DispatchQueue> queue, DatagramHandler onDatagram,
               FailureHandler onFailed);
    void send(Bytes datagram, const Peer& peer);
    void send(std::vector<Bytes> datagrams, const Peer& peer);
    void cancel();

    static std::pair<int, std::uint16_t> bind(std::uint16_t port, bool loopbackOnly);
    // The first of the hosts that this machine has.
    static std::pair<int, std::uint16_t> bind(std::uint16_t port, const std::vector<std::string>& hosts);

private:
    // On the loop's thread, which alone reads and closes the socket.
    void readAll();

    std::uint16_t port_ = 0;
    std::mutex lock_;
    int fd_ = -1;
    std::shared_ptr<platform::EventLoop> loop_;
    platform::EventLoop::Id watch_ = 0;
    bool started_ = false;
    bool cancelled_ = false;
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
