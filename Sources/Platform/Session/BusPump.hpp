#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <thread>

namespace quorvane::platform {

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

enum class BusKind { system, session };

// The machine's system bus or the user's session bus, or the bus at `address` when one is given (tests stand
// up their own); null when it cannot be reached.
Bus openBus(BusKind kind, const std::string& address);

// Reads a bus's messages on a thread of its own, so that the signal handlers matched on it run there, until
// the pump is destroyed (which stops and joins the thread, then closes the bus) or the bus hangs up, when
// `goneLine` is logged once. A watch keeps its pump as its last member, so that the thread ends before
// anything its handlers reach.
class BusPump {
public:
    BusPump(Bus bus, std::string goneLine);
    ~BusPump();
    BusPump(const BusPump&) = delete;
    BusPump& operator=(const BusPump&) = delete;

    sd_bus* bus() const { return bus_.get(); }
    // Starts reading; false (and no thread) when the thread's stop signal cannot be made.
    bool start();

private:
    void run();

    Bus bus_;
    std::string goneLine_;
    int stop_ = -1;
    std::thread thread_;
};

} // namespace quorvane::platform
