#pragma once

// Owning handles for the codec library's objects, shared by the encoder, the decoder and the probes. Private
// to this folder: nothing outside Platform/Video includes a codec header.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvane::platform::av {

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Buffer = std::unique_ptr<AVBufferRef, BufferUnref>;
using Scaler = std::unique_ptr<SwsContext, SwsFree>;

// The libraries print nothing but fatal errors; our own log says what matters. Once per process.
void quietLibraries();

// A libswscale context for one shape of conversion (bilinear), split over `threads` slices when used through
// `sws_scale_frame`; none when the library refuses the shape.
Scaler makeScaler(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth, int dstHeight,
                  AVPixelFormat dstFormat, int threads);

// A buffer reference that only lends `data` to the libraries: nothing is freed through it. A frame handed to
// `sws_scale_frame` without one is copied whole first.
Buffer lend(const std::uint8_t* data, std::size_t size);

} // namespace quorvane::platform::av
