#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane::host {

// One encoded picture for the streaming session.
struct EncodedFrame {
    Bytes payload;
    VideoFlags flags;
    std::uint64_t captureMicros = 0;
    std::optional<std::int64_t> ltrToken;
    std::optional<std::vector<std::uint8_t>> verifyGrid;
};

namespace encodedpicture {
// The flags of a picture: a key frame with parameter sets is a key frame, a recovery point and carries the
// sets; any other picture is a recovery point only when a long-term-reference refresh was asked for it.
VideoFlags flags(bool keyframe, bool hasParameterSets, bool refreshAsked);

// The payload: with `flags` holding parameterSets, N, then each set behind its 16-bit length, then the units;
// otherwise the units alone. Nothing when there are more than 255 sets, none, or one of 65,536 bytes or more.
std::optional<Bytes> write(VideoFlags flags, const std::vector<Bytes>& parameterSets, ByteView units);
} // namespace encodedpicture

} // namespace quorvane::host
