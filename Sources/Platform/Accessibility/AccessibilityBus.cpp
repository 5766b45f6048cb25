#include "Platform/Accessibility/AccessibilityBus.hpp"
#include "Platform/Session/SessionBus.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace quorvane::platform {

namespace {

constexpr std::uint64_t probeMicros = 2'000'000;
// The address the toolkit is pointed at once the bus was found silent, and why it was.
constexpr const char* noBus = "unix:path=/dev/null/no-accessibility-bus";
std::string silentBecause;

// Whether the connection's greeting (authentication and Hello) finished within `micros`: sd-bus itself waits
// up to 90 s for a server that accepts the connection but does not speak, as a stopped one does.
bool readyWithin(sd_bus* bus, std::uint64_t micros) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (;;) {
        const int ready = sd_bus_is_ready(bus);
        if (ready != 0) return ready > 0;
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) return false;
        if (r > 0) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || sd_bus_wait(bus, std::uint64_t(left.count())) < 0) return false;
    }
}

// `address` empty: the session bus, also once its daemon was started again.
sd_bus* openBus(const std::string& address) {
    sd_bus* bus = nullptr;
    const std::string at = address.empty() ? sessionBusAddress() : address;
    int r = sd_bus_new(&bus);
    if (r >= 0 && (r = sd_bus_set_address(bus, at.c_str())) >= 0 && (r = sd_bus_set_bus_client(bus, 1)) >= 0)
        r = sd_bus_start(bus);
    if (r >= 0) r = sd_bus_set_method_call_timeout(bus, probeMicros);
    if (r >= 0 && !readyWithin(bus, probeMicros)) r = -ETIMEDOUT;
    if (r < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// One method call with no arguments; true when it was answered without an error. `timedOut` tells a peer that
// is there but silent from one that is not there.
bool answered(sd_bus* bus, const char* destination, const char* path, const char* interface,
              const char* member, std::string* text = nullptr, bool* timedOut = nullptr) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, destination, path, interface, member, &error, &reply, "");
    if (timedOut) *timedOut = r == -ETIMEDOUT;
    bool ok = r >= 0;
    if (ok && text) {
        const char* value = nullptr;
        ok = sd_bus_message_read(reply, "s", &value) >= 0 && value && *value;
        if (ok) *text = value;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return ok;
}

} // namespace

std::string answeringAccessibilityBus(const std::string& sessionBus, std::string& error) {
    std::string address;
    if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set && *set && sessionBus.empty()) {
        if (std::string_view(set) == noBus) {
            error = silentBecause;
            return {};
        }
        address = set;
    } else {
        sd_bus* session = openBus(sessionBus);
        if (!session) {
            error = "no session bus";
            return {};
        }
        bool silent = false;
        const bool named = answered(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                    &address, &silent);
        sd_bus_flush_close_unref(session);
        if (!named) {
            error = silent ? "the accessibility bus's launcher does not answer"
                           : "the session bus has no accessibility bus";
            return {};
        }
    }
    sd_bus* bus = openBus(address);
    const bool alive = bus && answered(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Peer", "Ping");
    if (bus) sd_bus_flush_close_unref(bus);
    if (!alive) {
        error = "the accessibility bus at " + address + " does not answer";
        return {};
    }
    return address;
}

sd_bus* openGreetedBus(const std::string& address, std::uint64_t callMicros) {
    sd_bus* bus = openBus(address);
    if (bus && sd_bus_set_method_call_timeout(bus, callMicros) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

void avoidSilentAccessibilityBus(const std::string& sessionBus, const std::string& error) {
    // Only this process's own session bus is the toolkit's, and only a silent bus makes it wait: with none
    // named it just watches for one to come.
    if (!sessionBus.empty() || error.find("does not answer") == std::string::npos) return;
    silentBecause = error;
    ::setenv("AT_SPI_BUS_ADDRESS", noBus, 1);
}

} // namespace quorvane::platform
