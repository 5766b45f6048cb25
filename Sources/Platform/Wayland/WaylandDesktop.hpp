#pragma once

// The host's platform services on a GNOME Wayland desktop, all through the compositor's remote-desktop and
// screen-cast sessions: the displays (this computer's monitors, and virtual monitors of a device's size),
// capture of one display, the cursor from the stream's metadata, and input posted into the stream.
//
// A display's picture and its input share one session: the input goes to the stream last started, in its
// own pixels. Virtual monitors exist only while their stream does, so "making" one records its size, and
// its stream makes it appear.

#include "Platform/Cursor.hpp"
#include "Platform/Displays/DisplayServer.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Platform/ScreenCapture.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quorvane::platform {

class WaylandDesktop {
public:
    // The process's one desktop (the display manager and the sessions share it).
    static std::shared_ptr<WaylandDesktop> shared();

    virtual ~WaylandDesktop() = default;
    virtual std::shared_ptr<DisplayServer> displays() = 0;
    virtual std::shared_ptr<ScreenCapture> capture() = 0;
    virtual std::shared_ptr<CursorSource> cursor() = 0;
    // The desktop's idle time, display sleep, workspaces and window switching (GNOME's own shortcuts).
    virtual std::shared_ptr<Workspace> workspace() = 0;
    // Input into the stream that runs now; nothing happens while none does.
    struct Input {
        std::shared_ptr<InputPoster> poster;
        std::shared_ptr<KeyboardMap> keyboard;
    };
    virtual Input input() = 0;
    // The outputs (by name) the toolkit of this process's own windows has taken in, each time they change,
    // where those windows are on this compositor: an output the host takes away again waits until the
    // toolkit has it (one that takes in an output the compositor has already taken away gets an event for a
    // screen it has deleted, and Qt 6.4 crashes on it).
    virtual void toolkitOutputs(const std::vector<std::string>& names) = 0;
};

} // namespace quorvane::platform
