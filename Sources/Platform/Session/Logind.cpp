// logind over sd-bus. Calls go over one connection under a mutex; lock changes arrive on a second connection
// that a thread of its own waits on, so that a slow call never holds up a signal and the other way round.

#include "Platform/Log.hpp"
#include "Platform/Session/BusPump.hpp"
#include "Platform/Session/LoginSession.hpp"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quorvane::platform {

namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
// A reply deadline for each call, so a hung service cannot hold a caller for long.
constexpr std::uint64_t callMicros = 3'000'000;

// Frees the reply and the error on every way out. Text read from the message points into it, so it
// must be copied before the Reply goes.
struct Reply {
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
};

// Asks for this process's session in up to three ways, each only when the one before gave no path.
// A failed call counts as no answer, so a hung service can cost callMicros for each try.
std::optional<std::string> sessionPath(sd_bus* bus) {
    auto ask = [bus](const char* method, const char* signature, auto... args) -> std::optional<std::string> {
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus, &call, service, managerPath, managerInterface, method) < 0)
            return std::nullopt;
        // The arguments go through C varargs, so their types must fit the signature exactly; hence
        // the cast to 32 bits for "u" below.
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
    // A variable that is set but empty is passed over like a missing one.
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id)
        if (auto path = ask("GetSession", "s", id)) return path;
    return ask("GetSessionByPID", "u", static_cast<std::uint32_t>(::getpid()));
}

std::optional<bool> readLockedHint(sd_bus* bus, const std::string& path) {
    Reply reply;
    // sd-bus stores a D-Bus boolean as an int; a C++ bool would be too small for what it writes.
    int value = 0;
    if (sd_bus_get_property_trivial(bus, service, path.c_str(), sessionInterface, "LockedHint", &reply.error,
                                    'b', &value) < 0)
        return std::nullopt;
    return value != 0;
}

// Takes no lock itself: the caller holds callMutex_, which lets lidSwitchAction() make several
// reads under one hold.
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
    // sd-bus hands over a malloc'd string, so it is copied and then freed here.
    std::free(value);
    if (text.empty()) return std::nullopt;
    return text;
}

// callMutex_ guards the connection for calls, since one sd-bus connection must not be used by two
// threads at once. watchMutex_ guards the watcher and the start of the pump. No method holds both
// together, so a signal that needs a property read cannot deadlock with a caller.
class Logind final : public LoginSession {
public:
    Logind(std::string address, Bus calls, std::string path)
        : address_(std::move(address)), calls_(std::move(calls)), path_(std::move(path)) {}

    std::optional<bool> lockedHint() override {
        std::lock_guard guard(callMutex_);
        return readLockedHint(calls_.get(), path_);
    }

    bool lock() override {
        std::lock_guard guard(callMutex_);
        Reply reply;
        // Success means only that the request was accepted. Whether the session really is locked
        // shows later, in lockedHint() or through the watcher.
        return sd_bus_call_method(calls_.get(), service, path_.c_str(), sessionInterface, "Lock",
                                  &reply.error, &reply.message, "") >= 0;
    }

    bool suspend() override {
        std::lock_guard guard(callMutex_);
        Reply reply;
        // The false argument tells logind not to ask the user for authorization, so a suspend that
        // would need it is refused.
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
        // The token owns nothing but the descriptor, so it may outlive this object. Dropping the
        // last copy closes it and ends the hold.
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
        // A state that cannot be read counts as false, and an unset action falls through to the
        // next question. Docked with "ignore" set gives "ignore" whatever the power source; docked
        // with no docked action but on external power with "lock" set gives "lock".
        if (managerBool(bus, "Docked").value_or(false))
            if (auto action = managerText(bus, "HandleLidSwitchDocked")) return action;
        if (managerBool(bus, "OnExternalPower").value_or(false))
            if (auto action = managerText(bus, "HandleLidSwitchExternalPower")) return action;
        return managerText(bus, "HandleLidSwitch");
    }

    void watchLocked(std::function<void(bool)> onChange) override {
        std::lock_guard guard(watchMutex_);
        // Later calls only swap the function, and an empty one leaves a running pump in place with
        // its signals ignored. The current state is not reported here, so a caller that needs it
        // reads lockedHint().
        onChange_ = std::move(onChange);
        if (started_ || !onChange_) return;
        // Set before the attempt, so the connection is tried once; after a failure later calls
        // only store their function.
        started_ = true;
        auto pump = std::make_unique<BusPump>(openBus(BusKind::system, address_),
                                              "session: the bus went away; the screen lock is read only when asked");
        // The match is added before start(), because from then on the connection belongs to the
        // pump's thread. It has no slot of its own and lasts as long as the connection, with a
        // bare pointer to this object.
        if (!pump->bus() ||
            sd_bus_match_signal(pump->bus(), nullptr, service, path_.c_str(), "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", &Logind::changed, this) < 0 ||
            !pump->start()) {
            platformLog("session: cannot follow the screen lock's changes on the bus; it is read when asked");
            return;
        }
        pump_ = std::move(pump);
    }

private:
    // Runs on the pump's thread. The message holds the interface name, then the changed properties
    // with their values, then the names of those changed without one, and it can only be read in
    // that order. A malformed message is dropped without telling the watcher.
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
                // Reads the variant and the boolean inside it in one step; a value of another type
                // fails and ends the handling.
                if (sd_bus_message_read(message, "v", "b", &value) < 0) return 0;
                locked = value != 0;
            } else if (sd_bus_message_skip(message, "v") < 0) {
                return 0;
            }
            // An entry can be left only when it has been read to its end, which is why values of
            // other properties are skipped above.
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
            // Goes over the connection for calls, not the one this signal came on, and so waits
            // its turn behind a call in progress.
            if (invalidated) locked = me->lockedHint();
        }
        if (!locked) return 0;
        std::function<void(bool)> call;
        {
            std::lock_guard guard(me->watchMutex_);
            // Copied so that the watcher runs without the lock and may itself call watchLocked().
            // A watcher replaced after this point can still get this one change.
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
    // Last, so that its thread ends before anything its handler reaches.
    std::unique_ptr<BusPump> pump_;
};

} // namespace

std::shared_ptr<LoginSession> connectLogind(const std::string& address) {
    Bus bus = openBus(BusKind::system, address);
    if (!bus) {
        platformLog("session: no system bus; the screen lock, locking and sleep holds are off");
        return nullptr;
    }
    // Looked up once and kept: the calls on the session and the signal match both use this path.
    auto path = sessionPath(bus.get());
    if (!path) {
        platformLog("session: logind does not know this process's login session; the screen lock, locking "
                    "and sleep holds are off");
        return nullptr;
    }
    // The address goes along so that watchLocked() can open its second connection to the same bus.
    return std::make_shared<Logind>(address, std::move(bus), *path);
}

} // namespace quorvane::platform
