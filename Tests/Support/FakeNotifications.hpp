/*
 * Connects to the bus at the given address, takes the notification name there and serves it from a
 * thread of its own. The constructor does the setup and then leaves the connection to run(), which
 * hands each call to notify(). That stores the text under mutex_, and notices() copies it out for
 * the test. The destructor wakes and joins the thread before it frees the connection, so the bus
 * is used by one thread at a time.
 */
#pragma once

// A notification server of the test's own on a bus: org.freedesktop.Notifications answering Notify, keeping
// the summary and body of each notice it was sent.

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

class FakeNotifications {
public:
    explicit FakeNotifications(const std::string& address) {
        if (sd_bus_new(&bus_) < 0) return;
        if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0)
            return;
        // The object is registered before the name is taken, so a client that finds the name also
        // finds Notify behind it.
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", table, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0)
            return;
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        ready_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~FakeNotifications() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) ::close(stop_);
        sd_bus_flush_close_unref(bus_);
    }
    FakeNotifications(const FakeNotifications&) = delete;
    FakeNotifications& operator=(const FakeNotifications&) = delete;

    bool ready() const { return ready_; }
    // "summary: body" of each notice, in order.
    std::vector<std::string> notices() {
        std::lock_guard guard(mutex_);
        return notices_;
    }

private:
    void run() {
        for (;;) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}, {stop_, POLLIN, 0}};
            // Nothing reads stop_ back, since a single wake ends the loop for good.
            if (::poll(fds, 2, -1) < 0 || fds[1].revents || (fds[0].revents & (POLLHUP | POLLERR))) return;
        }
    }

    static int notify(sd_bus_message* m, void* self, sd_bus_error*) {
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        std::uint32_t replaces = 0;
        // Reads just the first five arguments and leaves the rest of the message alone. A call
        // that cannot be read is answered 0 and not kept.
        if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0)
            return sd_bus_reply_method_return(m, "u", 0u);
        auto* me = static_cast<FakeNotifications*>(self);
        {
            std::lock_guard guard(me->mutex_);
            me->notices_.push_back(std::string(summary ? summary : "") + ": " + (body ? body : ""));
        }
        // The id is the count so far: the first notice gets 1, the second 2, whatever id the call
        // asked to replace. Only this thread appends, so the size can be read after the lock is
        // released.
        return sd_bus_reply_method_return(m, "u", std::uint32_t(me->notices_.size()));
    }

    static inline const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};

    sd_bus* bus_ = nullptr;
    int stop_ = -1;
    bool ready_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> notices_;
};

} // namespace quorvane::testing
