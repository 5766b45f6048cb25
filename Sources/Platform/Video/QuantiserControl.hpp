#pragma once

// The quantisers of the pictures of the encoders that run on the processor (libx264, libx265) beside the
// libraries' own rate control (EncoderRate), and what is left to sharpen. Private to this folder.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvane::platform {

// The quantiser of a sharp picture at this bitrate: what a change of a small area and the sharpening of a
// still picture are encoded at.
int sharpQuantiser(std::int64_t bitrate);

// The quantiser of a still picture at this bitrate: where sharpening ends, once the screen stopped changing.
// Near lossless (text and its colours within a level or two of the screen's), four at most and at least
// sixteen below the sharp quantiser.
int stillQuantiser(std::int64_t bitrate);

// Key frames and large changes go at the quantiser the library's rate control chooses, as coarse as the
// rate needs. A small change is given the sharp quantiser, unless coarser blocks lie around it (libx264
// skips unchanged ones without looking only where they are no coarser than the picture), and sharpening
// brings what is coarser to the sharp quantiser and from there to the still one. The rate control's buffer
// still holds those within the rate: where a picture would not fit, the library raises the quantiser of its
// later rows. A sharpening step held so is taken again at the same quantiser (band after band, as the rate
// lets it), and a small change held so leaves something to sharpen.
class QuantiserControl {
public:
    enum class Kind { key, change, small, sharpening };

    // How the encoder learns that its rate control held a picture coarser than it was given.
    enum class Evidence {
        // From the picture's size only (libx264): one that filled its share of the rate may have been held.
        // Sharpening (the encoder's bands, each step held until they reached the end of the picture) goes
        // from a legible picture a step and a half coarser than the sharp quantiser to the sharp one, and
        // from there down in steps of six.
        size,
        // From the library's average quantiser over the picture's rows (libx265): sharpening goes from the
        // sharp quantiser to the still one at once, and as the rate control may raise some rows and lower
        // others within the same average, the still quantiser counts as reached after two pictures at it.
        average,
    };

    // What a picture is: a key frame, a sharpening picture, or a change of the blocks `changed` of `total`
    // (unknown: every block may have changed).
    static Kind kindOf(bool key, bool sharpen, std::optional<int> changed, int total);

    QuantiserControl(std::int64_t bitrate, int fps, Evidence evidence);
    void setBitrate(std::int64_t bitrate) { bitrate_ = bitrate; }
    int sharp() const { return sharpQuantiser(bitrate_); }
    int still() const { return stillQuantiser(bitrate_); }
    // The quantiser to give the next picture of this kind; none: the rate control chooses.
    std::optional<int> next(Kind kind) const;
    // Whether a picture of this size filled its part of the rate (Evidence::size).
    bool filledItsShare(std::size_t bytes) const;
    // After a picture: its kind, the quantiser it went at (given, or the rate control's for the picture), and
    // whether the rate control held some of it coarser than that.
    void encoded(Kind kind, int quantiser, bool heldCoarser);
    // Whether every macroblock is at the still quantiser or finer: nothing is left to sharpen.
    bool sharpEverywhere() const { return coarsest_ <= still(); }

    // The coarsest quantiser of H.264 and of 8-bit HEVC.
    static constexpr int coarsest = 51;
    // The coarsest this control gives: coarser, small text is lost; where the rate cannot carry a picture at
    // it, the rate control raises it further anyway.
    static constexpr int coarsestGiven = 44;
    // The finest quantiser of a still picture: finer still adds bits and no visible sharpness.
    static constexpr int stillFinest = 4;
    static constexpr int sharpeningStep = 6;
    // How much coarser than the sharp quantiser sharpening's legible picture goes (Evidence::size).
    static constexpr int legibleStep = 9;
    // A picture whose changed blocks are at most one in this many of all is small: it goes at the sharp
    // quantiser where nothing coarser lies around it, so it shows sharp at once and leaves nothing to
    // sharpen.
    static constexpr int smallChangeShare = 20;
    // A picture of this share (in percent) of its part of the rate or more may have been held coarser.
    static constexpr int filledPercent = 75;

private:
    std::int64_t bitrate_;
    int fps_;
    Evidence evidence_;
    // The coarsest quantiser of any macroblock of the picture the decoder shows.
    int coarsest_ = coarsest;
    // Sharpening pictures at the still quantiser, in a row.
    int atStill_ = 0;
};

} // namespace quorvane::platform
