#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Net.hpp"
#include "QuorvaneKit/Net/DirectLink.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvane {

// The error every transport reports: the whole message, and whether the peer refused the connection.
class ChannelTransportError : public std::exception {
public:
    explicit ChannelTransportError(std::string text, bool refused = false)
        : text_(std::move(text)), refused_(refused) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const { return text_; }
    const std::string& description() const { return text_; }
    bool refused() const { return refused_; }
    bool operator==(const ChannelTransportError& other) const {
        return text_ == other.text_ && refused_ == other.refused_;
    }

private:
    std::string text_;
    bool refused_;
};

// The states a transport reports. `waiting`: the link cannot be made now; `failed`: a made link broke;
// `cancelled`: the owner cancelled it, and nothing is reported after it.
struct TransportFailed {
    ChannelTransportError error;
    bool operator==(const TransportFailed&) const = default;
};
struct TransportWaiting {
    ChannelTransportError error;
    bool operator==(const TransportWaiting&) const = default;
};
struct TransportReady {
    bool operator==(const TransportReady&) const = default;
};
struct TransportCancelled {
    bool operator==(const TransportCancelled&) const = default;
};
using ChannelTransportState =
    std::variant<TransportFailed, TransportWaiting, TransportReady, TransportCancelled>;
using DatagramTransportState =
    std::variant<TransportWaiting, TransportFailed, TransportReady, TransportCancelled>;

// "ready", "cancelled", "waiting: <text>" (", refused"), "failed: <text>", for logs and tests.
std::string describe(const ChannelTransportState& state);
std::string describe(const DatagramTransportState& state);

// One network interface of this machine; `system` is the system's own handle when the interface came from
// the system. An interface known by its name alone is a different value from the same one with a handle.
struct LinkInterface {
    std::string name;
    DirectLink::Kind kind = DirectLink::Kind::other;
    std::optional<platform::net::SystemInterface> system;

    LinkInterface() = default;
    LinkInterface(std::string name, DirectLink::Kind kind) : name(std::move(name)), kind(kind) {}
    // An interface of this machine, with its kind as the system tells it.
    explicit LinkInterface(const platform::net::SystemInterface& interface);
    // The system's handle, when this interface has one.
    const std::optional<platform::net::SystemInterface>& nwInterface() const { return system; }
    bool operator==(const LinkInterface&) const = default;
};

// Where to connect: a host name or written address and a port, or a service found by service discovery.
struct HostEndpoint {
    struct HostPort {
        std::string host;
        std::uint16_t port = 0;
        bool operator==(const HostPort&) const = default;
    };
    struct Service {
        std::string name;
        std::string type;
        std::string domain;
        std::optional<LinkInterface> interface;
        bool operator==(const Service&) const = default;
    };
    std::variant<HostPort, Service> value;

    static HostEndpoint hostPort(std::string host, std::uint16_t port) {
        return {HostPort{std::move(host), port}};
    }
    static HostEndpoint service(std::string name, std::string type, std::string domain,
                                std::optional<LinkInterface> interface = std::nullopt) {
        return {Service{std::move(name), std::move(type), std::move(domain), std::move(interface)}};
    }
    bool operator==(const HostEndpoint&) const = default;
};

// How to connect.
struct ConnectionWishes {
    bool ipv4Only = false;
    std::optional<LinkInterface> interface;
    std::optional<double> timeLimit; // seconds; none: the connector's default
    bool operator==(const ConnectionWishes&) const = default;
};

// One reliable, ordered byte stream to one peer. Every callback runs on the queue given to start().
class ChannelTransport {
public:
    using StateHandler = std::function<void(const ChannelTransportState&)>;
    // Bytes read (or none), whether the peer closed its side, and an error (or none).
    using ReceiveHandler =
        std::function<void(std::optional<Bytes>, bool complete, std::optional<ChannelTransportError>)>;

    virtual ~ChannelTransport() = default;
    virtual void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState) = 0;
    // `done` tells that the transport is finished with the bytes, not that they arrived.
    virtual void send(Bytes bytes, std::function<void()> done = {}) = 0;
    virtual void receive(std::size_t maximum, ReceiveHandler handler) = 0;
    virtual void cancel() = 0;
    virtual std::optional<std::string> remoteIP() const = 0;
    virtual std::optional<std::string> remoteAddress() const = 0;
    virtual std::optional<LinkInterface> interface() const = 0;

    // What the peer has sent so far, whether a receive took it yet or not (bytes the system holds unread
    // count too): its first bytes (up to `openingSize`) and how many in all. A server busy with a flood
    // judges by it whether a connection whose bytes it has not read yet, or that it has not even started,
    // has spoken. A transport that does not count says nothing.
    static constexpr std::size_t openingSize = 8;
    struct Arrived {
        Bytes opening;
        std::uint64_t count = 0;
    };
    virtual Arrived arrived() const { return {}; }
};

// One flow of datagrams to one peer. Every callback runs on the queue given to start().
class DatagramTransport {
public:
    using StateHandler = std::function<void(const DatagramTransportState&)>;
    // One datagram and its arrival time (monotonic microseconds, read when it was received).
    using DatagramHandler = std::function<void(Bytes, std::uint64_t arrival)>;

    virtual ~DatagramTransport() = default;
    virtual void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState,
                       DatagramHandler onDatagram) = 0;
    virtual void send(Bytes datagram) = 0;
    // The datagrams of one frame at once; socket transports hand them to the system in one call.
    virtual void sendBatch(std::vector<Bytes> datagrams) {
        for (auto& datagram : datagrams)
            send(std::move(datagram));
    }
    virtual void cancel() = 0;
    virtual std::optional<LinkInterface> interface() const = 0;
};

// Connectors never fail: a connection they cannot make is a transport that reports why once started.
class ChannelConnector {
public:
    virtual ~ChannelConnector() = default;
    virtual std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                        const ConnectionWishes& wishes) const = 0;
};

class DatagramConnector {
public:
    virtual ~DatagramConnector() = default;
    virtual std::shared_ptr<DatagramTransport> transport(const HostEndpoint& endpoint,
                                                         const ConnectionWishes& wishes) const = 0;
};

// Stands in for a datagram transport that could not be made: it only reports its error.
class UnmadeDatagramTransport final : public DatagramTransport {
public:
    explicit UnmadeDatagramTransport(ChannelTransportError error) : error_(std::move(error)) {}
    void start(std::shared_ptr<platform::DispatchQueue> queue, StateHandler onState,
               DatagramHandler onDatagram) override;
    void send(Bytes) override {}
    void cancel() override;
    std::optional<LinkInterface> interface() const override { return std::nullopt; }

private:
    const ChannelTransportError error_;
    std::mutex lock_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    StateHandler onState_;
    bool started_ = false;
    bool cancelled_ = false;
};

} // namespace quorvane

template <> struct std::hash<quorvane::LinkInterface> {
    std::size_t operator()(const quorvane::LinkInterface& i) const noexcept;
};
template <> struct std::hash<quorvane::HostEndpoint> {
    std::size_t operator()(const quorvane::HostEndpoint& e) const noexcept;
};
template <> struct std::hash<quorvane::ConnectionWishes> {
    std::size_t operator()(const quorvane::ConnectionWishes& w) const noexcept;
};
