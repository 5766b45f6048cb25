#pragma once

#include "QuorvaneKit/Net/Transport.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Socket helpers shared by the socket transports and listeners.
struct Sock {
    using Address = platform::net::SocketAddress;

    class ResolveError : public std::exception {
    public:
        explicit ResolveError(std::string text) : text_(std::move(text)) {}
        const char* what() const noexcept override { return text_.c_str(); }
        const std::string& text() const { return text_; }

    private:
        std::string text_;
    };

    // Throws ResolveError "cannot find <host>: <resolver's message>"; the list may be empty.
    static std::vector<Address> resolve(const std::string& host, std::uint16_t port, bool numericHost,
                                        bool ipv4Only);
    static std::optional<std::string> text(const Address& address);
    static std::optional<std::uint16_t> localPort(int fd);
    static std::optional<int> writtenFamily(const std::string& text);
    // Non-blocking plus the TCP options of a control connection; false when it cannot be made non-blocking.
    static bool configureConnection(int fd, int family);

    // What opening a passive socket for one host came to.
    struct Passive {
        enum class Outcome { ready, unavailable, cannotOpen, cannotBind };
        Outcome outcome = Outcome::unavailable;
        int fd = -1; // when ready: counted in the SocketCensus, the caller's to close
        int family = 0;
        int error = 0; // when it cannot open or bind
        // "<doing> <host>: <error>"; with " port <port>" after the host when it cannot bind.
        std::string failureText(std::string_view doing, const std::string& host, std::uint16_t port) const;
    };
    // Opens a socket on a written address and port, bound, and listening with `backlog` when not a datagram
    // socket. Unavailable where this machine lacks the host's family or address.
    static Passive openPassive(const std::string& host, std::uint16_t port, bool datagram, int backlog = 0);

    // Closes a descriptor and counts it out of the SocketCensus.
    static void closeCounted(int fd);
    // Closes `fd` once, under its owner's lock: the first call takes it (leaving -1 behind) and closes it in
    // a later task on `queue`, even when called from that queue, so that work queued there before still sees
    // it open; `keep` lives until then. Later calls do nothing.
    static void closeOnQueue(int& fd, bool& closeScheduled, platform::DispatchQueue& queue,
                             std::shared_ptr<const void> keep);
    // For a destructor: closes `fd` unless closeOnQueue already took it.
    static void closeLeft(int fd, bool closeScheduled);
};

// The process-wide count of live socket threads and open socket descriptors of the socket family, so that a
// test can see that everything a transport or listener made has ended.
class SocketCensus {
public:
    static SocketCensus& shared();
    int threads() const;
    int descriptors() const;
    void addThreads(int delta);
    void addDescriptors(int delta);

private:
    mutable std::mutex lock_;
    int threads_ = 0;
    int descriptors_ = 0;
};

// A ChannelTransport over one TCP socket: dialed, accepted by a SocketListener, or made unable to connect.
// A thread of its own connects and reads; a serial queue of its own writes; callbacks go to the owner's
// queue. Hold it in a std::shared_ptr: its thread and queued work keep it alive until they end.
class SocketTransport final : public ChannelTransport, public std::enable_shared_from_this<SocketTransport> {
public:
    // Finds the addresses of a host (host, port, IPv4 only); may throw. Runs on a thread of its own.
    using LookUp = std::function<std::vector<Sock::Address>(const std::string&, std::uint16_t, bool)>;
    // Runs on each new socket before it connects (for example to hold it to one interface): 0 or an error.
    using Prepare = std::function<int(int fd, Sock::Address& target)>;

    SocketTransport(std::string host, std::uint16_t port, double connectTimeout, bool ipv4Only);
    explicit SocketTransport(int accepted);
    explicit SocketTransport(ChannelTransportError cannotConnect);
    ~SocketTransport() override;

    // Set before start: a different name lookup (`always`: also for written addresses), a socket preparation.
    void setLookUp(LookUp lookUp, bool always = false);
    void setPrepare(Prepare prepare);

    void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState) override;
    void send(Bytes bytes, std::function<void()> done = {}) override;
    void receive(std::size_t maximum, ReceiveHandler handler) override;
    void cancel() override;
    std::optional<std::string> remoteIP() const override;
    std::optional<std::string> remoteAddress() const override;
    std::optional<LinkInterface> interface() const override { return std::nullopt; }

    // The interface of the connected socket as the system tells it; none before the connection is made.
    std::optional<platform::net::SystemInterface> systemInterface() const;
    double connectTimeout() const { return connectTimeout_; }

    // Cuts a zone and writes an IPv4-mapped IPv6 address as plain IPv4.
    static std::string plainIP(std::string_view text);
    // What a receive gets after the end of the stream was already given.
    static const ChannelTransportError& afterEndError();
    // The time limit a dialing transport uses for a wished one: 10 s unless positive and finite; at most a
    // day.
    static double effectiveTimeout(double seconds);

private:
    enum class Phase { notStarted, connecting, connected, notConnected };
    struct Receive {
        std::size_t maximum;
        ReceiveHandler handler;
    };
    struct Found {
        bool cancelled = false;
        std::optional<ChannelTransportError> error;
        std::vector<Sock::Address> addresses;
    };

    void run();
    bool connect();
    Found addressesWithinTheLimit();
    int waitForConnect(int fd);
    void readLoop();
    void write(const Bytes& bytes, const std::function<void()>& done);
    // The following run under lock_.
    void serve();
    void broke(const ChannelTransportError& error);
    void connectFailed(const ChannelTransportError& error);
    void flushEarly();
    void scheduleClose();
    void emit(const ChannelTransportState& state);
    void deliver(std::function<void()> task);
    std::size_t buffered() const { return buffer_.size() - head_; }
    Bytes take(std::size_t count);

    const std::optional<std::string> host_;
    const std::uint16_t port_ = 0;
    const double connectTimeout_ = 10;
    const bool ipv4Only_ = false;
    const std::optional<ChannelTransportError> cannotConnect_;
    std::shared_ptr<platform::SerialQueue> writer_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    int fd_ = -1;
    std::shared_ptr<platform::DispatchQueue> queue_;
    StateHandler onState_;
    Phase phase_ = Phase::notStarted;
    bool started_ = false;
    bool cancelled_ = false;
    bool failureReported_ = false;
    bool readerRunning_ = false;
    bool closeScheduled_ = false;
    bool writeBroken_ = false;
    // Set when reading ended: no error for the end of the stream, else the error.
    std::optional<std::optional<ChannelTransportError>> readEnd_;
    bool completeGiven_ = false;
    Bytes buffer_;
    std::size_t head_ = 0;
    std::deque<std::pair<Bytes, std::function<void()>>> early_;
    std::deque<Receive> receives_;
    std::optional<std::string> peer_;
    LookUp lookUp_;
    bool alwaysLookUp_ = false;
    Prepare prepare_;
};

// The ChannelConnector of the socket family. It cannot look up discovered services nor hold a connection to
// one interface; for those it returns a transport that reports why.
class SocketConnector final : public ChannelConnector {
public:
    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes& wishes) const override;
};

} // namespace quorvane
