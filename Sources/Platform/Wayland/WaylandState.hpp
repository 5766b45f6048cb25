#pragma once

// What the Wayland desktop's services share inside this folder: the displays known, the session that shows
// one now (where input goes), and the cursor its stream last told.

#include "Platform/Cursor.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Platform/ScreenCapture.hpp"
#include "Platform/Wayland/MutterBus.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

struct WaylandState {
    // Virtual displays are numbered from here; this computer's monitors from 1 in the compositor's order.
    static constexpr std::uint32_t firstVirtual = 0x100;

    struct Virtual {
        int width = 0;
        int height = 0;
        bool shown = false;
    };

    std::mutex lock;
    std::map<std::uint32_t, Virtual> virtuals;
    std::uint32_t nextVirtual = firstVirtual;
    // Told (outside the lock) when a display appeared, went or changed size.
    std::vector<std::function<void()>> onChange;

    // The session input goes to, and the display it shows with its area.
    std::weak_ptr<MutterSession> session;
    std::uint32_t shownDisplay = 0;
    ScreenRect shownArea;
    std::optional<PointerLocation> pointer;
    std::optional<CursorImage> cursorImage;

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

std::shared_ptr<InputPoster> makeWaylandPoster(std::shared_ptr<WaylandState> state);
std::shared_ptr<KeyboardMap> makeWaylandKeyboard();

} // namespace quorvane::platform
