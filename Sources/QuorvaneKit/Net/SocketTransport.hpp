#pragma once

#include "Platform/EventLoop.hpp"
#include "QuorvaneKit/Net/Transport.hpp"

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

// The process-wide count of what the socket family holds: threads that look names up, open socket
// descriptors, and registrations on the socket loop, so that a test can see that everything a transport or
// listener made has ended.
class SocketCensus {
public:
    static SocketCensus& shared();
    int threads() const;
    int descriptors() const;
    // Live registrations on the process's socket loop.
    int registrations() const;
    void addThreads(int delta);
    void addDescriptors(int delta);

private:
    mutable std::mutex lock_;
    int threads_ = 0;
    int descriptors_ = 0;
};

// A ChannelTransport over one TCP socket: dialed, accepted by a SocketListener, or made unable to connect.
// It waits for its socket on an event loop (the process's socket loop unless given another); a name lookup
// runs on a thread of its own, and callbacks go to the owner's queue. It may be held to one interface, which
// it then reports as its interface; otherwise it reports the interface its connection runs on.
// Hold it in a std::shared_ptr.
class SocketTransport final : public ChannelTransport, public std::enable_shared_from_this<SocketTransport> {
public:
    // Finds the addresses of a host (host, port, IPv4 only); may throw. Runs on a thread of its own.
    using LookUp = std::function<std::vector<Sock::Address>(const std::string&, std::uint16_t, bool)>;
    // Runs on each new socket before it connects (for example to hold it to one interface): 0 or an error.
    using Prepare = std::function<int(int fd, Sock::Address& target)>;

    SocketTransport(std::string host, std::uint16_t port, double connectTimeout, bool ipv4Only);
    // Takes over a connected stream socket (made non-blocking here).
    explicit SocketTransport(int accepted);
    explicit SocketTransport(ChannelTransportError cannotConnect);
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    // Set before start: a different name lookup (`always`: also for written addresses), a socket preparation,
    // the interface the connection is held to, another event loop (one with a hand-moved clock in tests).
    void setLookUp(LookUp lookUp, bool always = false);
    void setPrepare(Prepare prepare);
    void setHeldTo(std::optional<LinkInterface> interface);
    void setLoop(std::shared_ptr<platform::EventLoop> loop);

    void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState) override;
    // From here on the bytes not yet taken start a run of records, each a 4-byte big-endian length and that
    // many bytes: reads stop at records' ends, and a receive is handed whole records only, each read straight
    // into the block it is handed in, so that its taker can use every record where it lies. A length above
    // `largest` ends the cutting (the taker judges what it is then handed).
    void keepRecordsWhole(std::uint32_t largest);
    void send(Bytes bytes, std::function<void()> done = {}) override;
    void receive(std::size_t maximum, ReceiveHandler handler) override;
    void cancel() override;
    std::optional<std::string> remoteIP() const override;
    std::optional<std::string> remoteAddress() const override;
    // The interface the connection is held to, else the one that carries its local address once connected.
    std::optional<LinkInterface> interface() const override;
    Arrived arrived() const override;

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
    // The transport error for a system error number; refused exactly for a refused connection.
    static ChannelTransportError error(int errorNumber);

private:
    enum class Phase { notStarted, looking, connecting, connected, notConnected };
    struct Receive {
        std::size_t maximum;
        ReceiveHandler handler;
    };
    struct Outgoing {
        Bytes bytes;
        std::size_t offset = 0;
        std::function<void()> done;
    };
    struct Found {
        std::optional<ChannelTransportError> error;
        std::vector<Sock::Address> addresses;
    };

    // The following run under lock_.
    void lookUp();
    void lookedUp(Found found);
    void tryNext();
    void attemptEnded(int error);
    void becameConnected();
    void watch();
    void onEvents(platform::IoEvents events);
    void readSome();
    void writeSome();
    void forgetSocket();
    void serve();
    void broke(const ChannelTransportError& error);
    void connectFailed(const ChannelTransportError& error);
    void emit(const ChannelTransportState& state);
    void deliver(std::function<void()> task);
    std::size_t buffered() const { return buffer_.size() - head_; }
    // How many bytes the next read may take; 0: none until a receive takes some.
    std::size_t readRoom();
    // Moves wholeEnd_ past every record that lies whole in the buffer.
    void scanRecords();
    Bytes take(std::size_t count);

    const std::optional<std::string> host_;
    const std::uint16_t port_ = 0;
    const double connectTimeout_ = 10;
    const bool ipv4Only_ = false;
    const std::optional<ChannelTransportError> cannotConnect_;

    mutable std::mutex lock_;
    std::shared_ptr<platform::EventLoop> loop_;
    int fd_ = -1;
    platform::EventLoop::Id watch_ = 0;
    std::uint64_t watchSerial_ = 0;
    std::shared_ptr<platform::DispatchQueue> queue_;
    StateHandler onState_;
    Phase phase_ = Phase::notStarted;
    bool started_ = false;
    bool cancelled_ = false;
    bool failureReported_ = false;
    bool writeBroken_ = false;
    // Set when reading ended: no error for the end of the stream, else the error.
    std::optional<std::optional<ChannelTransportError>> readEnd_;
    bool completeGiven_ = false;
    Bytes buffer_;
    std::size_t head_ = 0;
    // Every byte read from the socket counts, the first few are kept too: arrived().
    Arrived arrived_;
    // keepRecordsWhole: the largest record, and where in buffer_ the first record not yet whole starts.
    std::optional<std::uint32_t> largestRecord_;
    std::size_t wholeEnd_ = 0;
    std::deque<Outgoing> outgoing_; // queued before the connection was made, or not yet fully written
    std::deque<Receive> receives_;
    std::optional<std::string> peer_;
    LookUp lookUp_;
    bool alwaysLookUp_ = false;
    Prepare prepare_;
    std::optional<LinkInterface> heldTo_;
    // Dialing: the addresses found, the one being tried, and what the tried ones came to.
    std::vector<Sock::Address> addresses_;
    std::size_t next_ = 0;
    std::uint64_t attempt_ = 0;
    platform::TimerHandle deadline_;
    std::string lastText_;
    std::optional<std::string> refusal_;
};

// The ChannelConnector of the socket family without interfaces or discovered services: for those it returns
// a transport that reports why (NetworkConnector does both).
class SocketConnector final : public ChannelConnector {
public:
    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes& wishes) const override;
};

} // namespace quorvane
