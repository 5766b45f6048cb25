#pragma once

// The way back from a decoded picture to packed BGRA at the picture's own size: our own rows, in fixed point
// with rounding to the nearest level, sixteen pixels at a time where the processor can. libswscale's quick
// path is off by two levels for a fifth of the colours and its exact path takes ten times as long; these rows
// give back what the host's rows (PictureInput) made of a colour as exact arithmetic does, white as 255 and
// black as 0, in about the quick path's time. Chroma of 4:2:0 and NV12 is repeated over the two by two pixels
// it covers.

#include "Platform/Video/VideoDecoder.hpp"

#include <cstdint>

namespace quorvane::platform {

// The YUV to RGB matrix of a picture, in fixed point: value = (y * (Y - yOffset) + c * (C - 128) + round) >>
// shift, for each colour.
struct YuvMatrix {
    int yOffset = 0;
    int shift = 14;
    int y = 0;
    int rv = 0, gu = 0, gv = 0, bu = 0;

    // For BT.709 or BT.601, video or full range.
    static YuvMatrix of(bool bt709, bool fullRange);
};

// Rows [top, bottom) of a YUV picture (4:2:0, 4:4:4 or NV12; packed BGRA is copied) into their place in
// `out`, whose first row is the picture's first row; 4 bytes a pixel, the picture's width, nothing written
// past it. False for a picture whose planes are missing.
bool yuvRowsToBGRA(const VideoFrame& frame, int top, int bottom, std::uint8_t* out, int outStride);

} // namespace quorvane::platform
