#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/SharedBytes.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

enum class VideoStream { hevc, h264 };

// One decoded picture. It keeps the decoder's own buffer alive, so showing it costs no copy; the planes stay
// valid for the life of this object.
class VideoFrame {
public:
    enum class Layout {
        yuv420, // three planes, chroma at half size both ways
        yuv444, // three planes of the full size
        nv12,   // luma, then one plane of interleaved U and V at half size (hardware output)
        bgra,   // one packed plane, 4 bytes a pixel
    };
    struct Plane {
        const std::uint8_t* data = nullptr;
        int stride = 0;
        int width = 0; // in samples (for nv12's chroma: pairs)
        int height = 0;
    };

    virtual ~VideoFrame() = default;
    int width = 0;
    int height = 0;
    Layout layout = Layout::yuv420;
    // Video (16-235) or full (0-255) range; BT.709 or BT.601 matrix.
    bool fullRange = false;
    bool bt709 = true;
    std::vector<Plane> planes;
};

// A decoding session over libavcodec for one stream's parameter sets. Decoding is synchronous: one access
// unit in, its picture (or nothing) out. The decoder reads the units in the form the wire carries them (each
// behind a 4-byte length, the parameter sets given as its configuration record) and in place: it keeps a
// reference to their block while it needs them, and copies nothing on the way in.
class VideoDecoder {
public:
    struct Options {
        // Try VA-API first; software when the machine has none.
        bool allowHardware = true;
        // 4:4:4 pictures come out as packed BGRA.
        bool rgbFor444 = false;
        // Decoder threads; 0 picks one per core up to 4.
        int threads = 0;
    };

    virtual ~VideoDecoder() = default;
    // Nothing when libavcodec has no decoder for the stream or cannot open it with these parameter sets.
    static std::unique_ptr<VideoDecoder> make(VideoStream stream, const std::vector<Bytes>& parameterSets,
                                              Options options);

    // `units`: NAL units, each behind a 4-byte big-endian length. Nothing on any error, for a malformed
    // length, or when the unit gave no picture.
    virtual std::shared_ptr<VideoFrame> decode(const SharedBytes& units) = 0;
    // Whether new parameter sets of this stream can go on through this session (`carry`): they then reach
    // the decoder with the next access unit. False from `carry` when the sets cannot be read; the session
    // then goes on with the sets it had.
    virtual bool accepts(VideoStream stream) const = 0;
    virtual bool carry(const std::vector<Bytes>& parameterSets) = 0;
    virtual bool hardware() const = 0;
    virtual std::string name() const = 0;
};

// Converts a decoded picture to packed 32-bit BGRA ("xRGB" in native order, as a 32-bit RGB image keeps
// it): at its own size by our own rows (PictureOutput), exact to the level; at another size through
// libswscale.
class FrameConverter {
public:
    FrameConverter();
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;
    bool toBGRA(const VideoFrame& frame, std::uint8_t* out, int outStride, int outWidth, int outHeight);
    // Rows [top, bottom) of the picture at its own size, in whole bands of 16 rows (the last band ends at the
    // picture's last row), into their place in `out`, which starts at the picture's first row. Nothing is
    // written past the picture's width; `rowSlack` is room callers keep after each row all the same.
    static constexpr int rowSlack = 64;
    bool rowsToBGRA(const VideoFrame& frame, std::uint8_t* out, int outStride, int top, int bottom);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Encodes pictures for tests and measurements: each picture is packed BGRA of width × height, encoded by
// libx264 or libx265 as 4:2:0 (or 4:4:4 for HEVC when asked). The first picture is a keyframe that carries
// the parameter sets. Nothing when the encoder is missing.
struct EncodedTestPicture {
    std::vector<Bytes> parameterSets; // on the first picture only
    Bytes units;                      // 4-byte big-endian lengths
    bool keyframe = false;
};
std::optional<std::vector<EncodedTestPicture>> encodeTestPictures(VideoStream stream, int width, int height,
                                                                  const std::vector<Bytes>& bgraPictures,
                                                                  bool chroma444 = false);

} // namespace quorvane::platform
