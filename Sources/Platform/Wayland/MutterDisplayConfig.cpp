/*
 * Reads, applies and watches the compositor's monitor arrangement through blocking sd-bus calls on
 * the shared MutterConnection. A call holds the connection's lock until its reply or error text
 * has been copied out, and wakes the reader thread afterwards, whether it succeeded or not. A
 * state is parsed strictly in the order of the reply, and its serial is what a caller passes back
 * when applying a configuration based on it. The change signal arrives inside bus handling, so it
 * is only passed on to the connection's deferred work, from where the callback may call the bus
 * again.
 */
#include "Platform/Wayland/MutterDisplayConfig.hpp"

#include "Platform/Wayland/MutterConnection.hpp"

#include <memory>

namespace quorvane::platform {

namespace {

constexpr const char* displayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* displayConfigPath = "/org/gnome/Mutter/DisplayConfig";

// Drops the reference when the holder leaves scope, so the early returns below need no unref of
// their own.
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Strings read from a message point into that message, so they are copied before it is released.
// Null becomes an empty string, and the copy is cut at 256 bytes to bound what a reply can make
// the host keep.
std::string text(const char* s) {
    return s ? std::string(s).substr(0, 256) : std::string();
}

// A variant of a vardict entry read as a boolean when it is one; skipped otherwise.
bool readFlag(sd_bus_message* m, const char* contents) {
    // An int, not a bool: sd-bus writes a whole int for type "b" and would write past a smaller
    // variable.
    int flag = 0;
    if (contents && std::string(contents) == "b")
        sd_bus_message_read(m, "v", "b", &flag);
    else
        sd_bus_message_skip(m, "v");
    return flag != 0;
}

// Expects the caller to have entered the mode's struct and to leave it afterwards. The fields are
// taken in the order of the signature siiddada{sv}, since reading a message only moves forward.
MutterMode readMode(sd_bus_message* m) {
    MutterMode mode;
    const char* id = nullptr;
    // Read only to get past its field; it is not kept.
    double preferredScale = 1;
    sd_bus_message_read(m, "siidd", &id, &mode.width, &mode.height, &mode.refresh, &preferredScale);
    mode.id = text(id);
    if (sd_bus_message_enter_container(m, 'a', "d") > 0) {
        double scale = 0;
        // Scales beyond 32 are still read, just not kept: sd-bus refuses to leave an array that
        // has not been read to its end.
        while (sd_bus_message_read(m, "d", &scale) > 0)
            if (mode.scales.size() < 32) mode.scales.push_back(scale);
        sd_bus_message_exit_container(m);
    }
    if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
        // Entering returns 0 once the array has no further entry, which ends the loop; a negative
        // error ends it too.
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            char kind = 0;
            const char* contents = nullptr;
            // Peeking does not move the read position. For a variant, `contents` is the signature
            // of the value inside, such as "b", which readFlag checks before reading.
            sd_bus_message_peek_type(m, &kind, &contents);
            const std::string name = text(key);
            if (name == "is-current")
                mode.current = readFlag(m, contents);
            else if (name == "is-preferred")
                mode.preferred = readFlag(m, contents);
            else
                sd_bus_message_skip(m, "v");
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
    }
    return mode;
}

// Appends the reply's monitors to the state; an array that cannot be entered leaves the list as it
// was. Each struct is entered, its identity and modes are read, its properties are skipped, and it
// is left again before the next one.
void readMonitors(sd_bus_message* m, MutterDisplayState& state) {
    if (sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})") <= 0) return;
    while (sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}") > 0) {
        MutterMonitorState monitor;
        const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
        sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial);
        monitor.connector = text(connector);
        monitor.vendor = text(vendor);
        monitor.product = text(product);
        monitor.serial = text(serial);
        if (sd_bus_message_enter_container(m, 'a', "(siiddada{sv})") > 0) {
            while (sd_bus_message_enter_container(m, 'r', "siiddada{sv}") > 0) {
                if (monitor.modes.size() < 512) monitor.modes.push_back(readMode(m));
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
        }
        // The monitor's own properties are not used, but must be passed over before the struct can
        // be left.
        sd_bus_message_skip(m, "a{sv}");
        sd_bus_message_exit_container(m);
        // The struct has been left by now, so dropping a monitor beyond the 64th does not disturb
        // the read position.
        if (state.monitors.size() < 64) state.monitors.push_back(std::move(monitor));
    }
    sd_bus_message_exit_container(m);
}

// Must run after readMonitors, because the logical monitors follow the monitors in the reply. The
// monitors of each are kept by connector alone, in the order given.
void readLogical(sd_bus_message* m, MutterDisplayState& state) {
    if (sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})") <= 0) return;
    while (sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}") > 0) {
        MutterLogicalMonitor logical;
        int primary = 0;
        sd_bus_message_read(m, "iidub", &logical.x, &logical.y, &logical.scale, &logical.transform, &primary);
        logical.primary = primary != 0;
        if (sd_bus_message_enter_container(m, 'a', "(ssss)") > 0) {
            // The three other strings are read because the struct is read whole; only the
            // connector is kept.
            const char *connector = nullptr, *a = nullptr, *b = nullptr, *c = nullptr;
            while (sd_bus_message_read(m, "(ssss)", &connector, &a, &b, &c) > 0)
                if (logical.monitors.size() < 64) logical.monitors.push_back(text(connector));
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_skip(m, "a{sv}");
        sd_bus_message_exit_container(m);
        if (state.logical.size() < 64) state.logical.push_back(std::move(logical));
    }
    sd_bus_message_exit_container(m);
}

// Takes the layout mode from the reply's last section. If the property is missing or is not a "u",
// the state keeps its default of 1.
void readProperties(sd_bus_message* m, MutterDisplayState& state) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        char kind = 0;
        const char* contents = nullptr;
        sd_bus_message_peek_type(m, &kind, &contents);
        if (text(key) == "layout-mode" && contents && std::string(contents) == "u")
            sd_bus_message_read(m, "v", "u", &state.layoutMode);
        else
            sd_bus_message_skip(m, "v");
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
}

// Watches one signal on the shared connection for the life of the process.
bool watch(const char* sender, const char* path, const char* interface, const char* member,
           std::function<void(sd_bus_message*)> handler) {
    std::string why;
    auto connection = MutterConnection::shared(why);
    if (!connection) return false;
    // Kept for the process: the handler outlives every caller.
    auto* kept = new std::function<void(sd_bus_message*)>(std::move(handler));
    std::lock_guard guard(connection->lock());
    // With no slot asked for, sd-bus ties the match to the bus itself, so it lasts as long as the
    // connection. A null sender matches the signal from any sender.
    const int r = sd_bus_match_signal(
        connection->bus(), nullptr, sender, path, interface, member,
        [](sd_bus_message* m, void* data, sd_bus_error*) {
            (*static_cast<std::function<void(sd_bus_message*)>*>(data))(m);
            // Zero lets other handlers see the same message; a positive value would end its
            // handling here.
            return 0;
        },
        kept);
    // Adding the match waits for the bus daemon's answer, and signals may have been read during
    // that wait.
    connection->wake();
    return r >= 0;
}

} // namespace

// The pointer leads into `modes`, so it holds only while this state lives and the list is
// unchanged. Null when no mode is marked current.
const MutterMode* MutterMonitorState::currentMode() const {
    for (const auto& mode : modes)
        if (mode.current) return &mode;
    return nullptr;
}

// Null for an unknown connector; otherwise a pointer into this state, to be used no longer than
// the state itself.
const MutterMonitorState* MutterDisplayState::monitor(const std::string& connector) const {
    for (const auto& m : monitors)
        if (m.connector == connector) return &m;
    return nullptr;
}

// Finds the logical monitor that lists the connector, at whatever position, so mirrored monitors
// lead to the same one. Null when none lists it.
const MutterLogicalMonitor* MutterDisplayState::logicalOf(const std::string& connector) const {
    for (const auto& l : logical)
        for (const auto& c : l.monitors)
            if (c == connector) return &l;
    return nullptr;
}

std::optional<MutterDisplayState> readMutterDisplays() {
    std::string why;
    auto connection = MutterConnection::shared(why);
    if (!connection) return std::nullopt;
    std::lock_guard guard(connection->lock());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(connection->bus(), displayConfigName, displayConfigPath,
                                     displayConfigName, "GetCurrentState", &error, &raw, "");
    sd_bus_error_free(&error);
    connection->wake();
    if (r < 0) return std::nullopt;
    // Declared after the guard, so the message is released before the lock is.
    Message reply(raw);
    MutterDisplayState state;
    if (sd_bus_message_read(raw, "u", &state.serial) < 0) return std::nullopt;
    // These three follow the order of the reply's sections and must not be swapped. A section that
    // cannot be entered leaves its part of the state at the defaults.
    readMonitors(raw, state);
    readLogical(raw, state);
    readProperties(raw, state);
    return state;
}

// The result is turned round from the usual: an empty optional means success, a string is the
// reason for failure. The message is built by hand, container by container, because the number of
// logical monitors and of their monitors varies.
std::optional<std::string> applyMutterDisplays(std::uint32_t serial,
                                               const std::vector<MutterLogicalConfig>& logical) {
    std::string why;
    auto connection = MutterConnection::shared(why);
    if (!connection) return why;
    std::lock_guard guard(connection->lock());
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(connection->bus(), &raw, displayConfigName, displayConfigPath,
                                       displayConfigName, "ApplyMonitorsConfig") < 0)
        return std::string("the call could not be made");
    Message call(raw);
    // 1: for this login session only, forgotten when the monitors change or the session ends.
    sd_bus_message_append(raw, "uu", serial, 1u);
    sd_bus_message_open_container(raw, 'a', "(iiduba(ssa{sv}))");
    for (const auto& l : logical) {
        sd_bus_message_open_container(raw, 'r', "iiduba(ssa{sv})");
        // The arguments are variadic and are not converted, so each one's type must match its
        // signature letter: int for "i" and "b", double for "d", a 32-bit unsigned for "u".
        sd_bus_message_append(raw, "iidub", l.x, l.y, l.scale, l.transform, int(l.primary));
        sd_bus_message_open_container(raw, 'a', "(ssa{sv})");
        // The closing 0 is the number of entries in a{sv}: no properties are given for the
        // monitor.
        for (const auto& [connector, mode] : l.monitors)
            sd_bus_message_append(raw, "(ssa{sv})", connector.c_str(), mode.c_str(), 0);
        sd_bus_message_close_container(raw);
        sd_bus_message_close_container(raw);
    }
    sd_bus_message_close_container(raw);
    // Again an entry count of 0: the configuration carries no properties of its own.
    sd_bus_message_append(raw, "a{sv}", 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // A timeout of 0 means sd-bus's default. No reply is asked for, since only success or failure
    // matters.
    const int r = sd_bus_call(connection->bus(), raw, 0, &error, nullptr);
    std::optional<std::string> refused;
    // The text is copied before the error that owns it is freed. Without a message, a result of
    // -110 reads "error 110".
    if (r < 0) refused = error.message ? text(error.message) : "error " + std::to_string(-r);
    sd_bus_error_free(&error);
    connection->wake();
    return refused;
}

// As with applyMutterDisplays, an empty result means the compositor accepted the change.
std::optional<std::string> setMutterPowerSave(int mode) {
    std::string why;
    auto connection = MutterConnection::shared(why);
    if (!connection) return why;
    std::lock_guard guard(connection->lock());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_set_property(connection->bus(), displayConfigName, displayConfigPath,
                                      displayConfigName, "PowerSaveMode", &error, "i", mode);
    std::optional<std::string> refused;
    if (r < 0)
        refused = "the compositor refused (" +
                  (error.message ? text(error.message) : "error " + std::to_string(-r)) + ")";
    sd_bus_error_free(&error);
    connection->wake();
    return refused;
}

std::optional<int> mutterPowerSave() {
    std::string why;
    auto connection = MutterConnection::shared(why);
    if (!connection) return std::nullopt;
    std::lock_guard guard(connection->lock());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int mode = 0;
    // The trivial getter writes straight into `mode`, so the type letter and the variable must
    // agree: 'i' and int.
    const int r = sd_bus_get_property_trivial(connection->bus(), displayConfigName, displayConfigPath,
                                              displayConfigName, "PowerSaveMode", &error, 'i', &mode);
    sd_bus_error_free(&error);
    connection->wake();
    if (r < 0) return std::nullopt;
    return mode;
}

bool watchMutterDisplays(std::function<void()> changed) {
    std::string why;
    auto connection = MutterConnection::shared(why);
    if (!connection) return false;
    // The handler is never freed, so a strong pointer in it would keep the connection alive for
    // good.
    std::weak_ptr<MutterConnection> weak = connection;
    // Shared, so each deferred call holds the same callback instead of a copy with state of its
    // own.
    auto tell = std::make_shared<std::function<void()>>(std::move(changed));
    return watch(nullptr, displayConfigPath, displayConfigName, "MonitorsChanged",
                 [weak, tell](sd_bus_message*) {
                     if (auto c = weak.lock()) c->later([tell] { (*tell)(); });
                 });
}

} // namespace quorvane::platform
