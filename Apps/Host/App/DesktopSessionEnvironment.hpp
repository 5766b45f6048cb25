#pragma once

// What each session is made of on this desktop: X11 capture with the system's encoders, XTest input, the
// PulseAudio monitor, the X cursor and clipboard (on GNOME's Wayland desktop: capture, input and the cursor
// through the compositor's remote-desktop and screen-cast sessions), virtual pads through uhid, the
// accessibility bus's text focus and menus, and the window manager's windows; and the session features over
// them: the app list, the Dock, the window bar, window asks and app menus. The connections are opened once
// by the session wiring (Host/App/SessionWiring.hpp) and handed in; each may be absent, and what needs it is
// then not made.

#include "Host/App/HostThreads.hpp"
#include "Host/Capture/CaptureEncoder.hpp"
#include "Host/Capture/EncoderTier.hpp"
#include "Host/Input/InputInjector.hpp"
#include "Host/Session/SessionEnvironment.hpp"
#include "Platform/Accessibility/AppMenus.hpp"
#include "Platform/Cursor.hpp"
#include "Platform/Displays/DisplayServer.hpp"
#include "Platform/Input/VirtualHid.hpp"
#include "Platform/Session/TextFocusSource.hpp"
#include "Platform/Video/VideoEncoder.hpp"
#include "Platform/Wayland/WaylandDesktop.hpp"
#include "Platform/Windows/HostWindows.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

class AppCatalog;
class DockProvider;
class LockWatcher;
class WindowFiller;

class DesktopSessionEnvironment final : public SessionEnvironment {
public:
    struct Parts {
        HostThreads threads;
        std::function<void(const std::string&)> log;
        // The X screen the sessions share, its encoders and the tiers they make; absent screen: there is no
        // display to share, so nothing of the desktop is made and every device is told why.
        std::shared_ptr<platform::ScreenCapture> screen;
        std::shared_ptr<platform::VideoEncoderFactory> encoders;
        EncoderTiers* tiers = nullptr;
        CaptureOptions capture;
        // What stands in front of each picture path's pacer (a test aid); none: nothing.
        CaptureEncoder::InFrontOfPacer inFrontOfPacer;
        // How input is posted; the display's key repeat is read as each session's injector is made.
        InputInjector::Settings input;
        std::shared_ptr<LockWatcher> lock;
        // The desktop's installed apps; absent: the app list is not offered.
        std::shared_ptr<AppCatalog> apps;
        // The displays through RandR; absent: the main display is the screen's whole area.
        std::shared_ptr<platform::DisplayServer> displayServer;
        // The desktop's windows; absent: no window bar, app menus nor window asks (window asks need the
        // filler and the Dock too, app menus the menus).
        std::shared_ptr<platform::HostWindows> windows;
        std::shared_ptr<platform::AppMenus> menus;
        std::shared_ptr<WindowFiller> filler;
        std::shared_ptr<DockProvider> dock;
        // Where virtual pads are made; absent: a device's controller stays keys and mouse.
        std::shared_ptr<platform::VirtualHidMaker> pads;
        // The element in focus on the accessibility bus, and the app in front; absent source: text focus is
        // not watched.
        std::shared_ptr<platform::TextFocusSource> textFocus;
        std::shared_ptr<platform::Workspace> workspace;
        // Whether the app in front hides the pointer; absent: the display cannot tell.
        std::shared_ptr<platform::CursorVisibility> cursor;
        // On a Wayland desktop: input and the cursor through the compositor instead of X (the screen above
        // is then its capture).
        std::shared_ptr<platform::WaylandDesktop> wayland;
        // Why this desktop cannot be shared at all, where that is known (a Wayland desktop whose compositor
        // lacks the interfaces): devices are told it instead of the X display's state.
        std::optional<std::string> refusal;
    };

    explicit DesktopSessionEnvironment(Parts parts);

    Offers offers() const override;
    std::shared_ptr<platform::DispatchQueue> sessionQueue() override;
    std::shared_ptr<CaptureEncoder> makeScreenCapture(const CaptureSettings& settings) override;
    std::shared_ptr<SessionInjector> makeInjector() override;
    std::shared_ptr<AudioCapture> makeAudioCapture() override;
    std::shared_ptr<CursorTracker> makeCursorTracker() override;
    std::shared_ptr<MacClipboard> makeClipboard(bool readsRich) override;
    std::shared_ptr<VirtualGamepads> makeGamepads(const std::string& label,
                                                  std::function<void(const Rumble&)> onRumble) override;
    std::shared_ptr<PointerHoldWatcher> makePointerHold() override;
    std::shared_ptr<TextFocusWatcher> makeTextFocus() override;
    std::vector<std::shared_ptr<SessionFeature>> features() override { return features_; }
    std::optional<MainDisplay> mainDisplay() override;
    std::optional<platform::ScreenRect> displayBounds(std::uint32_t id) override;
    std::optional<std::string> screenRefusal() override;
    double secondsSinceLaunch() override;

private:
    std::vector<std::shared_ptr<SessionFeature>> makeFeatures() const;
    std::shared_ptr<SessionFeature> appMenus() const;
    std::shared_ptr<SessionFeature> windowAsks() const;

    const Parts parts_;
    const std::vector<std::shared_ptr<SessionFeature>> features_;
};

} // namespace quorvane::host
