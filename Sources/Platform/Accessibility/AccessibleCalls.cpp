/*
 * Single blocking questions to objects on the accessibility bus, with the replies turned into
 * plain values. A Ref supplies both the destination and the object path of a call, and nothing is
 * kept between calls. Failures do not throw: they come back as an empty list, no value, zero bits
 * or an empty string, so an empty answer can also mean a failed call. Replies are owned by a local
 * Reply, and what is returned is copied out before it goes.
 */
#include "Platform/Accessibility/AccessibleCalls.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace quorvane::platform::accessible {

std::vector<Ref> children(sd_bus* bus, const Ref& of) {
    std::vector<Ref> out;
    Reply r;
    if (sd_bus_call_method(bus, of.bus.c_str(), of.path.c_str(), accessibleInterface, "GetChildren", &r.error,
                           &r.message, "") < 0)
        return out;
    if (sd_bus_message_enter_container(r.message, 'a', "(so)") <= 0) return out;
    const char* name = nullptr;
    const char* path = nullptr;
    // The two pointers lead into the message, so the Ref copies the strings while the reply is
    // still held. An entry that cannot be read ends the loop and keeps those before it.
    while (sd_bus_message_read(r.message, "(so)", &name, &path) > 0)
        out.push_back({name, path});
    sd_bus_message_exit_container(r.message);
    return out;
}

std::optional<std::uint32_t> role(sd_bus* bus, const Ref& of, bool* timedOut) {
    Reply r;
    std::uint32_t value = 0;
    const int called = sd_bus_call_method(bus, of.bus.c_str(), of.path.c_str(), accessibleInterface,
                                          "GetRole", &r.error, &r.message, "");
    // Written on success too, so a caller's flag is not left over from an earlier call.
    if (timedOut) *timedOut = called == -ETIMEDOUT;
    if (called < 0 || sd_bus_message_read(r.message, "u", &value) < 0) return std::nullopt;
    return value;
}

// The state's number picks a word and a bit in it: 33 is bit 1 of word 1. Numbers from 64 up
// answer false instead of reading past the array.
bool has(const States& states, AtspiStateType state) {
    const auto bit = unsigned(state);
    return bit < 64 && (states[bit / 32] >> (bit % 32)) & 1u;
}

States states(sd_bus* bus, const Ref& of) {
    States out{0, 0};
    Reply r;
    const void* words = nullptr;
    std::size_t size = 0;
    if (sd_bus_call_method(bus, of.bus.c_str(), of.path.c_str(), accessibleInterface, "GetState", &r.error,
                           &r.message, "") < 0 ||
        sd_bus_message_read_array(r.message, 'u', &words, &size) < 0)
        return out;
    const auto* w = static_cast<const std::uint32_t*>(words);
    // The size is in bytes: 8 fill both words, 4 leave the second zero, and words past the second
    // are dropped.
    for (std::size_t i = 0; i < 2 && i < size / 4; ++i)
        out[i] = w[i];
    return out;
}

std::string name(sd_bus* bus, const Ref& of) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* text = nullptr;
    std::string out;
    if (sd_bus_get_property_string(bus, of.bus.c_str(), of.path.c_str(), accessibleInterface, "Name", &error,
                                   &text) >= 0 &&
        text)
        out = text;
    // The string is the caller's to free, and freeing null after a failed call does nothing.
    std::free(text);
    sd_bus_error_free(&error);
    return out;
}

std::optional<Ref> objectFrom(sd_bus_message* message) {
    const char* name = nullptr;
    const char* path = nullptr;
    if (!message || sd_bus_message_read(message, "(so)", &name, &path) < 0 || !name || !path || !*name)
        return std::nullopt;
    if (std::string_view(path) == "/org/a11y/atspi/null") return std::nullopt;
    return Ref{name, path};
}

std::optional<Ref> parent(sd_bus* bus, const Ref& of) {
    Reply r;
    if (sd_bus_get_property(bus, of.bus.c_str(), of.path.c_str(), accessibleInterface, "Parent", &r.error,
                            &r.message, "(so)") < 0)
        return std::nullopt;
    // sd-bus has already opened the property's variant, so the pair reads like a method's answer.
    return objectFrom(r.message);
}

std::optional<std::int32_t> processOf(sd_bus* bus, const std::string& connection) {
    Reply r;
    std::uint32_t pid = 0;
    // The bus daemon answers this itself, so a program that hangs can still be identified.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", &r.error, &r.message, "s", connection.c_str()) < 0 ||
        sd_bus_message_read(r.message, "u", &pid) < 0 || pid == 0)
        return std::nullopt;
    return std::int32_t(pid);
}

} // namespace quorvane::platform::accessible
