// The settings portal's colour scheme over sd-bus, on a connection and a thread of the watch's own.

#include "Platform/Appearance/ColourScheme.hpp"

#include "Platform/Log.hpp"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

namespace quorvane::platform {

namespace {

constexpr const char* portal = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settings = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* schemeKey = "color-scheme";
// A portal that is activated on the first call takes a moment; a desktop without one answers at once.
constexpr std::uint64_t callMicros = 2'000'000;

ColourScheme schemeOf(std::uint32_t value) {
    switch (value) {
    case 1:
        return ColourScheme::dark;
    case 2:
        return ColourScheme::light;
    default:
        return ColourScheme::noPreference;
    }
}

// The number inside a value that newer portals wrap once ("v" of "u") and older ones twice.
std::optional<ColourScheme> schemeIn(sd_bus_message* message) {
    for (int depth = 0; depth < 3; ++depth) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(message, &type, &contents) <= 0) return std::nullopt;
        if (type == 'u') {
            std::uint32_t value = 0;
            if (sd_bus_message_read(message, "u", &value) < 0) return std::nullopt;
            return schemeOf(value);
        }
        if (type != 'v' || sd_bus_message_enter_container(message, 'v', contents) < 0) return std::nullopt;
    }
    return std::nullopt;
}

// `unknownMethod`: the portal is there but too old for this method.
std::optional<ColourScheme> ask(sd_bus* bus, const char* method, bool* unknownMethod = nullptr) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, portal, portalPath, settings, method) < 0)
        return std::nullopt;
    std::optional<ColourScheme> scheme;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_message_append(call, "ss", appearance, schemeKey) >= 0 &&
        sd_bus_call(bus, call, callMicros, &error, &reply) >= 0)
        scheme = schemeIn(reply);
    if (unknownMethod) *unknownMethod = sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return scheme;
}

class SchemeWatch {
public:
    SchemeWatch(sd_bus* bus, int stop, std::function<void(ColourScheme)> onChange)
        : bus_(bus), stop_(stop), onChange_(std::move(onChange)) {}
    ~SchemeWatch() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
        ::close(stop_);
        sd_bus_flush_close_unref(bus_);
    }
    bool start() {
        // Matched before the first read, so that no change falls between the two.
        if (sd_bus_match_signal(bus_, nullptr, portal, portalPath, settings, "SettingChanged",
                                &SchemeWatch::heard, this) < 0)
            return false;
        bool tooOld = false;
        auto now = ask(bus_, "ReadOne", &tooOld);
        if (!now && tooOld) now = ask(bus_, "Read");
        if (!now) return false;
        onChange_(*now);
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
                platformLog("appearance: the session bus went away; the colour scheme is no longer followed");
                return;
            }
        }
    }
    static int heard(sd_bus_message* message, void* self, sd_bus_error*) {
        const char* space = nullptr;
        const char* key = nullptr;
        if (sd_bus_message_read(message, "ss", &space, &key) < 0) return 0;
        if (std::strcmp(space, appearance) != 0 || std::strcmp(key, schemeKey) != 0) return 0;
        if (const auto scheme = schemeIn(message)) static_cast<SchemeWatch*>(self)->onChange_(*scheme);
        return 0;
    }

    sd_bus* bus_;
    int stop_;
    std::function<void(ColourScheme)> onChange_;
    std::thread thread_;
};

} // namespace

std::shared_ptr<void> watchColourScheme(std::function<void(ColourScheme)> onChange,
                                        const std::string& address) {
    sd_bus* bus = nullptr;
    bool open = false;
    if (address.empty()) {
        open = sd_bus_open_user(&bus) >= 0;
    } else if (sd_bus_new(&bus) >= 0) {
        open = sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
               sd_bus_start(bus) >= 0;
    }
    const int stop = open ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (!open || stop < 0) {
        if (bus) sd_bus_flush_close_unref(bus);
        if (stop >= 0) ::close(stop);
        platformLog("appearance: no session bus; the desktop's colour scheme is not followed");
        return nullptr;
    }
    auto watch = std::make_shared<SchemeWatch>(bus, stop, std::move(onChange));
    if (!watch->start()) {
        platformLog("appearance: no settings portal answers; the desktop's colour scheme is not followed");
        return nullptr;
    }
    return watch;
}

} // namespace quorvane::platform
