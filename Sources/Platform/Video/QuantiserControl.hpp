#pragma once

// The quantiser of each picture for the encoders that run on the processor (libx264, libx265), chosen here
// rather than by the libraries' rate control. Private to this folder.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvane::platform {

// The quantiser of a sharp picture at this bitrate: what a change of a small area and the sharpening of a
// still picture are encoded at.
int sharpQuantiser(std::int64_t bitrate);

// The quantiser of a still picture at this bitrate: where sharpening ends, once the screen stopped changing.
// Near lossless (text and its colours within a level or two of the screen's), six steps at most and at least
// fourteen below the sharp quantiser.
int stillQuantiser(std::int64_t bitrate);

// The quantiser of each picture, chosen here rather than by the library's rate control, which (in libx264)
// looks at a reduced copy of every whole picture first: more work than a small change itself. Key frames and
// large changes are kept near the rate by how large the pictures before them came out; a small change goes
// at the sharp quantiser, unless coarser blocks lie around it (libx264 skips unchanged ones without looking
// only where they are no coarser than the picture); sharpening comes down to the still quantiser in steps.
class QuantiserControl {
public:
    enum class Kind { key, change, small, sharpening };

    // What a picture is: a key frame, a sharpening picture, or a change of the blocks `changed` of `total`
    // (unknown: every block may have changed).
    static Kind kindOf(bool key, bool sharpen, std::optional<int> changed, int total);

    QuantiserControl(std::int64_t bitrate, int fps);
    void setBitrate(std::int64_t bitrate) { bitrate_ = bitrate; }
    int sharp() const { return sharpQuantiser(bitrate_); }
    int still() const { return stillQuantiser(bitrate_); }
    // The quantiser for the next picture of this kind.
    int next(Kind kind) const;
    // After a picture: its kind, the quantiser it went at and its size.
    void encoded(Kind kind, int quantiser, std::size_t bytes);
    // Whether every macroblock is at the still quantiser or finer: nothing is left to sharpen.
    bool sharpEverywhere() const { return coarsest_ <= still(); }

    static constexpr int coarsestAllowed = 44;
    // The finest quantiser of a still picture: finer still adds bits and no visible sharpness.
    static constexpr int stillFinest = 6;
    // A key frame may be this many pictures' worth of the rate.
    static constexpr int keyPictures = 10;
    static constexpr int sharpeningStep = 6;
    // A picture whose changed blocks are at most one in this many of all is small: it goes at the sharp
    // quantiser where nothing coarser lies around it, so it shows sharp at once and leaves nothing to
    // sharpen.
    static constexpr int smallChangeShare = 20;

private:
    std::int64_t bitrate_;
    int fps_;
    int rated_ = 28;
    // The coarsest quantiser of any macroblock of the picture the decoder shows.
    int coarsest_ = 51;
};

} // namespace quorvane::platform
