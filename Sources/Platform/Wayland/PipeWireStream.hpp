#pragma once

// Reads one PipeWire video stream (the compositor's screen-cast node): pictures in shared memory, copied out
// as each buffer comes and the buffer given back at once, with the areas that changed (where the stream tells
// them, else found by comparing), and the cursor from the stream's metadata. Only the newest buffer is read;
// one that shows nothing new makes no picture. A stream that brings no first picture is paused and started
// again until one comes, since the compositor draws a still display only when its stream starts.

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
        // Pictures thrown away before the first one is handed on (for tests: a first picture lost on its
        // way).
        int loseFirst = 0;
    };

    virtual ~PipeWireStream() = default;
    // Connects to PipeWire node `node` of the user's PipeWire daemon, asking for pictures of exactly
    // `width` x `height` (0: whatever the node gives); null with the reason in `why`.
    static std::unique_ptr<PipeWireStream> connect(std::uint32_t node, int width, int height,
                                                   Callbacks callbacks, std::string& why);
};

} // namespace quorvane::platform
