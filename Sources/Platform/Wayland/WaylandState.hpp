#pragma once

// What the Wayland desktop's services share inside this folder: the displays known (the compositor's
// monitors, the host's virtual displays and the arrangement asked for them), the session that shows one now
// (where input goes), and the cursor its stream last told.

#include "Platform/Cursor.hpp"
#include "Platform/Displays/DisplayServer.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Platform/ScreenCapture.hpp"
#include "Platform/Wayland/MutterBus.hpp"
#include "Platform/Wayland/WaylandLayout.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::platform {

struct WaylandState {
    // Virtual displays are numbered from here; this computer's monitors from 1 in the order first seen.
    static constexpr std::uint32_t firstVirtual = 0x100;
    // How long a monitor shows before the host takes it away again (switching it off, into another's logical
    // monitor, or ending the stream that made it). An app that is told of a new output and of its going in
    // the same turn of its loop may keep a stale one and crash on its next event (Qt 6.4 does): views that
    // change faster than this are carried out once they have settled.
    static constexpr std::chrono::milliseconds outputSettle{500};
    // Where this process's own windows are on the compositor, an output also waits until their toolkit has
    // taken it in (its loop may be slow on a busy machine), for this long at most: a toolkit whose loop stood
    // still longer has worse troubles than a monitor left a while.
    static constexpr std::chrono::milliseconds toolkitPatience{30000};
    // A virtual display's stream whose node came but no picture yet may still make its monitor, for this long.
    static constexpr std::chrono::milliseconds firstPicturePatience{3000};

    struct Virtual {
        WaylandVirtual size;
        bool shown = false;
    };

    std::mutex lock;
    std::map<std::uint32_t, Virtual> virtuals;
    std::uint32_t nextVirtual = firstVirtual;
    std::map<std::string, std::uint32_t> ownIds;
    std::uint32_t nextOwn = 1;
    // The compositor's configuration as last read, and whether it changed since.
    std::optional<MutterDisplayState> compositor;
    std::uint64_t changes = 1, readAt = 0;
    // The arrangement that makes a virtual display the main one, carried out whenever its monitor is there.
    std::optional<DisplayConfiguration> arrangement;
    // This computer's monitors before the host changed them.
    WaylandRemembered remembered;
    // Since when each monitor has been on (in a logical monitor), and whether arranging waits for some of
    // them.
    std::map<std::string, std::chrono::steady_clock::time_point> onSince;
    bool arrangingLater = false;
    // The outputs (by connector) the toolkit of this process's windows has now, each since it took it in,
    // where they are on the compositor; none where they are not.
    using Taken = std::map<std::string, std::chrono::steady_clock::time_point>;
    std::optional<Taken> toolkitOutputs;
    // When each monitor was last read as off or gone: an output of its name that the toolkit took in before
    // then was an earlier one, which the compositor has taken away since (a monitor switched on again is a
    // new output of the same name).
    std::map<std::string, std::chrono::steady_clock::time_point> offSeen;
    // The last arrangement asked of the compositor and the monitors it was asked for: asked once.
    std::vector<MutterLogicalConfig> lastAsked;
    std::vector<std::string> lastAskedMonitors, lastNotes;
    // Told (outside the lock) when a display appeared, went or changed size.
    std::vector<std::function<void()>> onChange;
    // Told (outside the lock) when the host pressed one of the desktop's shortcuts.
    std::function<void()> onPressed;

    // The session input goes to, the display it shows with its area, and that display's size in its stream's
    // pixels.
    std::weak_ptr<MutterSession> session;
    std::uint32_t shownDisplay = 0;
    ScreenRect shownArea;
    std::pair<int, int> shownPixels;
    std::optional<PointerLocation> pointer;
    std::optional<CursorImage> cursorImage;
    // Told (outside the lock) when the stream's metadata moved the pointer or changed its picture; each is
    // dropped once it returns false.
    std::vector<std::shared_ptr<std::function<bool(bool shape)>>> onCursor;

    void changed() {
        std::vector<std::function<void()>> tell;
        {
            std::lock_guard guard(lock);
            tell = onChange;
        }
        for (const auto& f : tell)
            if (f) f();
    }
};

// Every display in the screen's coordinates, as the display manager sees them.
std::vector<DisplayInfo> listDisplays(WaylandState& state);
// One display by its identifier; with `fallBack`, the main display (else the first) when it is not there.
std::optional<DisplayInfo> findDisplay(WaylandState& state, std::uint32_t id, bool fallBack);
std::shared_ptr<DisplayServer> makeWaylandDisplays(std::shared_ptr<WaylandState> state);
// Whether the toolkit of this process's windows has the output `connector` is now (the lock held); true
// where those windows are not on the compositor.
bool toolkitHas(const WaylandState& state, const std::string& connector);
// How much longer the output `connector`, on for `shown`, is to show before it may be taken away (the lock
// held).
std::chrono::milliseconds settleLeft(const WaylandState& state, const std::string& connector,
                                     std::chrono::milliseconds shown);
// How much longer the monitor of virtual display `id` (or, before it came, its stream started at `started`)
// is to show before it may go.
std::chrono::milliseconds settlingLeft(WaylandState& state, std::uint32_t id,
                                       std::chrono::steady_clock::time_point started);
std::shared_ptr<InputPoster> makeWaylandPoster(std::shared_ptr<WaylandState> state);
std::shared_ptr<Workspace> makeWaylandWorkspace(std::shared_ptr<WaylandState> state);
std::shared_ptr<KeyboardMap> makeWaylandKeyboard();

} // namespace quorvane::platform
