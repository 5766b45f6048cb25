#pragma once

// Small libx264 encoders for a rectangle of a picture (RegionPicture): each picture of its own, intra coded,
// a slice a row of blocks, CAVLC, at the quantiser given. An encoder of one size is made once and kept (a
// few sizes at most), so a change that keeps its place (a clock, a square that changes colour, a menu) costs
// the encoding of its rectangle only. Private to this folder.

#include "Platform/Bytes.hpp"
#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/RegionPicture.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvane::platform {

class RegionEncoder {
public:
    RegionEncoder();
    ~RegionEncoder();
    RegionEncoder(const RegionEncoder&) = delete;
    RegionEncoder& operator=(const RegionEncoder&) = delete;

    struct Coded {
        std::vector<Bytes> parameterSets;
        std::vector<ByteView> units;
        std::shared_ptr<const void> owner;
    };
    // The box of the picture in `planes` (4:2:0, `width` x `height`), coded at `quantiser`; nothing when no
    // encoder of its size can be made.
    std::optional<Coded> encode(const BlockBox& box, const PlaneTargets& planes, int width, int height,
                                int quantiser);

    // Encoders of this many sizes are kept.
    static constexpr std::size_t sizesKept = 4;

private:
    struct Sized;
    std::vector<std::unique_ptr<Sized>> kept_;
};

} // namespace quorvane::platform
