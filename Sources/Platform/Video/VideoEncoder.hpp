#pragma once

// Encoding of captured BGRA pictures to HEVC or H.264 for the media path: no reordering, no periodic key
// frames, key frames on request, parameter sets apart from the pictures, the picture's units as the encoder
// wrote them (the media path puts each behind a 4-byte big-endian length as it writes its datagrams).

#include "Platform/Bytes.hpp"
#include "Platform/PixelBuffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// The encoders this layer can make, in the order they are preferred within a codec.
enum class EncoderBackend {
    hevcVaapi,
    hevcNvenc,
    hevcX265,
    h264Vaapi,
    h264Nvenc,
    h264X264ZeroLatency, // libx264 tuned for zero latency, for the hardware-class H.264 tier
    h264X264,            // libx264 at its cheapest preset, for the software tier
};
std::string_view toString(EncoderBackend backend);
bool isHEVC(EncoderBackend backend);
bool isHardware(EncoderBackend backend);

struct VideoEncoderSettings {
    EncoderBackend backend = EncoderBackend::h264X264;
    int width = 0;
    int height = 0;
    // The frame rate the encoder plans for.
    int fps = 60;
    std::int64_t bitrate = 10'000'000;
    // Frame sizes held close to the average (one-picture buffer); otherwise a ceiling of twice the average
    // over a second, unless `rateCeiling` is off.
    bool lowLatency = false;
    bool rateCeiling = true;
    // Full chroma (libx265 only); otherwise 4:2:0.
    bool chroma444 = false;
    // The threads of libx264 and libx265 and of the conversion; 0: half the processors, at most 4. On
    // several, the libraries' rate control holds rows of a picture coarser by what the rows beside them cost
    // as far as their threads got, so a picture's quantisers depend on timing; on one they do not (what a
    // test of the encoders' decisions needs).
    int threads = 0;
};

struct VideoEncoderOutput {
    // The codec's parameter sets (for HEVC video, sequence and picture sets), for a key frame.
    std::vector<Bytes> parameterSets;
    // The picture's NAL units without start codes, pointing into the encoder's own output, which `owner`
    // keeps alive; so the units reach the datagrams without a copy on the way.
    std::vector<ByteView> units;
    std::shared_ptr<const void> owner;
    bool keyframe = false;
    // A long-term reference token the encoder attached to the picture, where it has such references.
    std::optional<std::int64_t> ltrToken;
    // Time spent converting the picture's colours, in microseconds, and the pixels converted: only the
    // blocks the capture says changed since the picture converted last, none for that picture again.
    std::uint64_t convertMicros = 0;
    std::int64_t convertedPixels = 0;
    // Macroblocks the encoder was told may have changed (all of them where it cannot be told).
    int changedBlocks = 0;
    // With this picture nothing is left to sharpen (encoders that say so).
    bool sharp = false;
};

struct EncodeOptions {
    bool forceKeyframe = false;
    // A picture that refers only to the acknowledged long-term references (encoders that have them).
    bool ltrRefresh = false;
    std::vector<std::int64_t> acknowledgedTokens;
    // The same picture again, to sharpen what was encoded coarse: at a finer quantiser of the encoder's own
    // choice (encoders that say when a picture is sharp), or at whatever rate the encoder was given.
    bool sharpen = false;
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // Converts the picture to the encoder's size and chroma and encodes it; nothing when the encoder gave no
    // picture. Pictures come out in the order they go in, each before the call returns.
    virtual std::optional<VideoEncoderOutput> encode(const PixelBuffer& picture, const EncodeOptions& options,
                                                     std::int64_t presentationMicros) = 0;
    // Takes a new average rate on the fly; false when this encoder must be made again to take it.
    virtual bool setBitrate(std::int64_t bitsPerSecond) = 0;
    // Whether the encoder says which pictures leave nothing to sharpen (`VideoEncoderOutput::sharp`): it then
    // sharpens at quantisers of its own until it says so. Otherwise sharpening takes a few pictures at a
    // higher rate.
    virtual bool saysWhenSharp() const { return false; }
};

class VideoEncoderFactory {
public:
    virtual ~VideoEncoderFactory() = default;
    // A working encoder, or the reason it could not be made.
    virtual std::unique_ptr<VideoEncoder> make(const VideoEncoderSettings& settings, std::string& error) = 0;
    // Whether the backend can be made here (an encoder of 1280x720 is made and dropped).
    virtual bool probe(EncoderBackend backend) = 0;
};

// The machine's encoders: libx264 and libx265 through their own interfaces, the hardware ones through
// libavcodec; colours converted by our own rows (PictureInput), scaled pictures through libswscale.
std::shared_ptr<VideoEncoderFactory> systemEncoders();

} // namespace quorvane::platform
