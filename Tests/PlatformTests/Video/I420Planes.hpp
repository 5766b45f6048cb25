#pragma once

// Three planes of a 4:2:0 picture of the tests' own, for the conversion's output and what an encoder was given.

#include "Platform/Bytes.hpp"
#include "Platform/Video/PictureInput.hpp"

#include <cstddef>

namespace quorvane::platform::videotests {

struct I420Planes {
    int width = 0, height = 0;
    Bytes y, u, v;
    I420Planes(int w, int h)
        : width(w), height(h), y(std::size_t(w) * h, 0), u(std::size_t(w / 2) * (h / 2), 0),
          v(std::size_t(w / 2) * (h / 2), 0) {}
    PlaneTargets targets() {
        PlaneTargets t;
        t.data[0] = y.data();
        t.data[1] = u.data();
        t.data[2] = v.data();
        t.stride[0] = width;
        t.stride[1] = t.stride[2] = width / 2;
        return t;
    }
};

} // namespace quorvane::platform::videotests
