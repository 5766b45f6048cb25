#pragma once

#include "QuorvaneKit/Net/SocketTransport.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

// Listens for TCP connections on one port, IPv4 and IPv6 at once, and hands each one to its owner as a
// connected SocketTransport that is not yet started. Hold it in a std::shared_ptr.
class SocketListener final : public std::enable_shared_from_this<SocketListener> {
public:
    using OnConnection = std::function<void(std::shared_ptr<SocketTransport>)>;
    struct Listening {
        int handle;
        int family;
        platform::EventLoop::Id watch = 0;
        bool resting = false; // accepting paused for a moment after the system ran short
    };

    // Binds and listens at once; throws ChannelTransportError. Port 0 lets the system choose.
    SocketListener(std::uint16_t port, bool loopbackOnly, int backlog = 64);
    // Listens on the given local addresses only (an address that is not on this machine throws).
    SocketListener(std::uint16_t port, const std::vector<std::string>& hosts, int backlog = 64);
    ~SocketListener();
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

    std::uint16_t port() const { return port_; }
    bool loopbackOnly() const { return loopbackOnly_; }
    // Set before start: another event loop (the process's socket loop by default).
    void setLoop(std::shared_ptr<platform::EventLoop> loop);
    // Starts accepting; every accepted transport reaches `onConnection` on `queue`.
    void start(std::shared_ptr<platform::DispatchQueue> queue, OnConnection onConnection);
    // Stops listening; an owner that cancels on its own queue gets no transport afterwards.
    void cancel();

    static std::pair<std::uint16_t, std::vector<Listening>> bindAll(std::uint16_t port, bool loopbackOnly,
                                                                    int backlog);
    static std::pair<std::uint16_t, std::vector<Listening>>
    bindHosts(std::uint16_t port, const std::vector<std::string>& hosts, int backlog);

private:
    // Under lock_.
    void acceptAll(std::size_t index);
    void closeAll();

    std::uint16_t port_ = 0;
    const bool loopbackOnly_;
    std::mutex lock_;
    std::vector<Listening> sockets_;
    bool started_ = false;
    bool cancelled_ = false;
    std::shared_ptr<platform::EventLoop> loop_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    OnConnection onConnection_;
};

} // namespace quorvane
