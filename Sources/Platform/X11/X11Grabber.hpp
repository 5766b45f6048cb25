#pragma once

// Pictures of an area of the X screen, taken over MIT-SHM into a small pool of kept pictures (shared
// segments). Each kept picture knows which parts of the screen changed since it was last brought up to date,
// so a new picture takes only those rectangles from the server, not the whole area. A picture's segment is
// written again only once every holder of the picture let it go. For the X units' own use.

#include "Platform/ScreenCapture.hpp"
#include "Platform/X11/XConnection.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvane::platform::x11 {

// Rectangles of the screen; nothing stands for "everything may have changed".
using Damage = std::optional<std::vector<ScreenRect>>;

// The part of `r` inside `area`, if any.
std::optional<ScreenRect> clipTo(const ScreenRect& r, const ScreenRect& area);
// Whether `inner` lies wholly inside `outer`.
inline bool contains(const ScreenRect& outer, const ScreenRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}
// Adds `more` to `into`; a list that grows long becomes its bounding box. Nothing absorbs everything.
void addDamage(Damage& into, const Damage& more);

class Grabber {
public:
    struct Kept;

    explicit Grabber(XConnection& x) : x_(x) {}
    ~Grabber();
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    void begin();
    bool usesSharedMemory() const { return hasShm_; }

    struct Grabbed {
        std::uint8_t* data = nullptr;
        std::shared_ptr<const void> owner;
        ScreenRect area;
        // No picture, but not for a failure: every kept picture is still held downstream.
        bool skipped = false;
        // Bytes read from the server for this picture.
        std::int64_t bytesRead = 0;
    };

    // A picture of `area`, having been told what changed on the screen (root coordinates) since the last
    // call. Pictures that were never taken, or whose last grab failed, are taken whole.
    Grabbed grab(ScreenRect area, const Damage& changed);
    // Rectangles of the area that the last picture handed out no longer shows as the screen is (drawn-in
    // pointer, blacked-out windows): they are taken again when that picture's segment is used again.
    void overdrawn(const std::vector<ScreenRect>& rects);

private:
    std::shared_ptr<Kept> freeKept(std::size_t size);
    bool readInto(const ScreenRect& rect, const ScreenRect& area, Kept& into, std::int64_t& bytes);
    bool readWhole(const ScreenRect& area, Kept& into);

    XConnection& x_;
    bool hasShm_ = false;
    std::vector<std::shared_ptr<Kept>> kept_;
    // Where rectangles narrower than the area land before they are copied into their place.
    std::shared_ptr<Kept> scratch_;
    // The kept picture handed out last (not a holder of it).
    std::weak_ptr<Kept> last_;
};

} // namespace quorvane::platform::x11
