/*
 * Wraps Linux sockets, name lookup, interface queries and routing notifications in plain types and
 * error numbers. Addresses travel as raw bytes with a length and family: one helper copies them
 * in, another views them as a sockaddr for system calls, and the accessors copy them into typed
 * structs. Error arguments are written only on failure, so they mean nothing after a success.
 * Interface code combines per-interface files with the system's address list to classify, rank and
 * choose interfaces. The path monitor listens on the shared event loop and guards its state with a
 * mutex, because starting, cancelling and reading can meet on different threads.
 */
#include "Platform/Net.hpp"

#include "Platform/EventLoop.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace quorvane::platform::net {

// Refuses a path that does not fit with its closing zero, since a cut path would name another
// file; with Linux's 108-byte field the longest accepted is 107 bytes.
bool localAddress(const std::filesystem::path& path, ::sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Lets the header's family constants and the system's be mixed freely in comparisons and calls.
static_assert(familyInet == AF_INET && familyInet6 == AF_INET6);
// The same 128-byte bound that resolve applies to each entry.
static_assert(sizeof(sockaddr_storage) <= 128);

namespace {

// A view, not a copy: it is valid only while the address object lives, and must be passed together
// with its length.
const sockaddr* raw(const SocketAddress& a) {
    return reinterpret_cast<const sockaddr*>(a.storage.data());
}

// Copies the bytes, so the result outlives the system list it came from; anything beyond the
// storage is cut and the recorded length follows.
SocketAddress fromRaw(const void* data, std::size_t length) {
    SocketAddress out;
    length = std::min<std::size_t>(length, out.storage.size());
    std::memcpy(out.storage.data(), data, length);
    out.length = static_cast<std::uint32_t>(length);
    out.family = reinterpret_cast<const sockaddr*>(out.storage.data())->sa_family;
    return out;
}

// Gives 0 or the errno value, so a caller can either pass a failure on or ignore it.
int setInt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// "fe80::1%eth0" becomes "fe80::1"; without a '%' find gives npos and the whole text is kept.
std::string cutZone(const std::string& text) {
    return text.substr(0, text.find('%'));
}

// A missing or unreadable file gives an empty line, which the number parsing in interfaceFacts
// then treats as a failure.
std::string readLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

// The text carries neither port nor zone, because only the bare address goes to inet_ntop. The
// 64-byte buffer exceeds the longest IPv6 form.
std::optional<std::string> addressText(const SocketAddress& address) {
    char buffer[64] = {};
    if (address.family == AF_INET) {
        // Copying into a typed struct avoids reading the byte storage through a pointer of another
        // type.
        sockaddr_in in{};
        std::memcpy(&in, address.storage.data(), sizeof in);
        if (!inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer)) return std::nullopt;
    } else if (address.family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address.storage.data(), sizeof in6);
        if (!inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return std::string(buffer);
}

// Converted to host order: stored bytes 0x1F 0x90 come back as 8080. Families without a port give
// 0.
std::uint16_t addressPort(const SocketAddress& address) {
    if (address.family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, address.storage.data(), sizeof in);
        return ntohs(in.sin_port);
    }
    if (address.family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address.storage.data(), sizeof in6);
        return ntohs(in6.sin6_port);
    }
    return 0;
}

// 0 also stands for "no scope", which is unambiguous because interface indexes start at 1.
std::uint32_t addressScope(const SocketAddress& address) {
    if (address.family != AF_INET6) return 0;
    sockaddr_in6 in6{};
    std::memcpy(&in6, address.storage.data(), sizeof in6);
    return in6.sin6_scope_id;
}

void setAddressScope(SocketAddress& address, std::uint32_t scope) {
    if (address.family != AF_INET6) return;
    sockaddr_in6 in6{};
    std::memcpy(&in6, address.storage.data(), sizeof in6);
    in6.sin6_scope_id = scope;
    std::memcpy(address.storage.data(), &in6, sizeof in6);
}

bool isLinkLocalV6(const SocketAddress& address) {
    if (address.family != AF_INET6) return false;
    sockaddr_in6 in6{};
    std::memcpy(&in6, address.storage.data(), sizeof in6);
    return IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr);
}

// The zone is cut first because inet_pton rejects it, so "fe80::1%eth0" counts as IPv6 while a
// host name gives none.
std::optional<int> writtenFamily(const std::string& text) {
    const std::string bare = cutZone(text);
    in_addr v4{};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return familyInet;
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return familyInet6;
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> parseAddress(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v4);
        return std::vector<std::uint8_t>(p, p + 4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v6);
        return std::vector<std::uint8_t>(p, p + 16);
    }
    return std::nullopt;
}

// With numericHost set, the host must be a written address and no name lookup takes place. A
// failure is reported through code and message, with no addresses.
ResolveResult resolve(const std::string& host, std::uint16_t port, bool numericHost, bool ipv4Only) {
    ResolveResult result;
    addrinfo hints{};
    hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
    // Fixing the type and protocol keeps the same address from being listed once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = numericHost ? (AI_NUMERICHOST | AI_PASSIVE) : 0;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (code != 0) {
        result.code = code;
        // EAI_SYSTEM means the real reason is in errno; other codes have their own texts.
        result.message = code == EAI_SYSTEM ? errorText(errno) : gai_strerror(code);
        return result;
    }
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        // An oversized entry is skipped, since fromRaw would cut it into a wrong address.
        if (!entry->ai_addr || entry->ai_addrlen > 128) continue;
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        SocketAddress address = fromRaw(entry->ai_addr, entry->ai_addrlen);
        address.family = entry->ai_family;
        result.addresses.push_back(address);
    }
    freeaddrinfo(list);
    return result;
}

std::string errorText(int error) {
    char buffer[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string(buffer);
}

// The close-on-exec flag is set in the same call, leaving no moment in which another thread's fork
// and exec could inherit the descriptor.
int openSocket(int family, bool datagram, int& error) {
    const int fd = socket(family, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC,
                          datagram ? IPPROTO_UDP : IPPROTO_TCP);
    if (fd < 0) error = errno;
    return fd;
}

void closeSocket(int fd) {
    if (fd >= 0) ::close(fd);
}

// Ends both directions but keeps the descriptor, so closeSocket is still needed afterwards.
void shutdownBoth(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int setNonBlocking(int fd) {
    // The current flags are read first because F_SETFL replaces the whole set.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return errno;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

// Only a failure to become non-blocking is reported; the other options are tuning, and a
// connection works without them.
int configureConnection(int fd, int family) {
    if (int e = setNonBlocking(fd)) return e;
    // Linux has no per-socket SIGPIPE switch: every send passes MSG_NOSIGNAL instead.
    setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // After 5 idle seconds a probe goes out every 2 seconds, and 3 unanswered ones end the
    // connection: a silent peer is noticed after about 5 + 3 * 2 = 11 seconds.
    setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 5);
    setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 2);
    setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
    if (family == AF_INET6) setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    return 0;
}

// Call before bindTo. IPv6 listeners take IPv6 only, so that an IPv4 listener can hold the same
// port beside them, and address reuse allows a restart while old connections are still timing out.
int prepareListener(int fd, int family) {
    if (int e = setNonBlocking(fd)) return e;
    if (int e = setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return e;
    if (family == AF_INET6)
        if (int e = setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) return e;
    return 0;
}

// Unlike a listener, an IPv6 datagram socket also carries IPv4, whose peers then appear as
// ::ffff:a.b.c.d. This too must be set before binding.
int prepareDatagram(int fd, int family) {
    if (int e = setNonBlocking(fd)) return e;
    if (family == AF_INET6)
        if (int e = setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) return e;
    return 0;
}

int bindTo(int fd, const SocketAddress& address) {
    return ::bind(fd, raw(address), address.length) == 0 ? 0 : errno;
}

int listenOn(int fd, int backlog) {
    return ::listen(fd, backlog) == 0 ? 0 : errno;
}

// On a non-blocking socket EINPROGRESS is the usual answer, not a failure: once the socket is
// writable, pendingError tells how the attempt ended.
int connectTo(int fd, const SocketAddress& address) {
    return ::connect(fd, raw(address), address.length) == 0 ? 0 : errno;
}

// On Linux the accepted socket does not inherit non-blocking mode from the listener, so it still
// needs configureConnection.
int acceptOne(int fd, int& error) {
    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) error = errno;
    return accepted;
}

// On a stream, 0 for a non-empty buffer means the peer has finished sending; a negative result
// puts the reason in error.
long receiveSome(int fd, std::uint8_t* buffer, std::size_t size, int& error) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0) error = errno;
    return static_cast<long>(n);
}

// Returns how much is queued, not how much was copied: with 500 bytes waiting on a stream and a
// 100-byte buffer, the result is 500 and copied is at most 100.
long bytesWaiting(int fd, std::uint8_t* buffer, std::size_t size, std::size_t& copied, int& error) {
    copied = 0;
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) {
        error = errno;
        return -1;
    }
    if (waiting > 0 && size > 0) {
        // Peeking leaves the data for the next real read. If the peek fails, copied stays 0 and
        // the waiting count is still returned.
        const ssize_t n = ::recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) copied = static_cast<std::size_t>(n);
    }
    return waiting;
}

// A datagram longer than the buffer is cut, and the result counts only the bytes kept;
// receiveBatch is the call that also reports the cut.
long receiveFrom(int fd, std::uint8_t* buffer, std::size_t size, SocketAddress& from, int& error) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const ssize_t n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&storage), &length);
    if (n < 0) {
        error = errno;
        return -1;
    }
    from = fromRaw(&storage, length);
    return static_cast<long>(n);
}

// May accept fewer bytes than given, so the caller keeps the rest. MSG_NOSIGNAL turns a closed
// peer into EPIPE instead of a signal that would end the process.
long sendSome(int fd, const std::uint8_t* data, std::size_t size, int& error) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) error = errno;
    return static_cast<long>(n);
}

long sendTo(int fd, const std::uint8_t* data, std::size_t size, const SocketAddress& to, int& error) {
    const ssize_t n = ::sendto(fd, data, size, MSG_NOSIGNAL, raw(to), to.length);
    if (n < 0) error = errno;
    return static_cast<long>(n);
}

// Reading SO_ERROR also clears it, so a second call no longer shows the same error.
int pendingError(int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return errno;
    return value;
}

std::optional<SocketAddress> peerAddress(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    return fromRaw(&storage, length);
}

// After binding to port 0, this is how to learn the port the system chose.
std::optional<SocketAddress> localAddress(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    return fromRaw(&storage, length);
}

// Returns how many datagrams the kernel took, and -1 only when an error came before the first. 150
// datagrams go out as 64, 64 and 22; if the second call takes only 30, the result is 94 and the
// caller resends from there. A null target is for a connected socket.
int sendBatch(int fd, const std::vector<std::uint8_t>* datagrams, std::size_t count, const SocketAddress* to,
              int& error) {
    constexpr std::size_t most = 64;
    mmsghdr headers[most];
    iovec pieces[most];
    std::size_t sent = 0;
    while (sent < count) {
        const std::size_t n = std::min(count - sent, most);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& datagram = datagrams[sent + i];
            pieces[i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
            // The arrays start uninitialised and are reused each round, so every header is cleared
            // before it is filled.
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &pieces[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            if (to) {
                headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(raw(*to));
                headers[i].msg_hdr.msg_namelen = to->length;
            }
        }
        const int done = ::sendmmsg(fd, headers, static_cast<unsigned>(n), MSG_NOSIGNAL);
        if (done < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return sent > 0 ? static_cast<int>(sent) : -1;
        }
        sent += static_cast<std::size_t>(done);
        // A short count means the kernel stopped at some datagram without saying why; the next
        // call on the remainder will report the reason.
        if (static_cast<std::size_t>(done) < n) break;
    }
    return static_cast<int>(sent);
}

// Handles at most 64 slots per call and does not wait, even on a blocking socket. An empty queue
// gives -1 with EAGAIN in error.
int receiveBatch(int fd, ReceiveSlot* slots, std::size_t count, bool withSender, int& error) {
    constexpr std::size_t most = 64;
    count = std::min(count, most);
    mmsghdr headers[most];
    iovec pieces[most];
    sockaddr_storage senders[most];
    for (std::size_t i = 0; i < count; ++i) {
        pieces[i] = {slots[i].buffer, slots[i].capacity};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &pieces[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        if (withSender) {
            headers[i].msg_hdr.msg_name = &senders[i];
            headers[i].msg_hdr.msg_namelen = sizeof senders[i];
        }
    }
    int n;
    do {
        n = ::recvmmsg(fd, headers, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = errno;
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        slots[i].length = headers[i].msg_len;
        // Set when the datagram was larger than its slot; length then covers only the part that
        // was kept.
        slots[i].truncated = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        if (withSender) slots[i].from = fromRaw(&senders[i], headers[i].msg_hdr.msg_namelen);
    }
    return n;
}

// Linux allows 16 bytes with the closing zero and rejects longer names outright, so the name is
// cut to 15.
void nameThisThread(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Linux keeps this priority per thread, so passing the thread id changes the calling thread alone.
void favourThisThread() {
    // Only allowed with the right privileges; an ordinary user keeps the default share.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
}

// Interfaces

InterfaceType classify(const InterfaceFacts& facts) {
    // The order of tests matters: Wi-Fi devices also report Ethernet hardware, so the wireless
    // test comes before the cable test. A bridge with type 1 and device type "bridge" passes every
    // test and ends as other.
    constexpr int arphrdEther = 1, arphrdLoopback = 772, arphrdRawIP = 519;
    if (facts.loopback || facts.hardwareType == arphrdLoopback) return InterfaceType::loopback;
    if (facts.wireless || facts.deviceType == "wlan") return InterfaceType::wifi;
    if (facts.deviceType == "wwan" || facts.hardwareType == arphrdRawIP) return InterfaceType::cellular;
    // Bridges, VLANs and virtual pairs are Ethernet to the kernel but no cable of their own.
    if (facts.hardwareType == arphrdEther && facts.deviceType.empty() && facts.physical)
        return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

InterfaceFacts interfaceFacts(const std::string& name, const std::string& sysRoot) {
    InterfaceFacts facts;
    // The name becomes a path component, so one that could lead out of the folder gets default
    // facts.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return facts;
    const std::filesystem::path dir = std::filesystem::path(sysRoot) / name;
    std::error_code ec;
    try {
        facts.hardwareType = std::stoi(readLine(dir / "type"));
    } catch (const std::exception&) {
        // Matches none of the hardware types classify looks for.
        facts.hardwareType = -1;
    }
    // "DEVTYPE=wlan" gives "wlan", the 8 characters of the key being cut. A plain Ethernet card
    // has no such line, and classify relies on the empty value.
    std::ifstream uevent(dir / "uevent");
    for (std::string line; std::getline(uevent, line);)
        if (line.rfind("DEVTYPE=", 0) == 0) facts.deviceType = line.substr(8);
    // Passing ec makes a failed lookup count as absent instead of throwing.
    facts.wireless =
        std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec);
    // The kernel adds this entry for interfaces backed by a device; bridges and virtual pairs lack
    // it.
    facts.physical = std::filesystem::exists(dir / "device", ec);
    try {
        // The file holds hexadecimal text: "0x9" has bit 0x8, IFF_LOOPBACK, set.
        facts.loopback = (std::stoul(readLine(dir / "flags"), nullptr, 16) & IFF_LOOPBACK) != 0;
    } catch (const std::exception&) {
        facts.loopback = false;
    }
    return facts;
}

InterfaceType interfaceType(const std::string& name) {
    return classify(interfaceFacts(name));
}

// Gives one entry per address, so an interface with IPv4 and IPv6 appears at least twice. No value
// means the query failed, unlike an empty list.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Some interfaces are listed without an address, so the pointer has to be tested before
        // the family is read.
        if (!entry->ifa_addr || !entry->ifa_name) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char host[1025] = {};
        if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        // Link-local IPv6 text comes with a zone such as "%eth0"; it is cut from the text, while
        // the address copied below keeps its scope number.
        const std::string text = cutZone(host);
        if (text.empty()) continue;
        InterfaceAddress item;
        item.name = entry->ifa_name;
        item.family = family;
        item.text = text;
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.address = fromRaw(entry->ifa_addr, length);
        out.push_back(std::move(item));
    }
    freeifaddrs(list);
    return out;
}

// Lists addresses that other machines might reach, best first: Wi-Fi or cable IPv4 has rank 0, its
// IPv6 rank 1, IPv4 on other interfaces rank 2 and their IPv6 rank 3.
std::vector<std::string> localNetworkAddresses() {
    const auto all = interfaceAddresses();
    if (!all) return {};
    struct Ranked {
        int rank;
        std::string text;
    };
    std::vector<Ranked> ranked;
    for (const auto& entry : *all) {
        if (!entry.up) continue;
        bool local = false;
        if (entry.family == AF_INET) {
            sockaddr_in v4{};
            std::memcpy(&v4, entry.address.storage.data(), sizeof v4);
            const std::uint32_t a = ntohl(v4.sin_addr.s_addr);
            local = (a >> 24) == 127 || (a >> 16) == 0xA9FE || a == 0;
        } else {
            sockaddr_in6 v6{};
            std::memcpy(&v6, entry.address.storage.data(), sizeof v6);
            local = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr) ||
                    IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) || IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
        }
        if (local) continue;
        const auto type = interfaceType(entry.name);
        // Also drops ordinary addresses that were assigned to the loopback interface.
        if (type == InterfaceType::loopback) continue;
        const bool own = type == InterfaceType::wifi || type == InterfaceType::wiredEthernet;
        ranked.push_back({(own ? 0 : 2) + (entry.family == AF_INET ? 0 : 1), entry.text});
    }
    // Being stable, the sort keeps the system's order among addresses of equal rank.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
    std::vector<std::string> out;
    // Duplicates are dropped after sorting, so a repeated address keeps its best position.
    for (auto& r : ranked)
        if (std::find(out.begin(), out.end(), r.text) == out.end()) out.push_back(std::move(r.text));
    return out;
}

// The system lists an interface once per address, so repeats are filtered. A failed query gives an
// empty list.
std::vector<SystemInterface> upInterfaces() {
    std::vector<SystemInterface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || !(entry->ifa_flags & IFF_UP)) continue;
        SystemInterface item{entry->ifa_name, if_nametoindex(entry->ifa_name)};
        // Index 0 means the interface vanished after the list was taken.
        if (item.index == 0) continue;
        if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    }
    freeifaddrs(list);
    return out;
}

std::optional<SystemInterface> interfaceNamed(const std::string& name) {
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) return std::nullopt;
    return SystemInterface{name, index};
}

// Tries the scope number first, because the same link-local address can exist on several
// interfaces; otherwise the interface carrying the socket's local address is looked up. A socket
// bound to the wildcard address normally matches none.
std::optional<SystemInterface> interfaceOfSocket(int fd) {
    auto local = localAddress(fd);
    if (!local) return std::nullopt;
    if (const auto scope = addressScope(*local); scope != 0) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(scope, name)) return SystemInterface{name, scope};
    }
    auto text = addressText(*local);
    if (!text) return std::nullopt;
    std::string wanted = *text;
    if (wanted.rfind("::ffff:", 0) == 0 && wanted.find('.') != std::string::npos) wanted = wanted.substr(7);
    const auto addresses = interfaceAddresses();
    if (!addresses) return std::nullopt;
    for (const auto& a : *addresses)
        if (a.text == wanted) return interfaceNamed(a.name);
    return std::nullopt;
}

// Call before connecting, and connect with the same target, since a link-local one may receive its
// scope here. The fallback binds the socket, so it must not be bound already.
int holdToInterface(int fd, SocketAddress& target, const SystemInterface& interface) {
    if (isLinkLocalV6(target) && addressScope(target) == 0) setAddressScope(target, interface.index);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.name.c_str(),
                   static_cast<socklen_t>(interface.name.size())) == 0)
        return 0;
    // Without the right to tie a socket to a device, its source address ties it to the interface.
    const auto addresses = interfaceAddresses();
    if (!addresses) return EADDRNOTAVAIL;
    const bool wantLinkLocal = isLinkLocalV6(target);
    const InterfaceAddress* chosen = nullptr;
    for (const auto& a : *addresses) {
        if (a.name != interface.name || a.family != target.family || !a.up) continue;
        // A link-local target needs a link-local source and any other IPv6 target needs a wider
        // one, so the two kinds are never mixed.
        if (target.family == AF_INET6 && isLinkLocalV6(a.address) != wantLinkLocal) continue;
        chosen = &a;
        break;
    }
    if (!chosen) return EADDRNOTAVAIL;
    SocketAddress local = chosen->address;
    // bind rejects a link-local address that does not say which interface it belongs to.
    if (isLinkLocalV6(local)) setAddressScope(local, interface.index);
    return bindTo(fd, local);
}

// PathMonitor

struct PathMonitor::State {
    // Guards every field below; start, cancel and drain each hold it throughout.
    std::mutex mutex;
    bool cancelled = false;
    // -1 until start succeeds and again after cancel, which is how drain and start tell whether a
    // socket is open.
    int netlink = -1;
    EventLoop::Id watch = 0;
    std::shared_ptr<DispatchQueue> queue;
    std::function<void()> onChange;

    // On the loop: reads the burst of messages and tells the owner once.
    void drain() {
        std::lock_guard lock(mutex);
        if (cancelled || netlink < 0) return;
        std::uint8_t buffer[16384];
        bool any = false;
        // The watch is edge-triggered, so the socket is read until nothing is left; stopping
        // earlier could mean no further wake-up. The contents are ignored, as any message is only
        // a hint to look again.
        while (::recv(netlink, buffer, sizeof buffer, 0) > 0)
            any = true;
        // Handed to the queue rather than called here, so the owner's code does not run as a
        // direct call under the lock.
        if (any && queue && onChange) queue->async(onChange);
    }
};

std::shared_ptr<PathMonitor> PathMonitor::make() {
    auto monitor = std::shared_ptr<PathMonitor>(new PathMonitor());
    // A separate shared object, so the event loop's callback can refer to the state without
    // keeping the monitor alive.
    monitor->state_ = std::make_shared<State>();
    return monitor;
}

PathMonitor::~PathMonitor() {
    cancel();
}

// Succeeds at most once: it refuses while running and after cancel. A failed attempt leaves the
// state unchanged and may be repeated.
bool PathMonitor::start(std::shared_ptr<DispatchQueue> queue, std::function<void()> onChange) {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled || state_->netlink >= 0) return false;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return false;
    }
    // The weak reference turns a late event into nothing once the monitor and its state are gone.
    std::weak_ptr<State> weak = state_;
    int error = 0;
    // An event that fires at once on the loop's thread waits in drain for the lock held here, and
    // so finds the fields below already set.
    const auto watch = EventLoop::shared()->add(
        fd, EventLoop::read | EventLoop::edge,
        [weak](IoEvents) {
            if (auto state = weak.lock()) state->drain();
        },
        error);
    // No watch was made, so the descriptor has no other owner and is closed here.
    if (watch == 0) {
        ::close(fd);
        return false;
    }
    state_->netlink = fd;
    state_->watch = watch;
    state_->queue = std::move(queue);
    state_->onChange = std::move(onChange);
    return true;
}

// Final and repeatable: cancelled is never reset, and a second call returns early. A callback
// already handed to the queue is not withdrawn.
void PathMonitor::cancel() {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->onChange = nullptr;
    state_->queue.reset();
    // The watch goes before the descriptor is closed, since the system may give the same number to
    // another file at once.
    if (state_->watch != 0) EventLoop::shared()->remove(state_->watch);
    state_->watch = 0;
    // Reads happen under the same lock, so the descriptor can go at once.
    if (state_->netlink >= 0) ::close(state_->netlink);
    state_->netlink = -1;
}

} // namespace quorvane::platform::net
