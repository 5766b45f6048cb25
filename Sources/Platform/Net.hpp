#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch.hpp"

#include <filesystem>

struct sockaddr_un;

// The machine's sockets and network interfaces. Only this unit includes the system's socket headers; every
// call reports a failure as the error number it set (never as an exception).
namespace quorvane::platform::net {

// `address` made the address of the local (Unix) socket at `path`; false when the path is too long for one.
bool localAddress(const std::filesystem::path& path, ::sockaddr_un& address);

// Address families as this system numbers them (checked against the system's headers in Net.cpp).
inline constexpr int familyInet = 2;
inline constexpr int familyInet6 = 10;

// One socket address with its port, exactly as the socket calls take it; bytes beyond `length` are zero.
struct SocketAddress {
    int family = 0;
    std::array<std::uint8_t, 128> storage{};
    std::uint32_t length = 0;
};

// The written IP address (no port, no zone) of an IPv4 or IPv6 socket address.
std::optional<std::string> addressText(const SocketAddress& address);
// The port of an IPv4 or IPv6 socket address, host byte order; 0 for other families.
std::uint16_t addressPort(const SocketAddress& address);
// The scope (interface index) of an IPv6 socket address; 0 otherwise.
std::uint32_t addressScope(const SocketAddress& address);
void setAddressScope(SocketAddress& address, std::uint32_t scope);
bool isLinkLocalV6(const SocketAddress& address);
// familyInet or familyInet6 for a written address (a zone after "%" is ignored); none for a name.
std::optional<int> writtenFamily(const std::string& text);
// The 4 or 16 address bytes of a written IPv4 or IPv6 address (no zone); none otherwise.
std::optional<std::vector<std::uint8_t>> parseAddress(const std::string& text);

struct ResolveResult {
    std::vector<SocketAddress> addresses;
    int code = 0;        // the resolver's error code, 0 for success
    std::string message; // the resolver's own text for `code`
};
// The resolver with stream/TCP hints; `numericHost` takes written addresses only (and binds passively).
ResolveResult resolve(const std::string& host, std::uint16_t port, bool numericHost, bool ipv4Only);

// The system's text for an error number.
std::string errorText(int error);

// Socket calls. Each returns -1 (or a negative count) on failure and stores the error number in `error`.
int openSocket(int family, bool datagram, int& error);
void closeSocket(int fd);
void shutdownBoth(int fd);
int setNonBlocking(int fd);                  // 0 or the error number
int configureConnection(int fd, int family); // TCP options; the error when it cannot be made non-blocking
int prepareListener(int fd, int family);     // non-blocking, address reuse, IPv6 only on IPv6
int prepareDatagram(int fd, int family);     // non-blocking, IPv6 sockets also carry IPv4
int bindTo(int fd, const SocketAddress& address);
int listenOn(int fd, int backlog);
int connectTo(int fd, const SocketAddress& address);
int acceptOne(int fd, int& error);
long receiveSome(int fd, std::uint8_t* buffer, std::size_t size, int& error);
// How many bytes wait to be read on a connected stream socket, none taken: the first `size` of them are
// copied to `buffer` (fewer when fewer wait); `copied` says how many.
long bytesWaiting(int fd, std::uint8_t* buffer, std::size_t size, std::size_t& copied, int& error);
long receiveFrom(int fd, std::uint8_t* buffer, std::size_t size, SocketAddress& from, int& error);
long sendSome(int fd, const std::uint8_t* data, std::size_t size, int& error);
long sendTo(int fd, const std::uint8_t* data, std::size_t size, const SocketAddress& to, int& error);
// The socket's pending error (SO_ERROR), or the error of reading it.
int pendingError(int fd);
std::optional<SocketAddress> peerAddress(int fd);
std::optional<SocketAddress> localAddress(int fd);

// Sends datagrams in as few calls as the system allows (to `to` when given, else to the connected peer);
// returns how many went out, or -1 with `error` when none did.
int sendBatch(int fd, const std::vector<std::uint8_t>* datagrams, std::size_t count, const SocketAddress* to,
              int& error);
// One datagram's place for receiveBatch.
struct ReceiveSlot {
    std::uint8_t* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t length = 0;
    bool truncated = false;
    SocketAddress from; // when asked for
};
// Reads up to `count` (at most 64) waiting datagrams without blocking; how many, or -1 with `error`.
int receiveBatch(int fd, ReceiveSlot* slots, std::size_t count, bool withSender, int& error);

// Names the calling thread (the system keeps the first 15 characters).
void nameThisThread(const std::string& name);
// Asks for the calling thread to be scheduled ahead of ordinary work; ignored where not allowed.
void favourThisThread();

// A network interface as the system knows it: its name and index. This is the handle a LinkInterface keeps.
struct SystemInterface {
    std::string name;
    std::uint32_t index = 0;
    bool operator==(const SystemInterface&) const = default;
};

// What the system tells about an interface's type, read from /sys/class/net.
struct InterfaceFacts {
    int hardwareType = -1;  // ARPHRD number in "type"; -1 when unknown
    std::string deviceType; // DEVTYPE of "uevent" ("wlan", "wwan", "bridge", ...), empty when none
    bool wireless = false;  // a "wireless" or "phy80211" entry exists
    bool physical = false;  // backed by a device ("device" entry)
    bool loopback = false;  // the loopback flag
};
enum class InterfaceType { wifi, cellular, wiredEthernet, loopback, other };
InterfaceType classify(const InterfaceFacts& facts);
InterfaceFacts interfaceFacts(const std::string& name, const std::string& sysRoot = "/sys/class/net");
InterfaceType interfaceType(const std::string& name);

struct InterfaceAddress {
    std::string name;
    int family = 0;
    std::string text; // numeric, without a zone
    bool up = false;
    SocketAddress address;
};
// The system's list of interface addresses (IPv4 and IPv6 only); none when it cannot be read.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses();
// The addresses others on this machine's networks can reach it at: interfaces that are up, without loopback
// and link-local ones; a device's own network cards (Wi-Fi, Ethernet) before bridges and tunnels, IPv4 before
// IPv6 within each.
std::vector<std::string> localNetworkAddresses();
// Interfaces that are up, in the system's order.
std::vector<SystemInterface> upInterfaces();
std::optional<SystemInterface> interfaceNamed(const std::string& name);
// The interface that owns the socket's local address.
std::optional<SystemInterface> interfaceOfSocket(int fd);
// Holds a socket about to connect to `target` to one interface: an IPv6 link-local target gets the
// interface's scope, and the socket is tied to the interface (by device where allowed, else by binding one of
// the interface's own addresses of the target's family). 0 or the error number.
int holdToInterface(int fd, SocketAddress& target, const SystemInterface& interface);

// Watches the kernel's routing messages (links and addresses coming and going) on the process's socket loop
// and calls `onChange` on the given queue, at most once per burst of messages. Ends with cancel() or when
// released.
class PathMonitor {
public:
    static std::shared_ptr<PathMonitor> make();
    ~PathMonitor();
    // False when the kernel's messages cannot be watched (then nothing is ever reported).
    bool start(std::shared_ptr<DispatchQueue> queue, std::function<void()> onChange);
    void cancel();

private:
    PathMonitor() = default;
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace quorvane::platform::net

template <> struct std::hash<quorvane::platform::net::SystemInterface> {
    std::size_t operator()(const quorvane::platform::net::SystemInterface& i) const noexcept {
        return std::hash<std::string>()(i.name) * 31u + i.index;
    }
};
