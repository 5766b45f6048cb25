/*
 * Keeps many loopback connections pressing on a host from one worker thread, using non-blocking
 * sockets and epoll. Each pass first dials free slots and sends the trickled bytes that are due,
 * then handles what epoll reports: connections completed, or closed by the host. The sockets
 * belong to the worker alone; the test's thread touches just the stop flag and the two counters,
 * which are atomic. stop() ends the loop and waits for the thread.
 */
#pragma once

#include "QuorvaneKit/Crypto/Noise.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvane::host::testing {

// Small attacking clients for the network tests: many loopback addresses (127.0.0.2 on), each trying to hold
// a few control connections open and dialling again as soon as the host closes one. Half the connections say
// nothing; the other half trickle a first message that never completes. Every loop is bounded: by the stop,
// and by a most for the whole attack.
class SlotHoggers {
public:
    // The defaults give 200 * 4 = 800 slots. perAddress and redialsPerSecond are divisors, so they
    // must not be zero.
    struct Plan {
        std::uint16_t port = 0;
        int addresses = 200;
        int perAddress = 4;
        // Dials per second and address, at most.
        double redialsPerSecond = 6;
        std::size_t mostDials = 500'000;
    };

    explicit SlotHoggers(Plan plan) : plan_(plan) {}
    // The thread works on this object's members, so it has to be joined before they go.
    ~SlotHoggers() { stop(); }
    SlotHoggers(const SlotHoggers&) = delete;
    SlotHoggers& operator=(const SlotHoggers&) = delete;

    void start() {
        // Set before the thread exists, or run() could see false and leave at once. Call stop()
        // before starting again, because assigning to a thread that is still joinable ends the
        // program.
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        // The worker notices the flag after its current pass, whose wait is at most about 10 ms.
        // The check lets stop() be called twice, as when the destructor follows it.
        if (thread_.joinable()) thread_.join();
    }
    std::size_t dials() const { return dials_.load(); }
    // Connections the host closed (refused at once, made room with, or timed out).
    std::size_t closedByHost() const { return closed_.load(); }

    // 127.0.0.2 to 127.0.0.251: loopback answers on every one of them.
    static std::string address(int index) { return "127.0.0." + std::to_string(2 + index % 250); }

private:
    using Clock = std::chrono::steady_clock;
    // A slot is one connection at a time; fd is -1 while it is free to dial.
    struct Slot {
        int fd = -1;
        int address = 0;
        bool trickles = false;
        bool connected = false;
        Clock::time_point nextByte{};
    };

    void run() {
        const int poll = ::epoll_create1(EPOLL_CLOEXEC);
        if (poll < 0) return;
        // The size stays fixed, since epoll events carry an index into this vector.
        std::vector<Slot> slots(static_cast<std::size_t>(plan_.addresses * plan_.perAddress));
        std::vector<Clock::time_point> nextDial(static_cast<std::size_t>(plan_.addresses), Clock::now());
        // At 6 dials a second the gap is about 167 ms, shared by all slots of one address.
        const auto gap = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / plan_.redialsPerSecond));
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // With four per address, slots 0 to 3 get address 0 and 4 to 7 get address 1. Odd
            // slots trickle, so each address has two of either kind.
            slots[i].address = static_cast<int>(i) / plan_.perAddress;
            slots[i].trickles = i % 2 == 1;
        }
        std::vector<epoll_event> events(256);
        while (running_) {
            const auto now = Clock::now();
            for (std::size_t i = 0; i < slots.size(); ++i) {
                auto& slot = slots[i];
                auto& due = nextDial[static_cast<std::size_t>(slot.address)];
                if (slot.fd < 0 && now >= due && dials_ < plan_.mostDials) {
                    dial(poll, slot, i);
                    // Moved on even when the dial failed, so a failing address is not tried on
                    // every pass. It also holds back the address's other free slots: four of them
                    // take three gaps to fill.
                    due = now + gap;
                } else if (slot.fd >= 0 && slot.connected && slot.trickles && now >= slot.nextByte) {
                    const std::uint8_t byte = 0x5a;
                    (void)::send(slot.fd, &byte, 1, MSG_NOSIGNAL);
                    slot.nextByte = now + std::chrono::milliseconds(200);
                }
            }
            // The short wait also sets how late a due dial or byte can be, as nothing else wakes
            // the loop for them.
            const int n = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()), 10);
            for (int e = 0; e < n; ++e) {
                auto& slot = slots[events[e].data.u64];
                if (slot.fd < 0) continue;
                if (events[e].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLIN)) {
                    char sink[256];
                    const ssize_t got = ::recv(slot.fd, sink, sizeof sink, MSG_DONTWAIT);
                    // Zero is an orderly close, and an error other than "nothing to read yet" is a
                    // broken or refused connection. Data that did arrive is thrown away.
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        drop(poll, slot);
                        ++closed_;
                        continue;
                    }
                }
                // The first writable event means that the connect has finished.
                if ((events[e].events & EPOLLOUT) && !slot.connected) {
                    slot.connected = true;
                    if (slot.trickles) {
                        // The handshake's magic and a length that the bytes to come never reach.
                        std::uint8_t header[6] = {Secure::magic[0],
                                                  Secure::magic[1],
                                                  Secure::magic[2],
                                                  Secure::magic[3],
                                                  0x08,
                                                  0x00};
                        (void)::send(slot.fd, header, sizeof header, MSG_NOSIGNAL);
                        slot.nextByte = Clock::now() + std::chrono::milliseconds(200);
                    }
                    // A connected socket is nearly always writable, so leaving EPOLLOUT on would
                    // make epoll_wait return at once each time and spin the loop.
                    epoll_event quiet{};
                    quiet.events = EPOLLIN | EPOLLRDHUP;
                    quiet.data.u64 = events[e].data.u64;
                    ::epoll_ctl(poll, EPOLL_CTL_MOD, slot.fd, &quiet);
                }
            }
        }
        // Closed from this side, so these do not add to closed_.
        for (auto& slot : slots)
            if (slot.fd >= 0) drop(poll, slot);
        ::close(poll);
    }

    // Starts a connection from the slot's own address; the source port stays zero, so the system
    // picks one. On failure the slot stays free and dials_ is unchanged.
    void dial(int poll, Slot& slot, std::size_t index) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, address(slot.address).c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(plan_.port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            return;
        }
        // Counted once the connect is under way, not when it completes, so refused connections can
        // count too.
        ++dials_;
        slot.fd = fd;
        slot.connected = false;
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        watch.data.u64 = index;
        ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &watch);
    }

    static void drop(int poll, Slot& slot) {
        ::epoll_ctl(poll, EPOLL_CTL_DEL, slot.fd, nullptr);
        ::close(slot.fd);
        // Marks the slot free, so a later pass can dial it again.
        slot.fd = -1;
        slot.connected = false;
    }

    Plan plan_;
    std::atomic<bool> running_{false};
    std::atomic<std::size_t> dials_{0};
    std::atomic<std::size_t> closed_{0};
    std::thread thread_;
};

} // namespace quorvane::host::testing
