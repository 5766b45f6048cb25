#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Video/VideoDecoder.hpp"

#include <optional>
#include <vector>

namespace quorvane::platform {

// The decoder configuration record of a stream whose NAL units travel each behind a 4-byte big-endian length,
// made from its parameter sets: the AVC record for H.264 (SPS and PPS), the HEVC record for HEVC (every unit
// in an array of its type), with the length size set to 4. Given to libavcodec as extradata, it makes the
// decoder read pictures in the form they crossed the wire, so nothing is rewritten on the way in. Nothing
// when the sets hold no sequence parameter set that can be read, or more units or longer ones than a record
// holds.
std::optional<Bytes> decoderConfig(VideoStream stream, const std::vector<Bytes>& parameterSets);

} // namespace quorvane::platform
