#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/SharedBytes.hpp"
#include "QuorvaneKit/Media/Reassembler.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quorvane {

// What a decoder can decode.
struct PictureAbilities {
    bool hevc = false;
    bool h264 = false;
    bool chroma444 = false;
    bool operator==(const PictureAbilities&) const = default;
};

// One frame handed to a decoder. `payload` holds NAL units each behind a 4-byte big-endian length, as they
// came over the wire: a view of the reassembled frame's block, which the decoder reads in place.
// `parameterSets` (VPS, SPS, PPS or SPS, PPS) are present only on frames that carry them.
struct PictureFrame {
    std::uint32_t frameID = 0;
    bool keyframe = false;
    std::optional<std::vector<Bytes>> parameterSets;
    SharedBytes payload;

    // Nothing when the frame is flagged with parameter sets that cannot be read; the caller then answers the
    // frame as one without a picture.
    static std::optional<PictureFrame> from(const Reassembler::Frame& frame);

    bool operator==(const PictureFrame&) const = default;
};

// A picture the decoder produced. The owner keeps it by frame ID until the picture chain shows or drops it.
class DecodedPicture {
public:
    DecodedPicture(std::uint32_t frameID, std::int64_t width, std::int64_t height)
        : frameID(frameID), width(width), height(height) {}
    virtual ~DecodedPicture() = default;

    std::uint32_t frameID;
    std::int64_t width;
    std::int64_t height;
};

// The seam to the platform's video decoder. Every submitted frame is answered once, in submission order, by
// onPicture or onNoPicture unless onGone comes first. A decoder may answer before submit returns, so callers
// hold no state across the call that an answer would change.
class PictureDecoder {
public:
    using OnPicture = std::function<void(std::shared_ptr<DecodedPicture>)>;
    using OnNoPicture = std::function<void(std::uint32_t frameID)>;
    using OnGone = std::function<void()>;

    virtual ~PictureDecoder() = default;
    virtual PictureAbilities abilities() const = 0;
    // Callbacks are called on `queue`.
    virtual void start(std::shared_ptr<platform::DispatchQueue> queue, OnPicture onPicture,
                       OnNoPicture onNoPicture, OnGone onGone) = 0;
    virtual void submit(const PictureFrame& frame) = 0;
    // Takes back a picture the owner will not show.
    virtual void discard(const std::shared_ptr<DecodedPicture>& picture) = 0;
    // Drops the decoding session; frames produce no picture until one carries parameter sets.
    virtual void reset() = 0;
    virtual void stop() = 0;
};

// The display layer.
class PictureSink {
public:
    virtual ~PictureSink() = default;
    // False when the display refused the picture.
    virtual bool show(const std::shared_ptr<DecodedPicture>& picture) = 0;
};

// The parameter-set section that opens the payload of a frame flagged as carrying one: a count byte (1 to
// 255), then each unit behind a 16-bit big-endian length, then the coded picture.
namespace ParameterSets {
struct Split {
    std::vector<Bytes> units;
    // Where the coded picture starts.
    std::size_t pictureAt = 0;
    bool operator==(const Split&) const = default;
};
// Nothing for a zero count or a section that runs past the end.
std::optional<Split> split(ByteView payload);
// The section followed by the picture, as the host writes it; nothing for 0 or more than 255 units, or a unit
// longer than 65535 bytes.
std::optional<Bytes> join(const std::vector<Bytes>& units, ByteView picture);
} // namespace ParameterSets

// Tells the picture chain to skip to the newest frame when pictures keep waiting too long for the decoder.
struct DecodeBacklog {
    static constexpr std::uint64_t waitedTooLongMicros = 250'000;
    static constexpr std::int64_t inARow = 3;
    static constexpr std::uint64_t quietMicros = 1'000'000;

    std::int64_t behind = 0;
    std::optional<std::uint64_t> lastSpokeMicros;

    // `arrived`: when the oldest waiting picture arrived. True when the chain should skip (at most once a
    // second; long waits keep counting in between).
    bool turn(std::uint64_t arrived, std::uint64_t now);
};

// Fires when `times` failures fall within `withinMicros`.
struct RepeatedFailure {
    std::int64_t times;
    std::uint64_t withinMicros;
    std::vector<std::uint64_t> at;

    RepeatedFailure(std::int64_t times, std::uint64_t withinMicros)
        : times(times < 1 ? 1 : times), withinMicros(withinMicros) {}
    // True when this failure completes the count; the record then starts afresh.
    bool failed(std::uint64_t now);
};

} // namespace quorvane
