#pragma once

// JPEG pictures from a peer, read with care: the size the picture declares is looked at before anything is
// decoded, and a picture is decoded straight to about the size it is shown at (the decoder's own scaling),
// never to its full size first.

#include "Platform/Bytes.hpp"

#include <optional>

namespace quorvane::platform::jpeg {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// 32-bit pixels (blue, green, red, then 255), rows top to bottom without padding.
struct Picture {
    int width = 0;
    int height = 0;
    Bytes pixels;
};

// The size the picture's header declares; none for anything that is not a JPEG.
std::optional<Size> declaredSize(ByteView file);

// Decoded at the smallest of the decoder's scales that still covers `fit` on both sides (or the largest
// scale below it when none does), for a view that fits it into `fit`. None when the file is no JPEG, does not
// decode, or declares more than `most` on either side.
std::optional<Picture> decodeFitting(ByteView file, Size fit, Size most);

} // namespace quorvane::platform::jpeg
