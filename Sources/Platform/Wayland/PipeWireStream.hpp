#pragma once

// Reads one PipeWire video stream (the compositor's screen-cast node): pictures in shared memory, copied out
// as each buffer comes and the buffer given back at once, with the areas that changed (where the stream tells
// them, else found by comparing), and the cursor from the stream's metadata of every buffer. Of the buffers
// waiting, only the newest that holds a picture is read (one with the cursor alone behind it does not hide
// it); one that shows nothing new makes no picture. A stream that brings no first picture, or none after the
// compositor's monitors changed, is paused and started again until one comes, since the compositor draws a
// still display only when its stream starts; so is one that brought the cursor alone after a change and then
// went quiet (a few times at most), since the compositor may stop drawing in the middle of a change.

#include "Platform/Cursor.hpp"
#include "Platform/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::platform {

class PipeWireStream {
public:
    struct Callbacks {
        // A picture, with the areas that changed since the last one, stamped with when its buffer came;
        // nothing for a buffer that changed nothing (the stream lives). On the stream's thread.
        std::function<void(PixelBufferRef picture)> onFrame;
        // The cursor's place in the stream's pixels (nothing: off the stream) and its picture when it
        // changed; on the stream's thread.
        std::function<void(std::optional<PointerLocation> at, std::optional<CursorImage> image)> onCursor;
        // The stream ended or failed; on the stream's thread.
        std::function<void(const std::string& why)> onError;
        // For tests: while the stream waits for a picture (its first, or the first after the monitors
        // changed), every picture is thrown away until the stream asks the compositor to draw again, as if
        // the compositor had handed none over.
        bool loseUntilAsked = false;
        // For tests: after each picture that changed, every picture is taken as the cursor alone until the
        // stream asks the compositor to draw again, as if the compositor had stopped drawing the change.
        bool loseAfterChange = false;
    };

    virtual ~PipeWireStream() = default;
    // The compositor's monitors changed (the host arranged them anew): a picture of the display as it stands
    // now is due. It may be lost on its way (GNOME 43 sends a frame of the cursor alone right behind each
    // picture of a virtual monitor that it draws before another monitor, and PipeWire hands a reader that
    // was not quick enough only the later one; the host lists its virtual monitors last for that), so when
    // none comes within a short while the compositor is asked to draw the display again.
    // With `settled`, a change the compositor animates was just made (the host pressed one of the desktop's
    // shortcuts): GNOME 43 on a busy machine may leave the animation's last paint unrecorded, so once the
    // stream has been quiet that while the display is drawn again, once. Returns at once, from any thread.
    virtual void expectPicture(bool settled = false) = 0;
    // Connects to PipeWire node `node` of the user's PipeWire daemon, asking for pictures of exactly
    // `width` x `height` (0: whatever the node gives); null with the reason in `why`.
    static std::unique_ptr<PipeWireStream> connect(std::uint32_t node, int width, int height,
                                                   Callbacks callbacks, std::string& why);
};

} // namespace quorvane::platform
