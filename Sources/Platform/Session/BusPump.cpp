#include "Platform/Session/BusPump.hpp"

#include "Platform/Log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace quorvane::platform {

Bus openBus(BusKind kind, const std::string& address) {
    sd_bus* bus = nullptr;
    if (address.empty()) {
        const int r = kind == BusKind::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
        return r < 0 ? nullptr : Bus(bus);
    }
    if (sd_bus_new(&bus) < 0) return nullptr;
    Bus owned(bus);
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0)
        return nullptr;
    return owned;
}

BusPump::BusPump(Bus bus, std::string goneLine) : bus_(std::move(bus)), goneLine_(std::move(goneLine)) {}

BusPump::~BusPump() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
        thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
}

bool BusPump::start() {
    if (!bus_ || thread_.joinable()) return false;
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void BusPump::run() {
    sd_bus* bus = bus_.get();
    for (;;) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stop_, POLLIN, 0}};
        std::uint64_t until = 0;
        int wait = -1;
        // sd-bus's own deadline (a pending reply), on the monotonic clock.
        if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const std::uint64_t now = std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
            wait = until > now ? int(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000)) : 0;
        }
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            platformLog(goneLine_);
            return;
        }
    }
}

} // namespace quorvane::platform
