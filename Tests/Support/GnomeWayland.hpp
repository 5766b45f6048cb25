#pragma once

// A GNOME Wayland desktop of its own for the host's tests: a private session bus, PipeWire with WirePlumber,
// and the compositor running headless with one virtual monitor, all in a private runtime folder. Null where
// the compositor, PipeWire or WirePlumber is not installed; throws ServerDidNotStart with the logs where one
// is installed but the desktop does not come up.

#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::testing {

class GnomeWayland {
public:
    // `settings`: the desktop's settings (GSettings in the key file form, "[org/gnome/mutter]\nkey=value"),
    // read by the servers and by the programs started with environment(); none: each has the defaults.
    static std::unique_ptr<GnomeWayland> start(int width, int height, std::string settings = {}) {
        for (const char* program : {"mutter", "pipewire", "wireplumber", "dbus-daemon"})
            if (!installed(program)) return nullptr;
        auto desktop = std::unique_ptr<GnomeWayland>(new GnomeWayland());
        desktop->settings_ = std::move(settings);
        desktop->begin(width, height);
        return desktop;
    }

    // What a program on this desktop is started with (the host's PipeWire is found through
    // PIPEWIRE_RUNTIME_DIR, so that its own XDG_RUNTIME_DIR may be elsewhere).
    std::vector<std::string> environment() const {
        std::vector<std::string> out{
            "XDG_SESSION_TYPE=wayland", "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
            // By its whole path: a program's own runtime folder may be elsewhere.
            "WAYLAND_DISPLAY=" + (run() / "wayland-0").string(), "PIPEWIRE_RUNTIME_DIR=" + run().string(),
            "XDG_RUNTIME_DIR=" + run().string()};
        // The desktop's settings where it has its own, shared with the servers; else each its defaults.
        if (settings_.empty()) {
            out.push_back("GSETTINGS_BACKEND=memory");
        } else {
            out.push_back("GSETTINGS_BACKEND=keyfile");
            out.push_back("XDG_CONFIG_HOME=" + (folder_.path() / "home/.config").string());
        }
        return out;
    }
    std::filesystem::path run() const { return folder_.path() / "run"; }
    // Ends the compositor at once, as a crash would.
    void killCompositor() { mutter_->signal(SIGKILL); }
    // The compositor's monitors and their arrangement as it tells them now (its count of changes left out),
    // to compare one moment with another; empty when it does not answer.
    std::string monitors() const {
        const auto out = folder_.path() / "monitors.out";
        std::filesystem::remove(out);
        ChildProcess ask({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Mutter.DisplayConfig",
                          "/org/gnome/Mutter/DisplayConfig",
                          "org.gnome.Mutter.DisplayConfig.GetCurrentState"},
                         {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()}, std::nullopt, out.string());
        if (!eventually([&] { return !ask.running(); }, std::chrono::seconds(10)) || ask.exitStatus() != 0)
            return {};
        auto text = readAll(out);
        // The reply's header and the serial are the first two lines.
        for (int line = 0; line < 2 && text.find('\n') != std::string::npos; ++line)
            text.erase(0, text.find('\n') + 1);
        return text;
    }
    const SessionBus& bus() const { return *bus_; }
    pid_t compositorPid() const { return mutter_->pid(); }
    // Every server's log, for a failure message.
    std::string logs() const {
        std::string all;
        for (const char* name : {"pipewire.log", "wireplumber.log", "mutter.log"})
            all += logTail(folder_.path() / name, 3000);
        return all;
    }

private:
    GnomeWayland() = default;

    void begin(int width, int height) {
        bus_ = SessionBus::start();
        std::filesystem::create_directories(run());
        ::chmod(run().c_str(), 0700);
        std::filesystem::create_directories(folder_.path() / "home");
        std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                                     "XDG_RUNTIME_DIR=" + run().string(),
                                     "HOME=" + (folder_.path() / "home").string(),
                                     "XDG_SESSION_TYPE=wayland",
                                     "DISPLAY=",
                                     "GSETTINGS_BACKEND=memory"};
        if (!settings_.empty()) {
            std::filesystem::create_directories(settingsFile().parent_path());
            std::ofstream(settingsFile()) << settings_ << "\n";
            env.back() = "GSETTINGS_BACKEND=keyfile";
            env.push_back("XDG_CONFIG_HOME=" + (folder_.path() / "home/.config").string());
        }
        pipewire_ = std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire"}, env, std::nullopt,
                                                   (folder_.path() / "pipewire.log").string());
        if (!eventually([&] { return std::filesystem::exists(run() / "pipewire-0"); },
                        std::chrono::seconds(30)))
            throw ServerDidNotStart("PipeWire did not make its socket\n" + logs());
        wireplumber_ =
            std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"}, env, std::nullopt,
                                           (folder_.path() / "wireplumber.log").string());
        mutter_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                     std::to_string(width) + "x" + std::to_string(height)},
            env, std::nullopt, (folder_.path() / "mutter.log").string());
        // Up once its Wayland socket is there and its remote-desktop service answers on the bus.
        const bool up = eventually(
            [&] {
                if (!mutter_->running() || !std::filesystem::exists(run() / "wayland-0")) return false;
                const auto out = folder_.path() / "ask.out";
                std::filesystem::remove(out);
                ChildProcess ask({"dbus-send", "--session", "--print-reply",
                                  "--dest=org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                                  "org.freedesktop.DBus.Properties.Get", "string:org.gnome.Mutter.ScreenCast",
                                  "string:Version"},
                                 env, std::nullopt, out.string());
                return eventually([&] { return !ask.running(); }, std::chrono::seconds(10)) &&
                       ask.exitStatus() == 0;
            },
            std::chrono::seconds(60));
        if (!up) throw ServerDidNotStart("the headless compositor did not come up\n" + logs());
    }

    std::filesystem::path settingsFile() const {
        return folder_.path() / "home/.config/glib-2.0/settings/keyfile";
    }

    TempFolder folder_;
    std::string settings_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<ChildProcess> pipewire_, wireplumber_, mutter_;
};

} // namespace quorvane::testing
