#pragma once

// The pointer's place and the picture of the cursor the screen shows.

#include "Platform/Bytes.hpp"
#include "Platform/ScreenCapture.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quorvane::platform {

struct PointerLocation {
    double x = 0;
    double y = 0;
};

// The cursor's picture: premultiplied 32-bit pixels (alpha in the top byte, then red, green, blue), its size
// and hot spot in pixels (one point each on X).
struct CursorImage {
    int width = 0;
    int height = 0;
    double hotX = 0;
    double hotY = 0;
    std::vector<std::uint32_t> pixels;
};

class CursorSource {
public:
    virtual ~CursorSource() = default;
    // The pointer in the screen's global coordinates; nothing when it cannot be read.
    virtual std::optional<PointerLocation> pointer() = 0;
    // A display's place on the screen (0: the whole screen), read now over the source's own connection;
    // nothing when it cannot be read.
    virtual std::optional<ScreenRect> displayBounds(std::uint32_t id) {
        (void)id;
        return std::nullopt;
    }
    // The cursor now shown; nothing when there is none or it cannot be read.
    virtual std::optional<CursorImage> image() = 0;
    // The bytes that identify a picture (its size and pixels).
    static Bytes identity(const CursorImage& image);
    // The picture as a PNG (straight alpha); nothing when it cannot be encoded.
    virtual std::optional<Bytes> png(const CursorImage& image) = 0;
    // A source that hears of each change itself (a stream's metadata) tells `changed` after the pointer moved
    // or the picture changed (`shape`), on a thread of its own and holding no lock, for as long as `changed`
    // returns true; it returns false when it cannot tell, and is then read over and over.
    virtual bool watch(std::function<bool(bool shape)> changed) {
        (void)changed;
        return false;
    }
};

} // namespace quorvane::platform
