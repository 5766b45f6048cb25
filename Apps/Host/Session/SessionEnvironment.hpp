#pragma once

// What the machine a session runs on makes for it: one method per part made afresh for each session (or for
// each stream), and the answers about this machine's displays and screen. A part this machine cannot make
// comes back null; `offers()` tells admission beforehand which of the parts a device is told of there are.
// Beyond the core's parts, the session features this machine has (the app list, the Dock, the window bar,
// window asks, app menus) come as one list, each naming its own capabilities. The host has one environment
// over its real desktop (Host/App/DesktopSessionEnvironment.hpp); every session holds a pointer to it.

#include "Host/Capture/CaptureSettings.hpp"
#include "Host/Server/SessionFeature.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/ScreenCapture.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {
class MacClipboard;
}

namespace quorvane::host {

class AudioCapture;
class CaptureEncoder;
class CursorTracker;
class PointerHoldWatcher;
class SessionInjector;
class TextFocusWatcher;
class VirtualGamepads;

class SessionEnvironment {
public:
    // The main display's identifier and its pixel size.
    using MainDisplay = std::pair<std::uint32_t, std::pair<int, int>>;
    // The parts a device is told of in the answer to its hello, before any is made.
    struct Offers {
        bool gamepads = false;
        bool pointerHold = false;
        // This computer's screens can be darkened while a device watches (X's gamma; a Wayland compositor
        // offers other programs no such thing).
        bool blackout = true;
    };

    virtual ~SessionEnvironment() = default;

    virtual Offers offers() const = 0;
    // The queue a session's own fields live on ("quorvane.session" in the host).
    virtual std::shared_ptr<platform::DispatchQueue> sessionQueue() = 0;

    // The capture encoder of a stream; null when the screen cannot be captured.
    virtual std::shared_ptr<CaptureEncoder> makeScreenCapture(const CaptureSettings& settings) = 0;
    // Where the device's input goes; null: nowhere.
    virtual std::shared_ptr<SessionInjector> makeInjector() = 0;
    // This machine's sound, the pointer's place and shape, and the clipboard; null: not forwarded.
    virtual std::shared_ptr<AudioCapture> makeAudioCapture() = 0;
    virtual std::shared_ptr<CursorTracker> makeCursorTracker() = 0;
    virtual std::shared_ptr<MacClipboard> makeClipboard(bool readsRich) = 0;
    // The device's virtual game pads, labelled with its name, rumble going to `onRumble`.
    virtual std::shared_ptr<VirtualGamepads> makeGamepads(const std::string& label,
                                                          std::function<void(const Rumble&)> onRumble) = 0;
    // Watches whether the app in front hides and holds the pointer.
    virtual std::shared_ptr<PointerHoldWatcher> makePointerHold() = 0;
    // The session's text-focus watcher.
    virtual std::shared_ptr<TextFocusWatcher> makeTextFocus() = 0;
    // The session features of this machine, the same for every session; each opens its handler per session.
    virtual std::vector<std::shared_ptr<SessionFeature>> features() = 0;

    // The main display; nothing when there is no display to share.
    virtual std::optional<MainDisplay> mainDisplay() = 0;
    // A display's area in the screen's coordinates; nothing when it is gone.
    virtual std::optional<platform::ScreenRect> displayBounds(std::uint32_t id) = 0;
    // Nothing when the screen may be captured now, else what failed.
    virtual std::optional<std::string> screenRefusal() = 0;
    // Seconds since this program started (the first seconds' refusals are asked again).
    virtual double secondsSinceLaunch() = 0;
};

} // namespace quorvane::host
