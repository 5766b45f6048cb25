#pragma once

// Finding the accessibility bus, for this folder's readers: its launcher on the session bus names it, and the
// bus there must answer. Every call is bounded by a short time-out, so a launcher or bus that is there but
// does not answer costs a moment at start, not the host.

#include <cstdint>
#include <string>

struct sd_bus;

namespace quorvane::platform {

// The accessibility bus's address (from AT_SPI_BUS_ADDRESS, else from the launcher of the session bus at
// `sessionBus`, empty: this session's), once a call there was answered; empty, with `error` saying why, when
// there is none or it does not answer.
std::string answeringAccessibilityBus(const std::string& sessionBus, std::string& error);

// A connection of its own to the bus at `address` whose greeting has finished, its method calls bounded by
// `callMicros`; null when it cannot be made or the bus does not greet in time. A connection left half-greeted
// is dropped by sd-bus itself 90 s after it was started, at the first call after that: none is handed out.
sd_bus* openGreetedBus(const std::string& address, std::uint64_t callMicros);

// Points this process's toolkit at no accessibility bus when the one named does not answer (`sessionBus` as
// above). Qt's own bridge reads the launcher's status with blocking calls of 25 s at the first label it
// draws; an address that cannot be reached makes it give up at once. Call before the first window is made.
void avoidSilentAccessibilityBus(const std::string& sessionBus, const std::string& error);

} // namespace quorvane::platform
