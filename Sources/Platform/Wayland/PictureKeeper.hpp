#pragma once

// Pictures of a screen-cast stream's frames, kept in a small pool of memory of its own, so that the stream's
// buffer goes back to the compositor as soon as the frame is read. The compositor (GNOME's, before 44) says
// nothing of what changed: a frame is compared with the picture handed out before it, block by block, and a
// frame that changed nothing (the compositor drew the screen again as it was) makes no picture at all. Each
// kept picture knows what changed since it was last brought up to date, so a new picture copies only those
// blocks, and a picture still held downstream (the encoder keeps the last one) is never written. For the
// Wayland units' own use; one thread at a time.

#include "Platform/PixelBuffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvane::platform {

class PictureKeeper {
public:
    // The side of the blocks compared, in pixels: the encoder's macroblocks.
    static constexpr int blockWidth = 16;
    static constexpr int blockHeight = 16;
    // More changed areas than this are told as the one area around them all.
    static constexpr std::size_t mostAreas = 32;
    // Kept pictures at most; a frame that finds every one held downstream gets memory of its own.
    static constexpr std::size_t mostKept = 6;

    // The picture of a frame of `width` x `height` (rows of `stride` bytes at `pixels`, four bytes a pixel),
    // with what changed since the picture before it; `told`: what the stream says changed since the frame
    // before (nothing: it does not say, and the frame is compared). Nothing when the frame shows what the
    // last picture showed.
    std::shared_ptr<PixelBuffer> take(const std::uint8_t* pixels, int stride, int width, int height,
                                      const std::optional<std::vector<PixelRect>>& told = std::nullopt);
    // A frame of the stream not read, for a newer one behind it: what it changed (`told` as take's; nothing:
    // it does not say) is taken with the next frame, whose own damage tells only what changed since it.
    void passOver(const std::optional<std::vector<PixelRect>>& told);
    // The next frame is taken whole and handed out as a picture, changed or not.
    void forget();

    // The blocks of the frame that differ from `before` (same size and layout; rows of `width` * 4 bytes),
    // as rectangles joined along and across rows of blocks.
    static std::vector<PixelRect> changes(const std::uint8_t* frame, int stride, const std::uint8_t* before,
                                          int width, int height);

private:
    struct Kept {
        std::vector<std::uint8_t> pixels;
        // What changed since it was last written; nothing: all of it.
        std::optional<std::vector<PixelRect>> stale;
    };
    std::shared_ptr<Kept> target();

    int width_ = 0;
    int height_ = 0;
    std::vector<std::shared_ptr<Kept>> kept_;
    // What the frames passed over since the last one taken changed; nothing: one of them did not say.
    std::optional<std::vector<PixelRect>> passed_ = std::vector<PixelRect>{};
    // The picture handed out last, and its number.
    std::shared_ptr<Kept> last_;
    std::uint64_t serial_ = 0;
};

} // namespace quorvane::platform
