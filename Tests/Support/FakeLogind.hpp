#pragma once

// A small login manager of the test's own, registered on a private bus as org.freedesktop.login1: it answers
// GetSession, Inhibit and Suspend on the manager with its lid properties, and LockedHint and Lock on one
// session; Lock sets the hint and announces it as the lock screen would. It announces sleep and wake when
// told. Every hold it hands out is kept, so a test can ask which are still held.

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

inline constexpr const char* fakeSessionPath = "/org/freedesktop/login1/session/_31";

class FakeLogind {
public:
    explicit FakeLogind(const std::string& address) {
        if (sd_bus_new(&bus_) < 0) return;
        if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0)
            return;
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", managerTable, this) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, fakeSessionPath, "org.freedesktop.login1.Session",
                                     sessionTable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)
            return;
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        ready_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~FakeLogind() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) ::close(stop_);
        for (auto& hold : holds_)
            if (hold.read >= 0) ::close(hold.read);
        sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
    int suspends() const { return suspends_; }
    int locks() const { return locks_; }
    // What the last hold was of.
    std::string inhibitWhat() {
        std::lock_guard guard(mutex_);
        return holds_.empty() ? std::string() : holds_.back().what;
    }
    // Whether every copy of the last hold's descriptor was closed, within the deadline.
    bool inhibitorReleased(int ms) {
        int fd = -1;
        {
            std::lock_guard guard(mutex_);
            if (!holds_.empty()) fd = holds_.back().read;
        }
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char c;
        return ::read(fd, &c, 1) == 0;
    }
    // How many holds of `what` in `mode` are still held now.
    int holding(const std::string& what, const std::string& mode = "block") {
        std::lock_guard guard(mutex_);
        int count = 0;
        for (const auto& hold : holds_) {
            if (hold.what != what || hold.mode != mode || hold.read < 0) continue;
            pollfd p{hold.read, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) ++count;
        }
        return count;
    }
    // The lid switch and what closing the lid does; read by the client when it asks.
    void setLid(bool closed, const std::string& action = "suspend") {
        std::lock_guard guard(mutex_);
        lidClosed_ = closed;
        lidAction_ = action;
    }
    // Sets the hint from the test's side, announcing it on the bus thread.
    void setLocked(bool locked) {
        const std::uint64_t one = 1;
        pendingLock_ = locked ? 1 : 0;
        [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    }
    // Announces that the machine is about to sleep (true) or woke (false), on the bus thread.
    void prepareForSleep(bool sleeping) {
        const std::uint64_t one = 1;
        pendingSleep_ = sleeping ? 1 : 0;
        [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    }

private:
    void run() {
        for (;;) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) return;
            if (fds[1].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(stop_, &count, sizeof count);
                const int pending = pendingLock_.exchange(-1);
                const int sleep = pendingSleep_.exchange(-1);
                if (pending < 0 && sleep < 0) return;
                if (pending >= 0) announce(pending == 1);
                if (sleep >= 0)
                    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       "PrepareForSleep", "b", sleep);
            }
        }
    }
    void announce(bool locked) {
        locked_ = locked;
        sd_bus_emit_properties_changed(bus_, fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint",
                                       nullptr);
    }

    static int getSession(sd_bus_message* m, void*, sd_bus_error*) {
        const char* id = nullptr;
        if (sd_bus_message_read(m, "s", &id) < 0) return -EINVAL;
        return sd_bus_reply_method_return(m, "o", fakeSessionPath);
    }
    static int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* me = static_cast<FakeLogind*>(self);
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) return -errno;
        {
            std::lock_guard guard(me->mutex_);
            me->holds_.push_back({what, mode, fds[0]});
        }
        const int r = sd_bus_reply_method_return(m, "h", fds[1]);
        ::close(fds[1]);
        return r;
    }
    static int suspend(sd_bus_message* m, void* self, sd_bus_error*) {
        ++static_cast<FakeLogind*>(self)->suspends_;
        return sd_bus_reply_method_return(m, "");
    }
    static int lock(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* me = static_cast<FakeLogind*>(self);
        ++me->locks_;
        const int r = sd_bus_reply_method_return(m, "");
        me->announce(true);
        return r;
    }
    static int lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                          sd_bus_error*) {
        return sd_bus_message_append(reply, "b", static_cast<FakeLogind*>(self)->locked_.load() ? 1 : 0);
    }

    static int lidClosed(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                         sd_bus_error*) {
        auto* me = static_cast<FakeLogind*>(self);
        std::lock_guard guard(me->mutex_);
        return sd_bus_message_append(reply, "b", me->lidClosed_ ? 1 : 0);
    }
    static int lidAction(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                         sd_bus_error*) {
        auto* me = static_cast<FakeLogind*>(self);
        std::lock_guard guard(me->mutex_);
        return sd_bus_message_append(reply, "s", me->lidAction_.c_str());
    }
    // Neither docked nor on external power, so the plain lid setting applies.
    static int no(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                  sd_bus_error*) {
        return sd_bus_message_append(reply, "b", 0);
    }

    static inline const sd_bus_vtable managerTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetSession", "s", "o", getSession, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Suspend", "b", "", suspend, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("LidClosed", "b", lidClosed, 0, 0),
        SD_BUS_PROPERTY("Docked", "b", no, 0, 0),
        SD_BUS_PROPERTY("OnExternalPower", "b", no, 0, 0),
        SD_BUS_PROPERTY("HandleLidSwitch", "s", lidAction, 0, 0),
        SD_BUS_VTABLE_END};
    static inline const sd_bus_vtable sessionTable[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Lock", "", "", lock, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("LockedHint", "b", lockedHint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END};

    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    int stop_ = -1;
    std::atomic<bool> locked_{false};
    std::atomic<int> pendingLock_{-1};
    std::atomic<int> pendingSleep_{-1};
    std::atomic<int> suspends_{0};
    std::atomic<int> locks_{0};
    struct Hold {
        std::string what;
        std::string mode;
        int read = -1;
    };
    std::mutex mutex_;
    std::vector<Hold> holds_;
    bool lidClosed_ = false;
    std::string lidAction_ = "suspend";
    std::thread thread_;
};

} // namespace quorvane::testing
