#pragma once

// The questions this folder's readers ask of the objects on the accessibility bus, spoken directly over D-Bus
// as the toolkits answer them. Each call is bounded by its connection's method-call time-out.

#include <atspi/atspi-constants.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quorvane::platform::accessible {

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* registryName = "org.a11y.atspi.Registry";
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";

// An object: the connection of the program that shows it, and its path there.
struct Ref {
    std::string bus, path;
    bool operator<(const Ref& other) const { return std::tie(bus, path) < std::tie(other.bus, other.path); }
    bool operator==(const Ref&) const = default;
};

// A call's reply and error, let go together.
class Reply {
public:
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
};

using States = std::array<std::uint32_t, 2>;

// The desktop: its children are the programs on the bus.
inline Ref desktop() {
    return {registryName, rootPath};
}

std::vector<Ref> children(sd_bus* bus, const Ref& of);
// `timedOut`: the program is there but did not answer in time.
std::optional<std::uint32_t> role(sd_bus* bus, const Ref& of, bool* timedOut = nullptr);
States states(sd_bus* bus, const Ref& of);
bool has(const States& states, AtspiStateType state);
std::string name(sd_bus* bus, const Ref& of);
// An object a method answers with, or one a property holds ("(so)"); none for the bus's null object.
std::optional<Ref> objectFrom(sd_bus_message* message);
std::optional<Ref> parent(sd_bus* bus, const Ref& of);
// The process of a program's connection to the bus.
std::optional<std::int32_t> processOf(sd_bus* bus, const std::string& connection);

} // namespace quorvane::platform::accessible
