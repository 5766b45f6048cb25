#include "Host/App/DesktopSessionEnvironment.hpp"

#include "Host/Apps/AppRequests.hpp"
#include "Host/Apps/DockProvider.hpp"
#include "Host/Apps/DockRequests.hpp"
#include "Host/Apps/MenuReader.hpp"
#include "Host/Apps/WindowBar.hpp"
#include "Host/Apps/WindowFinder.hpp"
#include "Host/Capture/CursorTracker.hpp"
#include "Host/Capture/ScreenCapturePermission.hpp"
#include "Host/Input/PointerHoldWatcher.hpp"
#include "Host/Input/TextFocusWatcher.hpp"
#include "Host/Input/VirtualGamepads.hpp"
#include "Host/Session/SessionInput.hpp"
#include "Host/Sound/AudioCapture.hpp"
#include "Platform/Clipboard/QtPasteboard.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Platform/Wayland/WaylandPasteboard.hpp"
#include "Platform/X11/X11Cursor.hpp"
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unistd.h>

namespace quorvane::host {

namespace {

// The injector (XTest, or the compositor's session on Wayland) behind the session's small input interface.
// Pointer input acts on the display the session shows; its area is read when the session points at it, not at
// every event.
class XTestInjector final : public SessionInjector {
public:
    XTestInjector(std::shared_ptr<InputInjector> injector, std::shared_ptr<platform::ScreenCapture> screen,
                  std::shared_ptr<LockWatcher> screenLock,
                  std::shared_ptr<platform::XInput> repeatHolder = nullptr)
        : injector_(std::move(injector)), screen_(std::move(screen)), screenLock_(std::move(screenLock)),
          repeatHolder_(std::move(repeatHolder)) {
        // Shared: the injector's queue may still run work handed to it after this is gone.
        injector_->setDisplayBounds([shown = shown_](std::uint32_t id) {
            std::lock_guard guard(shown->lock);
            return id == shown->display ? shown->area : platform::ScreenArea{};
        });
    }
    void handle(const InputEvent& event) override { injector_->handle(event); }
    void releaseAll(bool forGood) override {
        injector_->releaseAll(forGood);
        // The display's own repeat is back before the session's end is told: the connection itself ends
        // whenever the injector's last task has gone, and it would undo what the user set after the end.
        if (forGood && repeatHolder_) repeatHolder_->giveBackRepeat();
    }
    void pointAt(std::optional<std::uint32_t> display, bool desktop) override {
        if (!display) return injector_->setArea(InputInjector::PointerArea::mainDisplay());
        const auto rect = screen_->displayBounds(*display, false);
        {
            std::lock_guard guard(shown_->lock);
            shown_->display = *display;
            shown_->area = rect ? platform::ScreenArea{double(rect->x), double(rect->y), double(rect->width),
                                                       double(rect->height)}
                                : platform::ScreenArea{};
        }
        injector_->setArea(desktop ? InputInjector::PointerArea::desktopOn(*display)
                                   : InputInjector::PointerArea::of(*display));
    }
    void setOnDoing(std::function<void(const TextFocusTap::Doing&)> onDoing) override {
        injector_->setOnDoing(std::move(onDoing));
    }
    void setOnHotCorner(std::function<void(HotCorners::Corner, std::uint64_t)> onHotCorner) override {
        injector_->setOnHotCorner(std::move(onHotCorner));
    }
    void setTypingChecks(std::function<bool()> remoteUnlock, std::function<bool()> promptHasFocus) override {
        injector_->setTypingChecks({screenLock_, std::move(remoteUnlock), std::move(promptHasFocus)});
    }
    void setStillAllowed(std::function<bool()> allowed) override {
        injector_->setStillAllowed(std::move(allowed));
    }
    void heard() override { injector_->heard(); }
    void setPointerHeld(bool held) override { injector_->setPointerHeld(held); }
    void setOnMove(std::function<void(bool)> onMove) override { injector_->setOnMove(std::move(onMove)); }

private:
    const std::shared_ptr<InputInjector> injector_;
    const std::shared_ptr<platform::ScreenCapture> screen_;
    const std::shared_ptr<LockWatcher> screenLock_;
    const std::shared_ptr<platform::XInput> repeatHolder_;
    struct Shown {
        std::mutex lock;
        std::uint32_t display = 0;
        platform::ScreenArea area;
    };
    const std::shared_ptr<Shown> shown_ = std::make_shared<Shown>();
};

std::int32_t ownPid() {
    return std::int32_t(::getpid());
}

// The display's key repeat, said once per session.
void sayRepeat(const InputInjector::Settings& settings, const std::function<void(const std::string&)>& say) {
    if (settings.displayRepeats)
        say("key repeat: this display repeats held keys itself and cannot be told not to; the host leaves it "
            "to the display");
    else if (!settings.repeatTiming)
        say("key repeat: the display's repeat rate cannot be read; held keys repeat at the usual rate");
    else if (!KeyRepeat::timing(settings.repeatTiming->first, settings.repeatTiming->second))
        say("key repeat: off on this display, so held keys are not repeated");
    else
        say(fmt::format("key repeat: as this display's keyboard, after {:.0f} ms then every {:.0f} ms",
                        settings.repeatTiming->first * 1000, settings.repeatTiming->second * 1000));
}

} // namespace

DesktopSessionEnvironment::DesktopSessionEnvironment(Parts parts)
    : parts_(std::move(parts)), features_(makeFeatures()) {}

SessionEnvironment::Offers DesktopSessionEnvironment::offers() const {
    return {.gamepads = parts_.pads != nullptr,
            .pointerHold = parts_.cursor != nullptr,
            .blackout = parts_.wayland == nullptr};
}

// Sessions come one after another (a takeover ends the last first), so they share one queue.
std::shared_ptr<platform::DispatchQueue> DesktopSessionEnvironment::sessionQueue() {
    return parts_.threads.session;
}

std::shared_ptr<CaptureEncoder>
DesktopSessionEnvironment::makeScreenCapture(const CaptureSettings& settings) {
    if (!parts_.screen) return nullptr;
    auto chosen = settings;
    if (parts_.tiers)
        if (const auto backend = parts_.tiers->backend(settings.tier)) chosen.backend = *backend;
    CaptureEncoder::Services services;
    services.capture = parts_.screen;
    services.encoders = parts_.encoders;
    services.captureQueue = parts_.threads.capture;
    services.pacerQueue = parts_.threads.pacer;
    services.encodeQueue = parts_.threads.encode;
    services.options = parts_.capture;
    services.inFrontOfPacer = parts_.inFrontOfPacer;
    services.log = parts_.log;
    if (parts_.tiers)
        services.backendOf = [tiers = parts_.tiers](EncoderTier tier) { return tiers->backend(tier); };
    return CaptureEncoder::make(chosen, std::move(services));
}

// Input through XTest on the shared display; the host repeats a held key as this display's own keyboard
// would.
std::shared_ptr<SessionInjector> DesktopSessionEnvironment::makeInjector() {
    if (!parts_.screen) return nullptr;
    if (parts_.wayland) {
        // Wayland apps repeat a held key themselves, so the host repeats nothing.
        auto settings = parts_.input;
        settings.repeatTiming = std::pair{0.0, 0.0};
        parts_.log("key repeat: held keys repeat as each Wayland app repeats them");
        const auto input = parts_.wayland->input();
        return std::make_shared<XTestInjector>(
            InputInjector::make(input.poster, input.keyboard, settings, parts_.threads.input), parts_.screen,
            parts_.lock);
    }
    auto input = platform::XInput::connect();
    if (!input) {
        parts_.log("input: this display takes no input from devices (no XTEST)");
        return nullptr;
    }
    auto settings = parts_.input;
    settings.repeatTiming = input->takeOverRepeat();
    settings.displayRepeats = input->repeatsByItself();
    sayRepeat(settings, parts_.log);
    return std::make_shared<XTestInjector>(InputInjector::make(input, input, settings, parts_.threads.input),
                                           parts_.screen, parts_.lock, input);
}

// Sound from the sound server's monitor of the default output, or of the apps the device chose (their moves
// recorded in the standard defaults, for the next start after a crash).
std::shared_ptr<AudioCapture> DesktopSessionEnvironment::makeAudioCapture() {
    if (!parts_.screen) return nullptr;
    AudioCapture::Setup audio;
    audio.queue = parts_.threads.audio;
    audio.log = parts_.log;
    audio.record = platform::Defaults::standard();
    return AudioCapture::make(std::move(audio));
}

// The pointer: position ticks on their own queue, shape checks on the main queue.
std::shared_ptr<CursorTracker> DesktopSessionEnvironment::makeCursorTracker() {
    if (!parts_.screen) return nullptr;
    if (parts_.wayland)
        return CursorTracker::make(parts_.wayland->cursor(), parts_.threads.input, parts_.threads.main);
    auto source = platform::makeX11CursorSource();
    if (!source) return nullptr;
    return CursorTracker::make(std::move(source), parts_.threads.input, parts_.threads.main);
}

// The X clipboard through Qt, which must be used on the main thread; on GNOME's Wayland desktop, the
// compositor's clipboard through a remote-desktop session of the clipboard's own.
std::shared_ptr<MacClipboard> DesktopSessionEnvironment::makeClipboard(bool readsRich) {
    if (!parts_.screen) return nullptr;
    std::shared_ptr<platform::Pasteboard> pasteboard;
    if (parts_.wayland) {
        std::string why;
        pasteboard = platform::WaylandPasteboard::make(why);
        if (!pasteboard) parts_.log("clipboard: not shared on this Wayland desktop: " + why);
    } else {
        pasteboard = platform::QtPasteboard::make();
    }
    if (!pasteboard) return nullptr;
    return MacClipboard::make(std::move(pasteboard), readsRich,
                              MacClipboard::Queues{parts_.threads.watch, parts_.threads.sessionBackground});
}

std::shared_ptr<VirtualGamepads>
DesktopSessionEnvironment::makeGamepads(const std::string& label,
                                        std::function<void(const Rumble&)> onRumble) {
    if (!parts_.pads) return nullptr;
    return VirtualGamepads::make(label, std::move(onRumble), parts_.pads, parts_.threads.input);
}

std::shared_ptr<PointerHoldWatcher> DesktopSessionEnvironment::makePointerHold() {
    if (!parts_.cursor) return nullptr;
    return PointerHoldWatcher::make(parts_.cursor, parts_.threads.input);
}

// One text-focus watcher per session, on the accessibility bus; the app in front from the window manager.
std::shared_ptr<TextFocusWatcher> DesktopSessionEnvironment::makeTextFocus() {
    if (!parts_.textFocus) return nullptr;
    return TextFocusWatcher::make(
        parts_.textFocus,
        [workspace = parts_.workspace]() -> std::optional<std::int32_t> {
            return workspace ? workspace->frontmostProcess() : std::nullopt;
        },
        parts_.threads.accessibility, parts_.log);
}

// The features this desktop has: each is left out when what it stands on is missing.
std::vector<std::shared_ptr<SessionFeature>> DesktopSessionEnvironment::makeFeatures() const {
    std::vector<std::shared_ptr<SessionFeature>> features;
    if (parts_.apps) features.push_back(std::make_shared<AppListFeature>(parts_.apps));
    if (parts_.dock) features.push_back(std::make_shared<DockFeature>(parts_.dock));
    if (!parts_.windows) return features;
    // The desktop's windows for the session's window bar, through the window manager.
    WindowBar::Parts bar;
    bar.queue = parts_.threads.desktop;
    bar.windows = parts_.windows;
    bar.log = parts_.log;
    bar.ownPid = ownPid();
    features.push_back(std::make_shared<WindowBarFeature>(std::move(bar)));
    if (parts_.menus) features.push_back(appMenus());
    if (parts_.filler && parts_.dock) features.push_back(windowAsks());
    return features;
}

// The front app's menu bar, where its toolkit shows it on the accessibility bus.
std::shared_ptr<SessionFeature> DesktopSessionEnvironment::appMenus() const {
    MenuReader::Parts reader;
    reader.queue = parts_.threads.accessibility;
    reader.menus = parts_.menus;
    reader.frontApp = [windows = parts_.windows, own = ownPid()]() -> std::optional<MenuReader::FrontApp> {
        const auto all = windows->windows();
        if (!all) return std::nullopt;
        for (const auto& w : *all)
            if (w.focused && !w.minimized && w.pid != 0 && w.pid != own)
                return MenuReader::FrontApp{w.pid, w.app};
        return std::nullopt;
    };
    reader.log = parts_.log;
    return std::make_shared<AppMenusFeature>(std::move(reader));
}

// Window asks: where windows stand, and filling them to the device's view.
std::shared_ptr<SessionFeature> DesktopSessionEnvironment::windowAsks() const {
    WindowFinder::Parts finder;
    finder.queue = parts_.threads.desktop;
    finder.windows = parts_.windows;
    finder.filler = parts_.filler;
    finder.app = [dock = parts_.dock](const std::string& id) -> std::optional<WindowFinder::AppWindows> {
        const auto found = dock->windowsOf(id);
        if (!found) return std::nullopt;
        return WindowFinder::AppWindows{found->name, found->windows};
    };
    finder.log = parts_.log;
    finder.ownPid = ownPid();
    return std::make_shared<WindowAsksFeature>(std::move(finder));
}

// The main display as RandR lists it, else the first one online, else the screen's whole area.
std::optional<SessionEnvironment::MainDisplay> DesktopSessionEnvironment::mainDisplay() {
    if (!parts_.screen) return std::nullopt;
    if (parts_.displayServer) {
        const auto all = parts_.displayServer->online();
        for (const auto& d : all)
            if (d.isMain) return MainDisplay{d.id, {d.width, d.height}};
        if (!all.empty()) return MainDisplay{all.front().id, {all.front().width, all.front().height}};
    }
    const auto whole = parts_.screen->displayBounds(0, true);
    return MainDisplay{0u,
                       whole ? std::pair<int, int>{whole->width, whole->height} : std::pair<int, int>{0, 0}};
}

std::optional<platform::ScreenRect> DesktopSessionEnvironment::displayBounds(std::uint32_t id) {
    if (!parts_.screen) return std::nullopt;
    return parts_.screen->displayBounds(id, id == 0);
}

std::optional<std::string> DesktopSessionEnvironment::screenRefusal() {
    if (parts_.refusal) return parts_.refusal;
    if (!parts_.screen) return std::string(ScreenCapturePermission::noDisplay);
    if (parts_.wayland) return std::nullopt;
    return ScreenCapturePermission::x11()();
}

// Without a display to wait for, a refusal is final: it is asked once, as long after the start.
double DesktopSessionEnvironment::secondsSinceLaunch() {
    if (!parts_.screen) return 3600;
    return ScreenCapturePermission::secondsSinceLaunch();
}

} // namespace quorvane::host
