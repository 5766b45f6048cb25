#pragma once

// An encoder's input picture, kept from one picture to the next. Captured BGRA pictures are converted into
// its planes (BT.709, video range): only the 16-pixel blocks the capture says changed since the picture
// converted last, nothing for the same picture again, everything after a gap, at a new size or
// when the capture cannot say. The blocks that changed go on to the encoder, which need not look at the rest.

#include "Platform/PixelBuffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvane::platform {

enum class PlaneLayout {
    i420, // Y, then U and V at half size both ways
    nv12, // Y, then U and V interleaved at half size both ways
    i444, // Y, U and V of the full size
};

// Where one picture's planes are written (the encoder's own buffers, which may move between pictures).
struct PlaneTargets {
    std::uint8_t* data[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
};

struct Converted {
    // Which 16x16 blocks may differ from the picture converted before, row by row (`blocksWide` a row), 1
    // where they may; empty when that is not known, and every block may.
    std::vector<std::uint8_t> changedBlocks;
    int blocksWide = 0;
    int blocksHigh = 0;
    // Pixels converted for this picture.
    std::int64_t pixels = 0;

    bool known() const { return !changedBlocks.empty(); }
    int changedCount() const;
};

class PictureInput {
public:
    // The planes' size and layout; conversions run on up to `threads` threads when the whole picture goes.
    PictureInput(int width, int height, PlaneLayout layout, int threads);
    ~PictureInput();
    PictureInput(const PictureInput&) = delete;
    PictureInput& operator=(const PictureInput&) = delete;

    // Nothing when the picture cannot be converted; the next picture then converts whole.
    std::optional<Converted> convert(const PixelBuffer& picture, const PlaneTargets& planes);
    // The planes no longer hold the picture converted last (the encoder dropped them): the next goes whole.
    void forget();

    // Above this share of the blocks (one in `wholeAbove`), converting the whole picture on several threads
    // is quicker than block by block on one.
    static constexpr int wholeAbove = 3;

private:
    struct Scalers;
    std::optional<Converted> whole(const PixelBuffer& picture, const PlaneTargets& planes);

    const int width_;
    const int height_;
    const PlaneLayout layout_;
    const int threads_;
    std::unique_ptr<Scalers> scalers_;
    // The capture's number of the picture the planes hold (0: none known).
    std::uint64_t convertedSerial_ = 0;
};

// Converts a rectangle of a BGRA picture of the planes' size into them (BT.709, video range); the rectangle
// lies within the picture, on even coordinates and of even size.
void bgraToPlanes(const PixelBuffer& picture, PixelRect rect, PlaneLayout layout, const PlaneTargets& planes);

} // namespace quorvane::platform
