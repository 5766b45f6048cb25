#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane::platform {

// One encoded picture in the form the media path carries: parameter-set units without start codes, and the
// picture's NAL units each behind a 4-byte big-endian length.
struct EncodedPicture {
    std::vector<Bytes> parameterSets;
    Bytes payload;
    bool keyframe = false;
};

// A decoded picture copied out of the decoder: its planes (luma first) and their row strides.
struct DecodedImage {
    int width = 0;
    int height = 0;
    bool chroma444 = false;
    std::vector<Bytes> planes;
    std::vector<int> strides;
};

// Encodes `count` pictures of a flat picture (luma `luma`, neutral chroma, a light diagonal ramp so that the
// encoder has something to code) as 8-bit HEVC 4:4:4 through libx265. Nothing when the encoder is missing or
// fails. The first picture is a keyframe.
std::optional<std::vector<EncodedPicture>> encodeHEVC444(int width, int height, int count,
                                                         std::uint8_t luma = 100);

// Decodes HEVC pictures in order, the parameter sets going in front of the first. With `requireHardware` only
// a hardware decoder counts: without one, or when its pictures do not come out of the hardware, the result is
// nothing. Nothing as well on any decoding error or when no picture came out.
std::optional<std::vector<DecodedImage>> decodeHEVC(const std::vector<Bytes>& parameterSets,
                                                    const std::vector<Bytes>& payloads, bool requireHardware);

// The same for H.264 pictures, decoded in software.
std::optional<std::vector<DecodedImage>> decodeH264(const std::vector<Bytes>& parameterSets,
                                                    const std::vector<Bytes>& payloads);

// Splits an Annex B byte stream into its NAL units (start codes and trailing zero bytes removed).
std::vector<Bytes> annexBUnits(ByteView stream);
// The same units as views into `stream`.
std::vector<ByteView> annexBUnitViews(ByteView stream);

} // namespace quorvane::platform
