// logind's PrepareForSleep over sd-bus, on a connection and a thread of the watch's own.

#include "Platform/Session/SleepWatch.hpp"

#include "Platform/Log.hpp"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace quorvane::platform {

namespace {

class SleepWatch {
public:
    SleepWatch(sd_bus* bus, int stop, std::function<void(bool)> onChange)
        : bus_(bus), stop_(stop), onChange_(std::move(onChange)) {}
    ~SleepWatch() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
        ::close(stop_);
        sd_bus_flush_close_unref(bus_);
    }
    bool start() {
        if (sd_bus_match_signal(bus_, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", &SleepWatch::heard,
                                this) < 0)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }

private:
    void run() {
        for (;;) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                platformLog("sleep: the system bus went away; sleep and wake are no longer followed");
                return;
            }
        }
    }
    static int heard(sd_bus_message* message, void* self, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
        static_cast<SleepWatch*>(self)->onChange_(sleeping != 0);
        return 0;
    }

    sd_bus* bus_;
    int stop_;
    std::function<void(bool)> onChange_;
    std::thread thread_;
};

} // namespace

std::shared_ptr<void> watchSleep(std::function<void(bool sleeping)> onChange, const std::string& address) {
    sd_bus* bus = nullptr;
    bool open = false;
    if (address.empty()) {
        open = sd_bus_open_system(&bus) >= 0;
    } else if (sd_bus_new(&bus) >= 0) {
        open = sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
               sd_bus_start(bus) >= 0;
    }
    const int stop = open ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (!open || stop < 0) {
        if (bus) sd_bus_flush_close_unref(bus);
        platformLog("sleep: no system bus; sleep and wake are not followed");
        return nullptr;
    }
    auto watch = std::make_shared<SleepWatch>(bus, stop, std::move(onChange));
    if (!watch->start()) {
        platformLog("sleep: cannot follow sleep and wake on the system bus");
        return nullptr;
    }
    return watch;
}

} // namespace quorvane::platform
