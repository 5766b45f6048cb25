#pragma once

// A session bus ended and started again at the same address, as a desktop restarting its bus does: the
// programs on it lose their connections, and a new daemon (with another identity) listens where the old one
// did.

#include "Support/TestServers.hpp"

#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvane::testing {

// The process of the bus daemon at `address`, as the bus itself says; 0 when it cannot be asked.
inline pid_t busDaemon(const std::string& address) {
    sd_bus* bus = nullptr;
    pid_t pid = 0;
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
        sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        std::uint32_t answered = 0;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", &error, &reply, "s",
                               "org.freedesktop.DBus") >= 0 &&
            sd_bus_message_read(reply, "u", &answered) >= 0)
            pid = pid_t(answered);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    return pid;
}

struct RestartedBus {
    // The new daemon, and its address (the same socket, without the old daemon's identity).
    std::unique_ptr<ChildProcess> daemon;
    std::string address;
    // Why there is none.
    std::string failed;
};

// Ends the daemon of the session bus at `address` ("unix:path=...") with SIGTERM and, once its socket is
// gone, starts a new one there; `runtime` is the runtime folder of the services it starts on demand (the
// accessibility bus's launcher puts its bus there). Ready once the new daemon answers.
inline RestartedBus restartBus(const std::string& address, const std::filesystem::path& runtime) {
    RestartedBus restarted;
    const auto start = address.find("path=");
    if (start == std::string::npos) return {nullptr, {}, "not a socket path: " + address};
    const std::string path = address.substr(start + 5, address.find(',', start) - start - 5);
    const auto daemon = busDaemon(address);
    if (daemon <= 0 || ::kill(daemon, SIGTERM) != 0) return {nullptr, {}, "the bus daemon was not found"};
    if (!eventually([&] { return !std::filesystem::exists(path); }, std::chrono::seconds(10)))
        return {nullptr, {}, "the bus daemon did not end: " + path};
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    restarted.address = "unix:path=" + path;
    restarted.daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=" + restarted.address},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.string()}, std::nullopt,
        (runtime / "dbus-daemon.log").string());
    if (!eventually([&] { return busDaemon(restarted.address) > 0; }, std::chrono::seconds(10)))
        return {nullptr, {}, "the new bus daemon did not answer: " + logTail(runtime / "dbus-daemon.log")};
    return restarted;
}

} // namespace quorvane::testing
