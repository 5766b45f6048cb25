#include "Host/App/SessionWiring.hpp"

#include "Host/Apps/AppCatalog.hpp"
#include "Host/Apps/DockProvider.hpp"
#include "Host/Apps/MenuReader.hpp"
#include "Host/Apps/WindowBar.hpp"
#include "Host/Apps/WindowFinder.hpp"
#include "Platform/Accessibility/AppMenus.hpp"

#include <unistd.h>

#include "Host/Diagnostics/GamepadSelfTest.hpp"
#include "Host/Diagnostics/StandInPads.hpp"
#include "Host/Diagnostics/StillScreenTest.hpp"

#include "Host/Capture/CursorTracker.hpp"
#include "Host/Capture/ScreenCapturePermission.hpp"
#include "Host/Displays/DisplayManager.hpp"
#include "Host/Input/DesktopActions.hpp"
#include "Host/Input/InputInjector.hpp"
#include "Host/Input/PointerHoldWatcher.hpp"
#include "Host/Input/SessionShortcuts.hpp"
#include "Host/Input/TextFocusWatcher.hpp"
#include "Host/Input/VirtualGamepads.hpp"
#include "Host/Server/Tailscale.hpp"
#include "Host/Session/SessionInput.hpp"
#include "Host/Sound/AudioCapture.hpp"
#include "Platform/Audio/SoundCapture.hpp"
#include "Platform/Clipboard/QtPasteboard.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Platform/Input/LocalDevices.hpp"
#include "Platform/Input/VirtualHid.hpp"
#include "Platform/X11/X11Cursor.hpp"
#include "Platform/X11/X11ScreenCapture.hpp"
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace quorvane::host {

namespace {

// The XTest injector behind the session's small input interface. Pointer input acts on the display the
// session shows; its area is read when the session points at it, not at every event.
class XTestInjector final : public SessionInjector {
public:
    XTestInjector(std::shared_ptr<InputInjector> injector, std::shared_ptr<platform::ScreenCapture> screen)
        : injector_(std::move(injector)), screen_(std::move(screen)) {
        injector_->setDisplayBounds([this](std::uint32_t id) {
            std::lock_guard guard(lock_);
            return id == display_ ? area_ : platform::ScreenArea{};
        });
    }
    void handle(const InputEvent& event) override { injector_->handle(event); }
    void releaseAll(bool forGood) override { injector_->releaseAll(forGood); }
    void pointAt(std::optional<std::uint32_t> display) override {
        if (!display) return injector_->setArea(InputInjector::PointerArea::mainDisplay());
        const auto rect = screen_->displayBounds(*display, false);
        {
            std::lock_guard guard(lock_);
            display_ = *display;
            area_ = rect ? platform::ScreenArea{double(rect->x), double(rect->y), double(rect->width),
                                                double(rect->height)}
                         : platform::ScreenArea{};
        }
        injector_->setArea(InputInjector::PointerArea::of(*display));
    }
    void setOnDoing(std::function<void(const TextFocusTap::Doing&)> onDoing) override {
        injector_->setOnDoing(std::move(onDoing));
    }
    void setOnHotCorner(std::function<void(HotCorners::Corner, std::uint64_t)> onHotCorner) override {
        injector_->setOnHotCorner(std::move(onHotCorner));
    }
    void setTypingChecks(std::function<bool()> remoteUnlock, std::function<bool()> promptHasFocus) override {
        injector_->setTypingChecks({screenLock, std::move(remoteUnlock), std::move(promptHasFocus)});
    }
    void setStillAllowed(std::function<bool()> allowed) override {
        injector_->setStillAllowed(std::move(allowed));
    }
    void heard() override { injector_->heard(); }
    void setPointerHeld(bool held) override { injector_->setPointerHeld(held); }
    void setOnMove(std::function<void(bool)> onMove) override { injector_->setOnMove(std::move(onMove)); }
    std::shared_ptr<LockWatcher> screenLock;

private:
    std::shared_ptr<InputInjector> injector_;
    std::shared_ptr<platform::ScreenCapture> screen_;
    std::mutex lock_;
    std::uint32_t display_ = 0;
    platform::ScreenArea area_;
};

// What a session's part asks of its peer, held weakly: a part that outlives its session is refused and
// sends nothing.
std::function<DeviceVerdict(DeviceAct)> verdictOf(const std::shared_ptr<const SessionPeer>& peer) {
    return [weak = std::weak_ptr<const SessionPeer>(peer)](DeviceAct act) {
        const auto p = weak.lock();
        return p ? p->verdict(act) : DeviceVerdict::notAllowed;
    };
}

std::function<void(const ControlMessage&)> sendTo(const std::shared_ptr<const SessionPeer>& peer) {
    return [weak = std::weak_ptr<const SessionPeer>(peer)](const ControlMessage& message) {
        if (auto p = weak.lock()) p->send(message);
    };
}

bool hasDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

} // namespace

std::shared_ptr<SessionAdmission> SessionWiring::make(const HostOptions& options) const {
    const auto say = log;
    SessionAdmission::Setup setup;
    setup.queue = threads.server;
    setup.devices = devices;
    setup.hostName = hostName;
    setup.mediaPort = mediaPort;
    // The lid is read from the session manager as each device arrives.
    if (lid) {
        setup.lidShut = [lid = lid] { return lid->lidShutAndGoingToSleep(); };
        setup.lidMode = [lid = lid] { return lid->mode(); };
    }
    // A Tailscale peer's path (direct or relayed) from the Tailscale tool, off the server's queue.
    setup.tailscalePath = [](const std::string& address) { return Tailscale::pathKind(address); };
    setup.background = threads.background;
    auto& services = setup.services;
    services.permissions = permissions;
    services.preferences = preferences;
    services.log = say;
    // Sessions come one after another (a takeover ends the last first), so they share one queue.
    services.makeQueue = [queue = threads.session] { return queue; };
    services.soundStartQueue = threads.audioStart;
    services.lock = lock;
    // The speakers are silenced by moving what plays onto a sink of the session's own, whose monitor is
    // what the session hears; the real output then plays nothing.
    services.speakers = speakers;
    services.power = power;
    // The machine's own keyboards and mice through evdev; the blocker logs once when they cannot be read.
    setup.blocker = std::make_shared<LocalInputBlocker>(platform::makeEvdevDevices());
    // Virtual pads through the kernel's user-space HID driver.
    if (const auto why = GamepadSelfTest::uhidAccess("/dev/uhid");
        why && options.scratch && options.standInPads) {
        say("TEST MODE: " + *why + ", so game pads are stand-ins that log what they are given");
        const auto maker = std::make_shared<StandInPadMaker>(say);
        services.makeGamepads = [maker, queue = threads.gamepads](
                                    const std::string& label, std::function<void(const Rumble&)> onRumble) {
            return VirtualGamepads::make(label, std::move(onRumble), maker, queue);
        };
    } else if (why) {
        say("game controllers: " + *why + ", so a client's controller stays keys and mouse");
    } else {
        say("game controllers: this host may make virtual DualSenses (/dev/uhid), so it offers them");
        const auto maker = std::make_shared<platform::UhidMaker>();
        services.makeGamepads = [maker, queue = threads.gamepads](
                                    const std::string& label, std::function<void(const Rumble&)> onRumble) {
            return VirtualGamepads::make(label, std::move(onRumble), maker, queue);
        };
    }
    // The prompt watcher looks at the screen for typing; with "--no-input" nothing is typed.
    if (!options.preferences.noInput) services.prompt = prompt;
    // One text-focus watcher per session, on the accessibility bus; the app in front from the window manager.
    if (textFocus && !options.preferences.noInput) {
        services.makeTextFocus = [source = textFocus, workspace = workspace, queue = threads.textFocus, say] {
            return TextFocusWatcher::make(
                source,
                [workspace]() -> std::optional<std::int32_t> {
                    return workspace ? workspace->frontmostProcess() : std::nullopt;
                },
                queue, say);
        };
    }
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

    // The end of a session: the display put to sleep on the main queue (where the display manager lives),
    // or the screen locked through the session manager (logging out locks here too).
    setup.runAction = [lock = lock, mainQueue = threads.main, say](SessionEndAction action,
                                                                   const std::string& device) {
        if (action == SessionEndAction::sleepDisplay) {
            if (!hasDisplay()) return say("end of session: no display to put to sleep");
            mainQueue->async([device] { DisplayManager::shared()->sleepDisplay(device); });
        } else if (action != SessionEndAction::nothing && lock) {
            lock->lockForDevice();
        }
    };
    // The user's own programs for a device that connects or leaves, never waited for.
    setup.deviceConnected = [](const std::string& device) { SessionShortcuts().deviceConnected(device); };
    setup.deviceLeft = [](const std::string& device) { SessionShortcuts().deviceLeft(device); };

    auto& tiers = EncoderTiers::shared(options.codecTier);
    // The encoders are tried once, now, off the main thread: the first device to connect does not wait.
    threads.encode->async([&tiers] { tiers.available(); });
    setup.available = [&tiers] { return tiers.available(); };
    setup.choose = [&tiers](Capabilities client) { return tiers.choose(client); };

    if (!hasDisplay()) {
        say("sessions: no display to share; devices that connect are told the screen cannot be captured");
        services.screenPermission = [] {
            return std::optional<std::string>(ScreenCapturePermission::noDisplay);
        };
        return SessionAdmission::make(std::move(setup));
    }

    const auto screen = platform::makeX11ScreenCapture();
    const auto encoders = platform::systemEncoders();
    const auto captureQueue = threads.capture;
    const auto pacerQueue = threads.pacer;
    const auto encodeQueue = threads.encode;
    const auto captureOptions = options.capture;
    const auto inFrontOfPacer = StillScreenTest::ifAsked(options.stillTest);
    services.screenPermission = ScreenCapturePermission::x11();
    services.secondsSinceLaunch = ScreenCapturePermission::secondsSinceLaunch;
    services.makeCapture = [=, &tiers](CaptureEncoder::Settings settings) {
        if (const auto backend = tiers.backend(settings.tier)) settings.backend = *backend;
        CaptureEncoder::Services parts;
        parts.capture = screen;
        parts.encoders = encoders;
        parts.captureQueue = captureQueue;
        parts.pacerQueue = pacerQueue;
        parts.encodeQueue = encodeQueue;
        parts.options = captureOptions;
        parts.inFrontOfPacer = inFrontOfPacer;
        parts.log = say;
        return CaptureEncoder::make(settings, std::move(parts));
    };
    services.displayBounds = [screen](std::uint32_t id) { return screen->displayBounds(id, id == 0); };

    // Virtual displays and black-out through RandR; without RandR the host's own screen is shared.
    std::string whyNot;
    if (auto server = platform::openXDisplayServer({}, &whyNot)) {
        const auto displays = DisplayManager::shared();
        services.displays = displays;
        services.mainDisplay = [server, screen]() -> std::pair<std::uint32_t, std::pair<int, int>> {
            for (const auto& d : server->online())
                if (d.isMain) return {d.id, {d.width, d.height}};
            const auto all = server->online();
            if (!all.empty()) return {all.front().id, {all.front().width, all.front().height}};
            const auto whole = screen->displayBounds(0, true);
            return {0u, whole ? std::pair<int, int>{whole->width, whole->height} : std::pair<int, int>{0, 0}};
        };
        setup.setBlackout = [displays, mainQueue = threads.main](bool on) {
            mainQueue->async([displays, on] { displays->setBlackout(on); });
        };
    } else {
        say("virtual display: none can be made here (" + whyNot + "); sessions share this display as it is");
        services.mainDisplay = [screen]() -> std::pair<std::uint32_t, std::pair<int, int>> {
            const auto whole = screen->displayBounds(0, true);
            return {0u, whole ? std::pair<int, int>{whole->width, whole->height} : std::pair<int, int>{0, 0}};
        };
    }

    // The desktop's installed apps, listed to devices and opened on this display.
    services.apps = AppCatalog::make(threads.apps, AppSource::desktop(), say);
    // The desktop's windows for each session's window bar, through the window manager.
    std::string noWindows;
    if (auto windows = platform::connectHostWindows({}, noWindows)) {
        // The Dock: the running apps from the window manager's list beside the kept ones, on the catalog's
        // queue, shared by the sessions.
        DockProvider::Parts dock;
        dock.catalog = services.apps;
        dock.source = DockProvider::Source::desktop(windows);
        dock.log = say;
        dock.ownPid = std::int32_t(::getpid());
        services.dock = DockProvider::make(std::move(dock));
        services.makeWindowBar = [windows, say,
                                  queue = threads.windowBar](const std::shared_ptr<const SessionPeer>& peer) {
            WindowBar::Parts parts;
            parts.queue = queue;
            parts.windows = windows;
            parts.verdict = verdictOf(peer);
            parts.send = sendTo(peer);
            parts.log = say;
            parts.ownPid = std::int32_t(::getpid());
            return WindowBar::make(std::move(parts));
        };
        // Window asks: where windows stand, and filling them to the device's view.
        if (windowFiller) {
            services.windowFiller = windowFiller;
            services.makeWindowFinder =
                [windows, say, filler = windowFiller, dock = services.dock, queue = threads.windowAsks](
                    const std::shared_ptr<const SessionPeer>& peer, std::uint64_t session, bool fills) {
                    WindowFinder::Parts parts;
                    parts.queue = queue;
                    parts.windows = windows;
                    parts.filler = filler;
                    parts.app = [dock](const std::string& id) -> std::optional<WindowFinder::AppWindows> {
                        const auto found = dock->windowsOf(id);
                        if (!found) return std::nullopt;
                        return WindowFinder::AppWindows{found->name, found->windows};
                    };
                    parts.verdict = verdictOf(peer);
                    parts.send = [send = sendTo(peer)](const WindowAnswer& answer) {
                        send(ControlMessage(answer));
                    };
                    parts.log = say;
                    parts.device = peer->id;
                    parts.session = session;
                    parts.fills = fills;
                    parts.ownPid = std::int32_t(::getpid());
                    return WindowFinder::make(std::move(parts));
                };
        }
        // The front app's menu bar, where its toolkit shows it on the accessibility bus.
        std::string noMenus;
        if (auto menus = platform::connectAppMenus({}, noMenus)) {
            services.makeMenuReader = [windows, menus, say, queue = threads.menuReader](
                                          const std::shared_ptr<const SessionPeer>& peer) {
                MenuReader::Parts parts;
                parts.queue = queue;
                parts.menus = menus;
                parts.frontApp = [windows,
                                  own = std::int32_t(::getpid())]() -> std::optional<MenuReader::FrontApp> {
                    const auto all = windows->windows();
                    if (!all) return std::nullopt;
                    for (const auto& w : *all)
                        if (w.focused && !w.minimized && w.pid != 0 && w.pid != own)
                            return MenuReader::FrontApp{w.pid, w.app};
                    return std::nullopt;
                };
                parts.verdict = verdictOf(peer);
                parts.send = sendTo(peer);
                parts.log = say;
                return MenuReader::make(std::move(parts));
            };
        } else {
            say("app menus: not offered (" + noMenus + ")");
        }
    } else {
        say("window bar and Dock: the desktop's windows cannot be read (" + noWindows + "); not offered");
    }

    // Input through XTest on the shared display.
    InputInjector::Settings inputSettings;
    inputSettings.noInput = options.preferences.noInput;
    inputSettings.logKeys = options.logKeys;
    services.makeInjector = [inputSettings, screen, say, lock = lock, repeats = threads.keyRepeat,
                             corners = threads.hotCorners]() -> std::shared_ptr<SessionInjector> {
        auto input = platform::XInput::connect();
        if (!input) {
            say("input: this display takes no input from devices (no XTEST)");
            return std::make_shared<NoInjector>();
        }
        // The host repeats a held key as this display's own keyboard would.
        auto settings = inputSettings;
        settings.repeatTiming = input->repeatTiming();
        if (!settings.repeatTiming)
            say("key repeat: the display's repeat rate cannot be read; held keys repeat at the usual rate");
        else if (!KeyRepeat::timing(settings.repeatTiming->first, settings.repeatTiming->second))
            say("key repeat: off on this display, so held keys are not repeated");
        else
            say(fmt::format("key repeat: as this display's keyboard, after {:.0f} ms then every {:.0f} ms",
                            settings.repeatTiming->first * 1000, settings.repeatTiming->second * 1000));
        auto injector = std::make_shared<XTestInjector>(
            InputInjector::make(input, input, settings, repeats, corners), screen);
        injector->screenLock = lock;
        return injector;
    };
    setup.inputAllowed = [] { return true; };
    // Whether the app in front hides the pointer, read from the display's cursor.
    if (const auto cursor = platform::XInput::connect(); cursor && cursor->cursorVisible().has_value())
        services.makePointerHold = [cursor, queue = threads.pointerHold] {
            return PointerHoldWatcher::make(cursor, queue);
        };

    // Sound from the sound server's monitor of the default output, or of the apps the device chose (their
    // moves recorded in the standard defaults, for the next start after a crash).
    services.makeAudio = [say, queue = threads.audio] {
        AudioCapture::Setup audio;
        audio.queue = queue;
        audio.log = say;
        audio.record = platform::Defaults::standard();
        return AudioCapture::make(std::move(audio));
    };

    // The pointer: position ticks on their own queue, shape checks on the main queue.
    services.makeCursorTracker = [cursorQueue = threads.cursor,
                                  mainQueue = threads.main]() -> std::shared_ptr<CursorTracker> {
        auto source = platform::makeX11CursorSource();
        if (!source) return nullptr;
        return CursorTracker::make(std::move(source), cursorQueue, mainQueue);
    };

    // The X clipboard through Qt, which must be used on the main thread.
    services.makeClipboard = [queues = MacClipboard::Queues{threads.clipboard, threads.clipboardRead}](
                                 bool readsRich) -> std::shared_ptr<MacClipboard> {
        auto pasteboard = platform::QtPasteboard::make();
        if (!pasteboard) return nullptr;
        return MacClipboard::make(std::move(pasteboard), readsRich, queues);
    };
    return SessionAdmission::make(std::move(setup));
}

} // namespace quorvane::host
