#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::platform {

// One top-level window of an app, as the window manager describes it.
struct HostRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const HostRect&) const = default;
};

struct HostWindow {
    // The client window's id: the same number across lists, pictures and acts.
    std::uint32_t id = 0;
    std::string title;
    // The app's class name (WM_CLASS), "" when it gives none.
    std::string app;
    std::int32_t pid = 0;
    bool minimized = false;
    bool fullScreen = false;
    // The window manager's active window.
    bool focused = false;
    // Its frame on the screen, in pixels.
    int x = 0, y = 0, width = 0, height = 0;
    // What the window manager's decoration adds on each side (_NET_FRAME_EXTENTS), 0 when it says nothing.
    int frameLeft = 0, frameRight = 0, frameTop = 0, frameBottom = 0;

    bool operator==(const HostWindow&) const = default;
};

// The windows of the served X screen (thread-safe). Acts are asked of the window manager, which carries them
// out a moment later.
class HostWindows {
public:
    // Titles longer than this are cut (at a character's edge) where they are read.
    static constexpr std::size_t longestTitle = 512;

    virtual ~HostWindows() = default;
    // The app windows (normal type, not skipped by task bars), front to back; none when the window manager
    // keeps no list (_NET_CLIENT_LIST_STACKING).
    virtual std::optional<std::vector<HostWindow>> windows() = 0;
    // Raises and focuses the window, showing it again when minimised.
    virtual bool activate(std::uint32_t id) = 0;
    // Asks the app to close the window, as its close button would.
    virtual bool close(std::uint32_t id) = 0;
    virtual bool minimize(std::uint32_t id) = 0;
    virtual bool setFullScreen(std::uint32_t id, bool on) = 0;
    // The window's picture scaled to `width` x `height` as JPEG of `quality` (1...100); none when the window
    // is gone, not shown or cannot be read.
    virtual std::optional<Bytes> thumbnail(std::uint32_t id, int width, int height, int quality) = 0;

    // One window as `windows()` describes it, whatever its type; none when it is gone.
    virtual std::optional<HostWindow> window(std::uint32_t id) {
        if (const auto all = windows())
            for (const auto& w : *all)
                if (w.id == id) return w;
        return std::nullopt;
    }
    // Asks the window manager to place the window's outer frame (decoration included) at `frame`
    // (_NET_MOVERESIZE_WINDOW).
    virtual bool moveResize(std::uint32_t id, HostRect frame) {
        (void)id;
        (void)frame;
        return false;
    }
    // The screen less the panels (_NET_WORKAREA of the current desktop); none when the manager keeps none.
    virtual std::optional<HostRect> workArea() { return std::nullopt; }
    // Where the pointer is on the screen.
    virtual std::optional<std::pair<int, int>> pointer() { return std::nullopt; }
    // Waits at most `seconds` for one of `windows` to change: moved or sized (its own or its manager's frame
    // around it), mapped, unmapped, gone, or its window-manager state changed. True as soon as one did, also
    // at once when one changed since the last wait on it ended or was never waited on (the caller looks
    // again); false when the time is up, at once from a desktop that cannot tell. A window that is gone
    // waits out the time.
    virtual bool waitForChange(const std::vector<std::uint32_t>& windows, double seconds) {
        (void)windows;
        (void)seconds;
        return false;
    }
};

// Connects to `display` (empty: $DISPLAY); null, with `error` set, when it cannot.
std::shared_ptr<HostWindows> connectHostWindows(const std::string& display, std::string& error);

} // namespace quorvane::platform
