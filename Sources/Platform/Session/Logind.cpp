// logind over sd-bus. Calls go over one connection under a mutex; lock changes arrive on a second connection
// that a thread of its own waits on, so that a slow call never holds up a signal and the other way round.

#include "Platform/Log.hpp"
#include "Platform/Session/LoginSession.hpp"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace quorvane::platform {

namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
// A reply deadline for each call, so a hung service cannot hold a caller for long.
constexpr std::uint64_t callMicros = 3'000'000;

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

struct Reply {
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
};

Bus openBus(const std::string& address) {
    sd_bus* bus = nullptr;
    if (address.empty()) {
        if (sd_bus_open_system(&bus) < 0) return nullptr;
        return Bus(bus);
    }
    if (sd_bus_new(&bus) < 0) return nullptr;
    Bus owned(bus);
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0)
        return nullptr;
    return owned;
}

std::optional<std::string> sessionPath(sd_bus* bus) {
    auto ask = [bus](const char* method, const char* signature, auto... args) -> std::optional<std::string> {
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus, &call, service, managerPath, managerInterface, method) < 0)
            return std::nullopt;
        if (sd_bus_message_append(call, signature, args...) < 0) {
            sd_bus_message_unref(call);
            return std::nullopt;
        }
        Reply reply;
        const int r = sd_bus_call(bus, call, callMicros, &reply.error, &reply.message);
        sd_bus_message_unref(call);
        const char* path = nullptr;
        if (r < 0 || sd_bus_message_read(reply.message, "o", &path) < 0 || !path) return std::nullopt;
        return std::string(path);
    };
    if (auto path = ask("GetSession", "s", "auto")) return path;
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id)
        if (auto path = ask("GetSession", "s", id)) return path;
    return ask("GetSessionByPID", "u", static_cast<std::uint32_t>(::getpid()));
}

std::optional<bool> readLockedHint(sd_bus* bus, const std::string& path) {
    Reply reply;
    int value = 0;
    if (sd_bus_get_property_trivial(bus, service, path.c_str(), sessionInterface, "LockedHint", &reply.error,
                                    'b', &value) < 0)
        return std::nullopt;
    return value != 0;
}

std::optional<bool> managerBool(sd_bus* bus, const char* name) {
    Reply reply;
    int value = 0;
    if (sd_bus_get_property_trivial(bus, service, managerPath, managerInterface, name, &reply.error, 'b',
                                    &value) < 0)
        return std::nullopt;
    return value != 0;
}

// An empty text counts as unset: logind gives one for a setting that falls back to another.
std::optional<std::string> managerText(sd_bus* bus, const char* name) {
    Reply reply;
    char* value = nullptr;
    if (sd_bus_get_property_string(bus, service, managerPath, managerInterface, name, &reply.error, &value) <
            0 ||
        !value)
        return std::nullopt;
    std::string text(value);
    std::free(value);
    if (text.empty()) return std::nullopt;
    return text;
}

class Logind final : public LoginSession {
public:
    Logind(std::string address, Bus calls, std::string path)
        : address_(std::move(address)), calls_(std::move(calls)), path_(std::move(path)) {}

    ~Logind() override {
        if (watcher_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
            watcher_.join();
        }
        if (stopFd_ >= 0) ::close(stopFd_);
    }

    std::optional<bool> lockedHint() override {
        std::lock_guard guard(callMutex_);
        return readLockedHint(calls_.get(), path_);
    }

    bool lock() override {
        std::lock_guard guard(callMutex_);
        Reply reply;
        return sd_bus_call_method(calls_.get(), service, path_.c_str(), sessionInterface, "Lock",
                                  &reply.error, &reply.message, "") >= 0;
    }

    bool suspend() override {
        std::lock_guard guard(callMutex_);
        Reply reply;
        return sd_bus_call_method(calls_.get(), service, managerPath, managerInterface, "Suspend",
                                  &reply.error, &reply.message, "b", 0) >= 0;
    }

    std::shared_ptr<void> inhibit(const std::string& what, const std::string& who,
                                  const std::string& why) override {
        std::lock_guard guard(callMutex_);
        Reply reply;
        if (sd_bus_call_method(calls_.get(), service, managerPath, managerInterface, "Inhibit", &reply.error,
                               &reply.message, "ssss", what.c_str(), who.c_str(), why.c_str(), "block") < 0)
            return nullptr;
        int fd = -1;
        if (sd_bus_message_read(reply.message, "h", &fd) < 0 || fd < 0) return nullptr;
        // The reply owns its descriptor; the inhibitor lasts as long as our own copy stays open.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own < 0) return nullptr;
        return std::shared_ptr<void>(new int(own), [](void* p) {
            ::close(*static_cast<int*>(p));
            delete static_cast<int*>(p);
        });
    }

    std::optional<bool> lidClosed() override {
        std::lock_guard guard(callMutex_);
        return managerBool(calls_.get(), "LidClosed");
    }

    // The setting logind itself picks: docked (or with an external display) first, then on external power.
    std::optional<std::string> lidSwitchAction() override {
        std::lock_guard guard(callMutex_);
        auto* bus = calls_.get();
        if (managerBool(bus, "Docked").value_or(false))
            if (auto action = managerText(bus, "HandleLidSwitchDocked")) return action;
        if (managerBool(bus, "OnExternalPower").value_or(false))
            if (auto action = managerText(bus, "HandleLidSwitchExternalPower")) return action;
        return managerText(bus, "HandleLidSwitch");
    }

    void watchLocked(std::function<void(bool)> onChange) override {
        std::lock_guard guard(watchMutex_);
        onChange_ = std::move(onChange);
        if (started_ || !onChange_) return;
        started_ = true;
        Bus bus = openBus(address_);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!bus || stopFd_ < 0 ||
            sd_bus_match_signal(bus.get(), nullptr, service, path_.c_str(), "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", &Logind::changed, this) < 0) {
            platformLog("session: cannot follow the screen lock's changes on the bus; it is read when asked");
            return;
        }
        watcher_ = std::thread([this, bus = std::move(bus)]() mutable { run(std::move(bus)); });
    }

private:
    void run(Bus bus) {
        for (;;) {
            while (sd_bus_process(bus.get(), nullptr) > 0) {
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                             {stopFd_, POLLIN, 0}};
            std::uint64_t until = 0;
            int wait = -1;
            // sd-bus's own deadline (a pending reply), on the monotonic clock.
            if (sd_bus_get_timeout(bus.get(), &until) > 0 && until != UINT64_MAX) {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                const std::uint64_t now =
                    std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
                wait = until > now ? int(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000)) : 0;
            }
            if (::poll(fds, 2, wait) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                platformLog("session: the bus went away; the screen lock is read only when asked");
                return;
            }
        }
    }

    static int changed(sd_bus_message* message, void* self, sd_bus_error*) {
        auto* me = static_cast<Logind*>(self);
        const char* interface = nullptr;
        if (sd_bus_message_read(message, "s", &interface) < 0 || !interface ||
            std::string(interface) != sessionInterface)
            return 0;
        std::optional<bool> locked;
        if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(message, "s", &name) < 0) return 0;
            if (name && std::string(name) == "LockedHint") {
                int value = 0;
                if (sd_bus_message_read(message, "v", "b", &value) < 0) return 0;
                locked = value != 0;
            } else if (sd_bus_message_skip(message, "v") < 0) {
                return 0;
            }
            sd_bus_message_exit_container(message);
        }
        sd_bus_message_exit_container(message);
        if (!locked) {
            // Announced as changed without its value: read it.
            bool invalidated = false;
            if (sd_bus_message_enter_container(message, 'a', "s") >= 0) {
                const char* name = nullptr;
                while (sd_bus_message_read(message, "s", &name) > 0)
                    if (name && std::string(name) == "LockedHint") invalidated = true;
            }
            if (invalidated) locked = me->lockedHint();
        }
        if (!locked) return 0;
        std::function<void(bool)> call;
        {
            std::lock_guard guard(me->watchMutex_);
            call = me->onChange_;
        }
        if (call) call(*locked);
        return 0;
    }

    std::string address_;
    std::mutex callMutex_;
    Bus calls_;
    std::string path_;
    std::mutex watchMutex_;
    std::function<void(bool)> onChange_;
    bool started_ = false;
    int stopFd_ = -1;
    std::thread watcher_;
};

} // namespace

std::shared_ptr<LoginSession> connectLogind(const std::string& address) {
    Bus bus = openBus(address);
    if (!bus) {
        platformLog("session: no system bus; the screen lock, locking and sleep holds are off");
        return nullptr;
    }
    auto path = sessionPath(bus.get());
    if (!path) {
        platformLog("session: logind does not know this process's login session; the screen lock, locking "
                    "and sleep holds are off");
        return nullptr;
    }
    return std::make_shared<Logind>(address, std::move(bus), *path);
}

} // namespace quorvane::platform
