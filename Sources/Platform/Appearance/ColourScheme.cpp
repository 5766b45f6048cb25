// The settings portal's colour scheme over sd-bus, on a connection and a thread of the watch's own.

#include "Platform/Appearance/ColourScheme.hpp"

#include "Platform/Log.hpp"
#include "Platform/Session/BusPump.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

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

// Follows the portal on a connection of its own, which is made again when the session bus comes back (its
// daemon ended and a new one started at the same address): the match is set again and the scheme read anew.
class SchemeWatch {
public:
    SchemeWatch(Bus bus, std::function<void(ColourScheme)> onChange, const std::string& address)
        : onChange_(std::move(onChange)),
          pump_(std::move(bus),
                BusPump::Rejoin{address, [address] { return openBus(BusKind::session, address); },
                                [this](sd_bus* again) { return attach(again, false); },
                                "appearance: the session bus is back; the colour scheme is followed again"}) {
    }
    bool start() { return attach(pump_.bus(), true) && pump_.start(); }

private:
    // Matched before the first read, so that no change falls between the two. A portal that does not answer
    // on a bus come back may start later: its changes are heard all the same.
    bool attach(sd_bus* bus, bool first) {
        if (sd_bus_match_signal(bus, nullptr, portal, portalPath, settings, "SettingChanged",
                                &SchemeWatch::heard, this) < 0)
            return false;
        bool tooOld = false;
        auto now = ask(bus, "ReadOne", &tooOld);
        if (!now && tooOld) now = ask(bus, "Read");
        if (now) onChange_(*now);
        return now || !first;
    }

    static int heard(sd_bus_message* message, void* self, sd_bus_error*) {
        const char* space = nullptr;
        const char* key = nullptr;
        if (sd_bus_message_read(message, "ss", &space, &key) < 0) return 0;
        if (std::strcmp(space, appearance) != 0 || std::strcmp(key, schemeKey) != 0) return 0;
        if (const auto scheme = schemeIn(message)) static_cast<SchemeWatch*>(self)->onChange_(*scheme);
        return 0;
    }

    std::function<void(ColourScheme)> onChange_;
    BusPump pump_;
};

} // namespace

std::shared_ptr<void> watchColourScheme(std::function<void(ColourScheme)> onChange,
                                        const std::string& address) {
    Bus bus = openBus(BusKind::session, address);
    if (!bus) {
        platformLog("appearance: no session bus; the colour scheme read at start stays, later changes are "
                    "not followed");
        return nullptr;
    }
    auto watch = std::make_shared<SchemeWatch>(std::move(bus), std::move(onChange), address);
    if (!watch->start()) {
        platformLog("appearance: no settings portal answers; the colour scheme read at start stays, later "
                    "changes are not followed");
        return nullptr;
    }
    return watch;
}

} // namespace quorvane::platform
