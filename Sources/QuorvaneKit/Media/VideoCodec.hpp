#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Protocol/Capabilities.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The two video codecs a session can carry.
enum class VideoCodec { hevc, h264 };

std::string_view toString(VideoCodec codec);
bool parse(std::string_view text, VideoCodec& codec);

// Picture size in pixels.
struct PictureSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

namespace videocodec {
inline constexpr std::array<VideoCodec, 2> allCases{VideoCodec::hevc, VideoCodec::h264};
inline constexpr std::int64_t h264MaxSide = 4096;
inline constexpr std::int64_t h264MaxMacroblocks = 34560;
inline constexpr const char* codecRefused = "codec";

Capabilities capability(VideoCodec codec);
std::string_view displayName(VideoCodec codec);
// The codec bit, plus long-term-reference recovery and (HEVC only) 4:4:4 when asked for.
Capabilities pictureCapabilities(VideoCodec codec, bool longTermReferences, bool chroma444);
// The size to encode for a requested size: H.264 pictures are kept within the codec's side and macroblock
// limits (even sides, aspect kept); HEVC sizes pass unchanged.
PictureSize fitted(VideoCodec codec, std::int64_t width, std::int64_t height);

// The codec whose parameter sets these are, from the first unit's NAL header.
std::optional<VideoCodec> of(const std::vector<Bytes>& parameterSets);
// The first codec of the host's list that the client can decode.
std::optional<VideoCodec> choose(Capabilities client, const std::vector<VideoCodec>& host);
// The refusal the host sends when `choose` found nothing.
Reject refusal(Capabilities client, const std::vector<VideoCodec>& host, const std::string& hostName);
} // namespace videocodec

// The host encoder's record of long-term reference tokens the client has confirmed decoding.
struct AcknowledgedReferences {
    static constexpr std::size_t kept = 8;
    static constexpr std::size_t givenKept = 1024;

    std::vector<std::int64_t> tokens;
    // H.264 forgets its long-term references at a keyframe, so only tokens given since then may count.
    bool onlySinceKeyframe = false;
    std::vector<std::int64_t> given;

    explicit AcknowledgedReferences(VideoCodec codec) : onlySinceKeyframe(codec == VideoCodec::h264) {}

    void encoded(bool keyframe, std::optional<std::int64_t> token);
    void acknowledge(std::int64_t token);
    void reset();

    bool operator==(const AcknowledgedReferences&) const = default;
};

// Whether this machine can decode HEVC 4:4:4 (Range Extensions) pictures.
namespace Chroma444 {
enum class Support { hardware, software, none };
std::string_view toString(Support support);
bool parse(std::string_view text, Support& support);

// True when one of the units is an SPS of the Range Extensions profile.
bool isRangeExtensions(const std::vector<Bytes>& parameterSets);
// The probe that answers which support this machine has is in Media/Video/Chroma444Probe.hpp, apart
// because it runs the real codec.
} // namespace Chroma444

} // namespace quorvane
