// The desktop of GNOME's Wayland session as the host's watchers and actions see it: idle time from the
// compositor's idle monitor, display sleep through its power-save mode, the screen saver (the shell's screen
// shield), and workspaces, window switching, the overview and the app grid by pressing GNOME's own shortcuts
// for them through the session's remote-desktop keyboard (so they go only while a device is connected).
// Which apps are open the compositor does not tell another program.

#include "Platform/Log.hpp"
#include "Platform/Wayland/GnomeShortcuts.hpp"
#include "Platform/Wayland/MutterConnection.hpp"
#include "Platform/Wayland/MutterDisplayConfig.hpp"
#include "Platform/Wayland/WaylandState.hpp"
#include "Platform/Workspace/Workspace.hpp"

namespace quorvane::platform {

namespace {

constexpr const char* windowKeys = "org.gnome.desktop.wm.keybindings";
constexpr const char* shellKeys = "org.gnome.shell.keybindings";

// Whether a program holds `name` on the bus now.
bool answers(sd_bus* bus, const char* name) {
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name) < 0 ||
        !reply)
        return false;
    int has = 0;
    sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    return has != 0;
}

class WaylandWorkspace final : public Workspace {
public:
    explicit WaylandWorkspace(std::shared_ptr<WaylandState> state) : state_(std::move(state)) {}

    std::optional<double> secondsIdle() override {
        std::string why;
        const auto connection = MutterConnection::shared(why);
        if (!connection) return std::nullopt;
        std::lock_guard guard(connection->lock());
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(connection->bus(), "org.gnome.Mutter.IdleMonitor",
                                         "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
                                         "GetIdletime", nullptr, &reply, "");
        connection->wake();
        if (r < 0 || !reply) return std::nullopt;
        std::uint64_t millis = 0;
        const bool read = sd_bus_message_read(reply, "t", &millis) >= 0;
        sd_bus_message_unref(reply);
        if (!read) return std::nullopt;
        return double(millis) / 1000.0;
    }
    std::optional<bool> displaysAsleep() override {
        const auto mode = mutterPowerSave();
        if (!mode) return std::nullopt;
        return *mode != 0;
    }
    // The compositor resets its idle time only for its own tests; the session's input counts as use anyway.
    bool resetIdle() override { return false; }
    // The shell's screen shield, which on GNOME is the screen saver.
    bool startScreenSaver() override {
        std::string why;
        const auto connection = MutterConnection::shared(why);
        if (!connection) return false;
        std::lock_guard guard(connection->lock());
        const int r = sd_bus_call_method(connection->bus(), "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                         "org.gnome.ScreenSaver", "SetActive", nullptr, nullptr, "b", 1);
        connection->wake();
        return r >= 0;
    }
    bool sleepDisplays() override { return !setMutterPowerSave(3); }
    bool switchWorkspace(int step) override {
        return press(windowKeys, step < 0 ? "switch-to-workspace-left" : "switch-to-workspace-right");
    }
    bool toggleShowDesktop() override { return press(windowKeys, "show-desktop"); }
    std::vector<std::string> openApps() override { return {}; }
    bool listsApps() const override { return false; }
    bool switchWindow(bool sameApp) override {
        return press(windowKeys, sameApp ? "switch-group" : "switch-applications");
    }
    // The overview and the app grid are the shell's; without it running nothing is pressed.
    bool showOverview() override { return shellRuns() && press(shellKeys, "toggle-overview"); }
    bool showApps() override { return shellRuns() && press(shellKeys, "toggle-application-view"); }

private:
    bool shellRuns() {
        std::string why;
        const auto connection = MutterConnection::shared(why);
        if (!connection) return false;
        std::lock_guard guard(connection->lock());
        const bool runs = answers(connection->bus(), "org.gnome.Shell");
        connection->wake();
        return runs;
    }

    // GNOME's own shortcut for `key`, pressed through the session's keyboard; false without a shortcut or a
    // session.
    bool press(const char* schema, const char* key) {
        const auto chord = gnomeShortcut(schema, key);
        if (!chord) {
            platformLog(std::string("desktop: GNOME has no shortcut set for ") + key);
            return false;
        }
        std::shared_ptr<MutterSession> session;
        {
            std::lock_guard guard(state_->lock);
            session = state_->session.lock();
        }
        if (!session) return false;
        platformLog("desktop: pressing " + chord->label + ", GNOME's shortcut for " + key);
        for (const auto sym : chord->modifiers)
            session->keysym(sym, true);
        const auto tap = [&](bool down) {
            if (chord->keysym) session->keysym(*chord->keysym, down);
            if (chord->linuxKey) session->key(*chord->linuxKey, down);
        };
        tap(true);
        tap(false);
        for (auto it = chord->modifiers.rbegin(); it != chord->modifiers.rend(); ++it)
            session->keysym(*it, false);
        std::function<void()> pressed;
        {
            std::lock_guard guard(state_->lock);
            pressed = state_->onPressed;
        }
        if (pressed) pressed();
        return true;
    }

    const std::shared_ptr<WaylandState> state_;
};

} // namespace

std::shared_ptr<Workspace> makeWaylandWorkspace(std::shared_ptr<WaylandState> state) {
    return std::make_shared<WaylandWorkspace>(std::move(state));
}

} // namespace quorvane::platform
