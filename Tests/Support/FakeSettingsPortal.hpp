/*
 * Serves one setting from a thread that owns the bus connection while it runs. Method calls reach
 * readOne and read through the vtable, and both answer from scheme_. The test's thread never
 * touches the bus after the constructor: setScheme and the destructor change an atomic and write
 * to the eventfd wake_, and run() then either announces the scheme or returns. The connection is
 * freed only after the thread has been joined.
 */
#pragma once

// A desktop settings portal of the test's own, registered on a private bus as org.freedesktop.portal.Desktop:
// it answers ReadOne and Read for "org.freedesktop.appearance" "color-scheme" (0 no preference, 1 dark,
// 2 light), and announces SettingChanged when the test changes the scheme, as a desktop's portal does when
// the user picks light or dark.

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace quorvane::testing {

class FakeSettingsPortal {
public:
    FakeSettingsPortal(const std::string& address, std::uint32_t scheme) : scheme_(scheme) {
        // Each failed step returns with ready_ false and no thread started; the destructor still
        // frees what was made.
        if (sd_bus_new(&bus_) < 0) return;
        if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0)
            return;
        if (sd_bus_add_object_vtable(bus_, nullptr, path, interface, table, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0)
            return;
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        ready_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~FakeSettingsPortal() {
        if (thread_.joinable()) {
            // Must be set before the write: run() looks at it only after a wake, and would
            // otherwise take this one for a change of scheme.
            stopping_ = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (wake_ >= 0) ::close(wake_);
        sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
    // Changes the scheme and announces it, on the bus thread.
    void setScheme(std::uint32_t scheme) {
        // Stored before the wake, since run() reads it when it sends the signal. Changes that come
        // close together may share one wake: 1 and then 2 can give a single signal carrying 2.
        scheme_ = scheme;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

private:
    static constexpr const char* path = "/org/freedesktop/portal/desktop";
    static constexpr const char* interface = "org.freedesktop.portal.Settings";

    void run() {
        for (;;) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}, {wake_, POLLIN, 0}};
            // An interrupted poll leaves both revents at 0, so the loop just goes round again.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) {
                std::uint64_t count = 0;
                // Reading sets the eventfd's counter back to zero; without it the next poll would
                // return at once and announce the same scheme again.
                [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
                if (stopping_) return;
                sd_bus_emit_signal(bus_, path, interface, "SettingChanged", "ssv",
                                   "org.freedesktop.appearance", "color-scheme", "u", std::uint32_t(scheme_));
                sd_bus_flush(bus_);
            }
        }
    }
    // Consumes the two string arguments of the call, so it can be used once per message. A call
    // whose arguments cannot be read counts as an unknown key.
    static bool known(sd_bus_message* m) {
        const char* space = nullptr;
        const char* key = nullptr;
        return sd_bus_message_read(m, "ss", &space, &key) >= 0 &&
               std::strcmp(space, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0;
    }
    static int readOne(sd_bus_message* m, void* self, sd_bus_error* error) {
        // The negative result of sd_bus_error_set makes sd-bus send the error as the reply.
        if (!known(m)) return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "no such key");
        return sd_bus_reply_method_return(m, "v", "u",
                                          std::uint32_t(static_cast<FakeSettingsPortal*>(self)->scheme_));
    }
    // The older call wraps the value once more.
    static int read(sd_bus_message* m, void* self, sd_bus_error* error) {
        if (!known(m)) return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "no such key");
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        // Builds a variant holding a variant holding the number, where readOne sends a single
        // variant. Each step runs only if the one before it succeeded, so r keeps the first
        // failure.
        if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "v");
        if (r >= 0)
            r = sd_bus_message_append(reply, "v", "u",
                                      std::uint32_t(static_cast<FakeSettingsPortal*>(self)->scheme_));
        if (r >= 0) r = sd_bus_message_close_container(reply);
        // No bus is passed, so sd-bus uses the one the reply belongs to.
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    static inline const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ReadOne", "ss", "v", readOne, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Read", "ss", "v", read, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("SettingChanged", "ssv", 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    int wake_ = -1;
    bool ready_ = false;
    std::atomic<std::uint32_t> scheme_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

} // namespace quorvane::testing
