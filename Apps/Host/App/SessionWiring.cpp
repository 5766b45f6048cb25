#include "Host/App/SessionWiring.hpp"

#include "Host/Apps/AppCatalog.hpp"
#include "Host/Apps/DockProvider.hpp"
#include "Host/Diagnostics/GamepadSelfTest.hpp"
#include "Host/Diagnostics/StandInPads.hpp"
#include "Host/Diagnostics/StillScreenTest.hpp"
#include "Host/Displays/DisplayManager.hpp"
#include "Host/Input/DesktopActions.hpp"
#include "Host/Input/SessionShortcuts.hpp"
#include "Host/Server/Tailscale.hpp"
#include "Platform/Accessibility/AppMenus.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Platform/Input/LocalDevices.hpp"
#include "Platform/Input/VirtualHid.hpp"
#include "Platform/Wayland/MutterBus.hpp"
#include "Platform/Wayland/WaylandDesktop.hpp"
#include "Platform/X11/X11ScreenCapture.hpp"
#include "Platform/X11/XProbe.hpp"

#include <cstdlib>
#include <unistd.h>

namespace quorvane::host {

namespace {

bool hasDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

} // namespace

std::shared_ptr<SessionAdmission> SessionWiring::make(const HostOptions& options) const {
    auto setup = admission();
    setup.services = machine(options);
    auto parts = desktop(options);
    // The encoders are tried once, off the main thread, as the server starts serving: the first device to
    // connect does not wait, and a copy that quits at once (another one runs) tries nothing.
    auto& tiers = EncoderTiers::shared(options.codecTier);
    setup.warmUp = [&tiers, encode = threads.encode] { encode->async([&tiers] { tiers.available(); }); };
    setup.available = [&tiers] { return tiers.available(); };
    setup.choose = [&tiers](Capabilities client, bool wants444) { return tiers.choose(client, wants444); };
    parts.tiers = &tiers;
    // A Wayland session is shared through its compositor's interfaces, or not at all: its X server (if any)
    // reaches X apps alone.
    const auto wayland = platform::probeWayland();
    if (wayland.shareable()) {
        shareWayland(options, parts, setup);
    } else if (wayland.wayland) {
        log(wayland.refusal());
        parts.refusal = wayland.refusal();
    } else if (hasDisplay()) {
        shareScreen(options, parts, setup);
        shareWindows(parts, setup.services);
    } else {
        log("sessions: no display to share; devices that connect are told the screen cannot be captured");
    }
    setup.services.environment = std::make_shared<DesktopSessionEnvironment>(std::move(parts));
    return SessionAdmission::make(std::move(setup));
}

// Admission's own parts: who may come in, the lid, the path, and what runs as devices come and go.
SessionAdmission::Setup SessionWiring::admission() const {
    SessionAdmission::Setup setup;
    setup.queue = threads.server;
    setup.background = threads.background;
    setup.devices = devices;
    setup.hostName = hostName;
    setup.mediaPort = mediaPort;
    // The lid is read from the session manager as each device arrives.
    if (lid) {
        setup.lidShut = [lid = lid] { return lid->lidShutAndGoingToSleep(); };
        setup.lidMode = [lid = lid] { return lid->mode(); };
    }
    // Whether the display takes posted input (its X server offers XTEST), asked as each device arrives: a
    // device told no knows that its input goes nowhere.
    setup.inputAllowed = [] { return platform::probeWayland().shareable() || platform::probeX().xtest; };
    // A Tailscale peer's path (direct or relayed) from the Tailscale tool, off the server's queue.
    setup.tailscalePath = [](const std::string& address) { return Tailscale::pathKind(address); };
    // The machine's own keyboards and mice through evdev; the blocker logs once when they cannot be read.
    setup.blocker = std::make_shared<LocalInputBlocker>(platform::makeEvdevDevices());
    // The end of a session: the display put to sleep on the main queue (where the display manager lives),
    // or the screen locked through the session manager (logging out locks here too).
    setup.runAction = [lock = lock, mainQueue = threads.main, say = log](SessionEndAction action,
                                                                         const std::string& device) {
        if (action == SessionEndAction::sleepDisplay) {
            if (!hasDisplay() && !platform::probeWayland().shareable())
                return say("end of session: no display to put to sleep");
            mainQueue->async([device] { DisplayManager::shared()->sleepDisplay(device); });
        } else if (action != SessionEndAction::nothing && lock) {
            lock->lockForDevice();
        }
    };
    // The user's own programs for a device that connects or leaves, never waited for.
    setup.deviceConnected = [](const std::string& device) { SessionShortcuts().deviceConnected(device); };
    setup.deviceLeft = [](const std::string& device) { SessionShortcuts().deviceLeft(device); };
    return setup;
}

// What every session shares of this machine.
SessionServices SessionWiring::machine(const HostOptions& options) const {
    SessionServices services;
    services.permissions = permissions;
    services.preferences = preferences;
    services.log = log;
    services.soundStartQueue = threads.sessionBackground;
    services.main = threads.main;
    services.lock = lock;
    // The speakers are silenced by moving what plays onto a sink of the session's own, whose monitor is
    // what the session hears; the real output then plays nothing.
    services.speakers = speakers;
    services.power = power;
    // The prompt watcher looks at the screen for typing; with "--no-input" nothing is typed.
    if (!options.preferences.noInput) services.prompt = prompt;
    DesktopActions::Settings actionSettings;
    actionSettings.noInput = options.preferences.noInput;
    actionSettings.logKeys = options.logKeys;
    // The hot-corner settings as stored now, read afresh at each dwell.
    services.actions = std::make_shared<DesktopActions>(actionSettings, workspace, lock, [store = corners] {
        auto settings = json::Value::object();
        if (!store) return settings;
        store->reload();
        for (const auto& key : store->keys())
            if (key.rfind("wvous-", 0) == 0)
                if (auto value = store->value(key)) settings[key] = *value;
        return settings;
    });
    return services;
}

// What each session's parts are made from, before the display is looked at.
DesktopSessionEnvironment::Parts SessionWiring::desktop(const HostOptions& options) const {
    DesktopSessionEnvironment::Parts parts;
    parts.threads = threads;
    parts.log = log;
    parts.lock = lock;
    parts.input.noInput = options.preferences.noInput;
    parts.input.logKeys = options.logKeys;
    parts.pads = gamepads(options);
    // The element in focus on the accessibility bus; with "--no-input" nothing is typed, so it is not
    // watched.
    if (!options.preferences.noInput) parts.textFocus = textFocus;
    parts.workspace = workspace;
    return parts;
}

// Virtual pads through the kernel's user-space HID driver; stand-ins that log in a scratch run without it.
std::shared_ptr<platform::VirtualHidMaker> SessionWiring::gamepads(const HostOptions& options) const {
    const auto why = GamepadSelfTest::uhidAccess("/dev/uhid");
    if (why && options.scratch && options.standInPads) {
        log("TEST MODE: " + *why + ", so game pads are stand-ins that log what they are given");
        return std::make_shared<StandInPadMaker>(log);
    }
    if (why) {
        log("game controllers: " + *why + ", so a client's controller stays keys and mouse");
        return nullptr;
    }
    log("game controllers: this host may make virtual DualSenses (/dev/uhid), so it offers them");
    return std::make_shared<platform::UhidMaker>();
}

// The X screen with the system's encoders, the pointer's visibility, and virtual displays and black-out
// through RandR; without RandR the host's own screen is shared.
void SessionWiring::shareScreen(const HostOptions& options, DesktopSessionEnvironment::Parts& parts,
                                SessionAdmission::Setup& setup) const {
    parts.screen = platform::makeX11ScreenCapture();
    parts.encoders = platform::systemEncoders();
    parts.capture = options.capture;
    parts.inFrontOfPacer = StillScreenTest::ifAsked(options.stillTest);
    if (const auto cursor = platform::XInput::connect(); cursor && cursor->cursorVisible().has_value())
        parts.cursor = cursor;
    std::string whyNot;
    parts.displayServer = platform::openXDisplayServer({}, &whyNot);
    if (!parts.displayServer)
        return log("virtual display: none can be made here (" + whyNot +
                   "); sessions share this display as it is");
    const auto displays = DisplayManager::shared();
    setup.services.displays = displays;
    setup.setBlackout = [displays, mainQueue = threads.main](bool on) {
        mainQueue->async([displays, on] { displays->setBlackout(on); });
    };
}

// GNOME's Wayland desktop: pictures, input, the cursor and virtual displays of a device's size through the
// compositor's remote-desktop and screen-cast sessions. Its windows cannot be read nor its screens darkened
// by another program, so the window bar, window asks, app menus and black-out are not offered.
void SessionWiring::shareWayland(const HostOptions& options, DesktopSessionEnvironment::Parts& parts,
                                 SessionAdmission::Setup& setup) const {
    const auto desktop = platform::WaylandDesktop::shared();
    parts.wayland = desktop;
    parts.screen = desktop->capture();
    parts.encoders = platform::systemEncoders();
    parts.capture = options.capture;
    parts.inFrontOfPacer = StillScreenTest::ifAsked(options.stillTest);
    parts.displayServer = desktop->displays();
    setup.services.displays = DisplayManager::shared();
    parts.apps = AppCatalog::make(threads.desktop, AppSource::desktop(), log);
    log("Wayland desktop: shared through the compositor's remote-desktop and screen-cast interfaces; the "
        "window bar, window asks, app menus and darkening this computer's screens are not offered here");
}

// The desktop's installed apps, and its windows through the window manager: the Dock (the running apps
// beside the kept ones, on the catalog's queue, shared by the sessions), the window bars, window asks and
// the front app's menus.
void SessionWiring::shareWindows(DesktopSessionEnvironment::Parts& parts, SessionServices& services) const {
    parts.apps = AppCatalog::make(threads.desktop, AppSource::desktop(), log);
    std::string noWindows;
    parts.windows = platform::connectHostWindows({}, noWindows);
    if (!parts.windows)
        return log("window bar and Dock: the desktop's windows cannot be read (" + noWindows +
                   "); not offered");
    DockProvider::Parts dock;
    dock.catalog = parts.apps;
    dock.source = DockProvider::Source::desktop(parts.windows);
    dock.log = log;
    dock.ownPid = std::int32_t(::getpid());
    parts.dock = DockProvider::make(std::move(dock));
    services.windowFiller = parts.filler = windowFiller;
    std::string noMenus;
    parts.menus = platform::connectAppMenus({}, noMenus);
    if (!parts.menus) log("app menus: not offered (" + noMenus + ")");
}

} // namespace quorvane::host
