// logind's PrepareForSleep over sd-bus, on a connection and a thread of the watch's own.

#include "Platform/Session/SleepWatch.hpp"

#include "Platform/Log.hpp"
#include "Platform/Session/BusPump.hpp"

namespace quorvane::platform {

namespace {

// Ties one signal match to the pump that serves its connection. The match keeps a raw `this`, so
// the object must not move once `start()` has run.
class SleepWatch {
public:
    SleepWatch(Bus bus, std::function<void(bool)> onChange)
        : onChange_(std::move(onChange)),
          pump_(std::move(bus), "sleep: the system bus went away; sleep and wake are no longer followed") {}
    bool start() {
        // The match is added first, and the pump starts only if that succeeded. No slot is kept,
        // so the match lives as long as the bus.
        return sd_bus_match_signal(pump_.bus(), nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "PrepareForSleep", &SleepWatch::heard,
                                   this) >= 0 &&
               pump_.start();
    }

private:
    static int heard(sd_bus_message* message, void* self, sd_bus_error*) {
        int sleeping = 0;
        // sd-bus writes a "b" value into an int, so `sleeping` cannot be a bool. An unreadable
        // message is dropped without a call to `onChange_`.
        if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
        static_cast<SleepWatch*>(self)->onChange_(sleeping != 0);
        return 0;
    }

    // Declared before `pump_` so that it is destroyed after it, and still exists while the pump is
    // torn down.
    std::function<void(bool)> onChange_;
    BusPump pump_;
};

} // namespace

std::shared_ptr<void> watchSleep(std::function<void(bool sleeping)> onChange, const std::string& address) {
    Bus bus = openBus(BusKind::system, address);
    if (!bus) {
        platformLog("sleep: no system bus; sleep and wake are not followed");
        return nullptr;
    }
    auto watch = std::make_shared<SleepWatch>(std::move(bus), std::move(onChange));
    if (!watch->start()) {
        platformLog("sleep: cannot follow sleep and wake on the system bus");
        return nullptr;
    }
    // The `shared_ptr<void>` keeps the deleter of `SleepWatch`, so dropping the last copy destroys
    // the watch.
    return watch;
}

} // namespace quorvane::platform
