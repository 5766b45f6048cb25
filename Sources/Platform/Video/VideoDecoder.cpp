/*
 * Decodes access units into frames and converts frames to BGRA for display, with an encoder for
 * test pictures at the end. A decoder is opened on the stream's parameter sets, with VA-API where
 * allowed and in software otherwise, and then takes one block of length-prefixed units per call.
 * The block is handed to libavcodec by reference, and the picture that comes back is wrapped with
 * its planes still in the decoder's memory, unless its format forces a conversion. FrameConverter
 * takes such frames: at their own size they go through yuvRowsToBGRA, at any other size through a
 * cached libswscale context.
 */
#include "Platform/Video/VideoDecoder.hpp"

#include "Platform/Video/AvHandles.hpp"
#include "Platform/Video/DecoderConfig.hpp"
#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/PictureOutput.hpp"
#include "Platform/Video/VideoCodec.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace quorvane::platform {

namespace {

using namespace av;

// libswscale's unscaled YUV-to-RGB path writes whole blocks of 16 pixels, so a row whose width is not a
// multiple of 16 spills up to 32 bytes past its end: harmless between rows written in order, a heap overrun
// after the last row of a buffer sized to the picture (and a race between rows written by different
// threads). Such pictures go through a padded buffer of our own first. `scale(dst, dstStride)` converts the
// whole picture into the buffer it is given.
template <typename Scale>
bool intoBGRA(Scale&& scale, std::uint8_t* out, int outStride, int outWidth, int outHeight, Bytes& scratch) {
    if (outWidth % 16 == 0) return scale(out, outStride);
    // Rounds the width up to the next multiple of 16: 1366 pixels become 1376, so a row takes 5504
    // bytes instead of 5464. The 64 bytes added to the buffer take what spills past the last row.
    const int paddedStride = (outWidth + 16) / 16 * 16 * 4;
    scratch.resize(std::size_t(paddedStride) * std::size_t(outHeight) + 64);
    if (!scale(scratch.data(), paddedStride)) return false;
    // Copies just the picture's own pixels, so nothing beyond a row's width is touched in `out`.
    for (int y = 0; y < outHeight; ++y)
        std::memcpy(out + std::size_t(y) * std::size_t(outStride),
                    scratch.data() + std::size_t(y) * paddedStride, std::size_t(outWidth) * 4);
    return true;
}

bool scaleToBGRA(SwsContext* sws, const std::uint8_t* const src[], const int srcStrides[], int srcHeight,
                 std::uint8_t* out, int outStride, int outWidth, int outHeight, Bytes& scratch) {
    return intoBGRA(
        [&](std::uint8_t* to, int stride) {
            std::uint8_t* dst[4] = {to, nullptr, nullptr, nullptr};
            int dstStrides[4] = {stride, 0, 0, 0};
            // sws_scale returns the number of rows it wrote; fewer than the full height counts as
            // a failure.
            return sws_scale(sws, src, srcStrides, 0, srcHeight, dst, dstStrides) == outHeight;
        },
        out, outStride, outWidth, outHeight, scratch);
}

// decode() passes blocks on without copying them, so the padding libavcodec needs after its input
// has to be there already.
static_assert(SharedBytes::padding >= AV_INPUT_BUFFER_PADDING_SIZE);

// Whether the units' lengths tile the bytes exactly; the decoder is never handed a unit that runs past them.
bool wellFramed(ByteView units) {
    // Empty input passes, as there is nothing to tile; decode() turns it away separately. One to
    // three bytes left over at the end fail, as they cannot hold a length.
    std::size_t at = 0;
    while (at < units.size()) {
        if (units.size() - at < 4) return false;
        const std::size_t n = (std::size_t(units[at]) << 24) | (std::size_t(units[at + 1]) << 16) |
                              (std::size_t(units[at + 2]) << 8) | units[at + 3];
        at += 4;
        if (n > units.size() - at) return false;
        at += n;
    }
    return true;
}

// The packet's reference to the block it reads: the block lives while libavcodec holds the packet.
void releaseBlock(void* owner, std::uint8_t*) {
    // `owner` is a shared_ptr on the heap, made in decode(); deleting it gives up one share of the
    // block, not necessarily the block itself.
    delete static_cast<std::shared_ptr<const void>*>(owner);
}

AVCodecID codecID(VideoStream stream) {
    return stream == VideoStream::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
}

// A frame that owns the decoder's picture (or a converted copy for the RGB fallback).
class AvVideoFrame final : public VideoFrame {
public:
    // The planes are plain pointers into frame_ or `packed`, so both live exactly as long as the
    // object that hands them out.
    explicit AvVideoFrame(Frame frame) : frame_(std::move(frame)) {}
    Bytes packed;

private:
    Frame frame_;
};

VideoFrame::Plane plane(const AVFrame& f, int index, int width, int height) {
    return {f.data[index], f.linesize[index], width, height};
}

// libavcodec calls this with the formats it can offer for the stream. VA-API wins when it is among
// them; otherwise decoding goes on in software, even though a device is attached.
AVPixelFormat pickFormat(AVCodecContext*, const AVPixelFormat* formats) {
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == AV_PIX_FMT_VAAPI) return *f;
    // The first software format is the decoder's native one.
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
        if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
    }
    return AV_PIX_FMT_NONE;
}

// Holds one libavcodec context for one stream type. open() must have succeeded before decode() is
// called, since it creates the context and the packet that decode() uses again and again.
class AvDecoder final : public VideoDecoder {
public:
    AvDecoder(VideoStream stream, Options options) : stream_(stream), options_(options) {}

    bool open(const std::vector<Bytes>& parameterSets) {
        quietLibraries();
        const AVCodec* codec = avcodec_find_decoder(codecID(stream_));
        if (!codec) return false;
        ctx_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        if (!ctx_ || !packet_) return false;
        const auto record = decoderConfig(stream_, parameterSets);
        if (!record) return false;
        // Allocated with av_mallocz because the codec context owns and frees this memory, and
        // because the padding after the record must be zero.
        ctx_->extradata =
            static_cast<std::uint8_t*>(av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx_->extradata) return false;
        std::copy(record->begin(), record->end(), ctx_->extradata);
        ctx_->extradata_size = static_cast<int>(record->size());
        // Every access unit's picture must come out before the next one goes in.
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // Frame threading would hold pictures back, about one for each extra thread; slices of one
        // picture can be shared out without that delay.
        ctx_->thread_type = FF_THREAD_SLICE;
        int threads = options_.threads;
        // hardware_concurrency may return 0 when the count is not known; the clamp makes that 1
        // and stops at 4 on larger machines.
        if (threads <= 0) threads = std::clamp(int(std::thread::hardware_concurrency()), 1, 4);
        ctx_->thread_count = threads;
        if (options_.allowHardware) {
            AVBufferRef* device = nullptr;
            // Failing to get a device is no error: the same context then opens for software
            // decoding and hardware_ stays false.
            if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) == 0) {
                // The context takes over this reference and releases it when it is freed.
                ctx_->hw_device_ctx = device;
                ctx_->get_format = pickFormat;
                hardware_ = true;
            }
        }
        if (avcodec_open2(ctx_.get(), codec, nullptr) < 0) return false;
        return true;
    }

    // Sends one access unit and returns the newest picture that comes out. Null means that the
    // units were malformed, that a step failed, or that the decoder has no picture to give yet.
    std::shared_ptr<VideoFrame> decode(const SharedBytes& units) override {
        // The packet's size is an int, hence the upper limit.
        if (units.empty() || units.size() > std::size_t(INT32_MAX) || !wellFramed(units)) return nullptr;
        // A share of the block on the heap, so that it can travel through the C callback as a
        // plain pointer.
        auto* owner = new std::shared_ptr<const void>(units.owner());
        // The buffer covers the padding too, while the packet's size below stops at the units.
        // Read-only, as others may be reading the same block.
        packet_->buf =
            av_buffer_create(const_cast<std::uint8_t*>(units.data()), units.size() + SharedBytes::padding,
                             releaseBlock, owner, AV_BUFFER_FLAG_READONLY);
        if (!packet_->buf) {
            // Without a buffer the callback is never called, so the share has to be given up here.
            delete owner;
            return nullptr;
        }
        packet_->data = packet_->buf->data;
        packet_->size = static_cast<int>(units.size());
        // New parameter sets ride on the packet as side data, so the decoder switches to them with
        // the very access unit they belong to. They are let go once attached; if the side data
        // cannot be allocated they stay for the next call.
        if (carried_) {
            std::uint8_t* side =
                av_packet_new_side_data(packet_.get(), AV_PKT_DATA_NEW_EXTRADATA, carried_->size());
            if (!side) {
                av_packet_unref(packet_.get());
                return nullptr;
            }
            std::copy(carried_->begin(), carried_->end(), side);
            carried_.reset();
        }
        const int sent = avcodec_send_packet(ctx_.get(), packet_.get());
        // Drops our reference and leaves the packet blank for the next call; libavcodec keeps a
        // reference of its own if it still needs the bytes.
        av_packet_unref(packet_.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) return nullptr;
        Frame frame(av_frame_alloc());
        if (!frame) return nullptr;
        if (avcodec_receive_frame(ctx_.get(), frame.get()) < 0) return nullptr;
        // Only the newest picture matters; anything further is drained and dropped.
        Frame extra(av_frame_alloc());
        while (extra && avcodec_receive_frame(ctx_.get(), extra.get()) == 0) {
            // av_frame_move_ref overwrites its target without releasing it, so the older picture
            // has to be let go first.
            av_frame_unref(frame.get());
            av_frame_move_ref(frame.get(), extra.get());
        }
        if (frame->format == AV_PIX_FMT_VAAPI) {
            Frame soft(av_frame_alloc());
            if (!soft || av_hwframe_transfer_data(soft.get(), frame.get(), 0) < 0) return nullptr;
            // The transfer brings over the pixels but not the colour properties, and wrap() picks
            // the range and the matrix from these two.
            soft->color_range = frame->color_range;
            soft->colorspace = frame->colorspace;
            frame = std::move(soft);
        }
        return wrap(std::move(frame));
    }

    bool accepts(VideoStream stream) const override { return stream == stream_; }
    // Keeps the sets as a record for the next decode(). A second call before that replaces the
    // first record; sets that make no record change nothing.
    bool carry(const std::vector<Bytes>& parameterSets) override {
        auto record = decoderConfig(stream_, parameterSets);
        if (!record) return false;
        carried_ = std::move(record);
        return true;
    }
    bool hardware() const override { return hardware_; }
    std::string name() const override {
        std::string n = stream_ == VideoStream::hevc ? "HEVC" : "H.264";
        return n + (hardware_ ? " (VA-API)" : " (software)");
    }

private:
    std::shared_ptr<VideoFrame> wrap(Frame frame) {
        // Refers to the AVFrame itself, not to the smart pointer, so it stays valid after `frame`
        // is moved into `out` below.
        const AVFrame& f = *frame;
        const int w = f.width, h = f.height;
        if (w <= 0 || h <= 0) return nullptr;
        const auto format = static_cast<AVPixelFormat>(f.format);
        auto out = std::make_shared<AvVideoFrame>(std::move(frame));
        out->width = w;
        out->height = h;
        // The YUVJ formats mean full range by themselves, even when the range field is not set.
        out->fullRange = f.color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                         format == AV_PIX_FMT_YUVJ444P;
        // Just the two BT.601 matrices count as not BT.709, so a stream that names no matrix is
        // shown as BT.709.
        out->bt709 = !(f.colorspace == AVCOL_SPC_BT470BG || f.colorspace == AVCOL_SPC_SMPTE170M);
        const bool is444 = format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P;
        if ((format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P)) {
            out->layout = VideoFrame::Layout::yuv420;
            // Rounded up, so that an odd last column or row still has its chroma: a height of 1081
            // gives 541 rows.
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            out->planes = {plane(f, 0, w, h), plane(f, 1, cw, ch), plane(f, 2, cw, ch)};
            return out;
        }
        if (is444 && !options_.rgbFor444) {
            out->layout = VideoFrame::Layout::yuv444;
            out->planes = {plane(f, 0, w, h), plane(f, 1, w, h), plane(f, 2, w, h)};
            return out;
        }
        if (format == AV_PIX_FMT_NV12) {
            out->layout = VideoFrame::Layout::nv12;
            // The width of the second plane counts Cb and Cr pairs: 1920 pixels give 960 pairs,
            // which fill 1920 bytes.
            out->planes = {plane(f, 0, w, h), plane(f, 1, (w + 1) / 2, (h + 1) / 2)};
            return out;
        }
        // Anything else (the RGB choice for 4:4:4, deeper formats) becomes packed BGRA: 4:4:4 by our own
        // rows, with the stream's matrix and range as every other picture.
        out->packed.resize(std::size_t(w) * std::size_t(h) * 4);
        if (is444) {
            // Described as 4:4:4 just for the conversion, which reads its source from `out`
            // itself. The layout and planes are replaced below, once `packed` is filled.
            out->layout = VideoFrame::Layout::yuv444;
            out->planes = {plane(f, 0, w, h), plane(f, 1, w, h), plane(f, 2, w, h)};
            if (!yuvRowsToBGRA(*out, 0, h, out->packed.data(), w * 4)) return nullptr;
        } else if (!converter_.toBGRA(*out, out->packed.data(), w * 4, w, h, f)) {
            return nullptr;
        }
        out->layout = VideoFrame::Layout::bgra;
        out->planes = {{out->packed.data(), w * 4, w, h}};
        return out;
    }

    // Converts the raw frame (whatever its format) to BGRA.
    struct RawConverter {
        // Kept between pictures, so the context is built again just when the size or format
        // changes.
        Scaler sws;
        bool toBGRA(const VideoFrame&, std::uint8_t* dst, int dstStride, int w, int h, const AVFrame& f) {
            // sws_getCachedContext either returns the context it was given or frees it and makes
            // another, so ownership is released to it and the result taken back. Point sampling is
            // enough, as wrap() asks for the picture's own size.
            sws.reset(sws_getCachedContext(sws.release(), f.width, f.height,
                                           static_cast<AVPixelFormat>(f.format), w, h, AV_PIX_FMT_BGRA,
                                           SWS_POINT, nullptr, nullptr, nullptr));
            if (!sws) return false;
            return scaleToBGRA(sws.get(), f.data, f.linesize, f.height, dst, dstStride, w, h, scratch);
        }
        Bytes scratch;
    };

    VideoStream stream_;
    Options options_;
    CodecContext ctx_;
    Packet packet_;
    bool hardware_ = false;
    // New parameter sets as a configuration record, for the next access unit.
    std::optional<Bytes> carried_;
    RawConverter converter_;
};

// The full-range YUV layouts map to the YUVJ formats. NV12 has no such twin, so its range reaches
// libswscale through the colour details set in prepare().
AVPixelFormat avFormat(const VideoFrame& f) {
    switch (f.layout) {
    case VideoFrame::Layout::yuv420:
        return f.fullRange ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    case VideoFrame::Layout::yuv444:
        return f.fullRange ? AV_PIX_FMT_YUVJ444P : AV_PIX_FMT_YUV444P;
    case VideoFrame::Layout::nv12:
        return AV_PIX_FMT_NV12;
    case VideoFrame::Layout::bgra:
        return AV_PIX_FMT_BGRA;
    }
    return AV_PIX_FMT_NONE;
}

} // namespace

std::unique_ptr<VideoDecoder> VideoDecoder::make(VideoStream stream, const std::vector<Bytes>& parameterSets,
                                                 Options options) {
    // Opens with the options as given, then once more without hardware if that was allowed. The
    // second try uses a fresh decoder, because the first one's context already carries the device
    // and the format callback.
    auto decoder = std::make_unique<AvDecoder>(stream, options);
    if (decoder->open(parameterSets)) return decoder;
    if (!options.allowHardware) return nullptr;
    // A hardware device that refuses the stream leaves software decoding.
    options.allowHardware = false;
    decoder = std::make_unique<AvDecoder>(stream, options);
    if (decoder->open(parameterSets)) return decoder;
    return nullptr;
}

// The converter for pictures on their way to the screen splits each picture it scales between a few of
// libswscale's own threads: a 1080p picture takes about a quarter of the time. Its context is made for one
// shape of conversion and made again when the shape changes.
struct FrameConverter::State {
    // Everything the context is built from. The comparison covers every field, so a change of
    // matrix or range alone also makes a new context.
    struct Shape {
        int width = 0, height = 0;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        bool bt709 = false, fullRange = false;
        int outWidth = 0, outHeight = 0;
        bool operator==(const Shape&) const = default;
    };
    Scaler sws;
    Shape shape;
    Bytes scratch;

    // Leaves sws ready for `wanted`, or returns false with no context. An unchanged shape costs
    // one comparison.
    bool prepare(const Shape& wanted) {
        if (sws && shape == wanted) return true;
        // Cleared first and set again at the very end, so `shape` never describes a context that
        // was not finished.
        shape = {};
        // At the picture's own size the library's direct path takes well under a millisecond for 1080p:
        // waking threads for it costs more than they save.
        const bool scaled = wanted.outWidth != wanted.width || wanted.outHeight != wanted.height;
        sws = makeScaler(wanted.width, wanted.height, wanted.format, wanted.outWidth, wanted.outHeight,
                         AV_PIX_FMT_BGRA,
                         scaled ? int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)) : 1);
        if (!sws) return false;
        SwsContext* c = sws.get();
        if (wanted.format != AV_PIX_FMT_BGRA) {
            const int* coefficients = sws_getCoefficients(wanted.bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
            // The source has the frame's matrix and range, the output full range. Brightness 0 and
            // 1 << 16 for contrast and saturation are the neutral values, the latter being 1.0 in
            // 16.16 fixed point. BGRA sources skip this, as they have no YUV matrix to undo.
            sws_setColorspaceDetails(c, coefficients, wanted.fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16,
                                     1 << 16);
        }
        shape = wanted;
        return true;
    }
};

FrameConverter::FrameConverter() : state_(std::make_unique<State>()) {}
FrameConverter::~FrameConverter() = default;

// Writes the whole picture into `out`, which needs outHeight rows of outStride bytes. Calls on one
// converter share its context and scratch buffer, so they must not overlap.
bool FrameConverter::toBGRA(const VideoFrame& frame, std::uint8_t* out, int outStride, int outWidth,
                            int outHeight) {
    if (frame.width <= 0 || frame.height <= 0 || outWidth <= 0 || outHeight <= 0 || frame.planes.empty())
        return false;
    // At the picture's own size: our own rows, exact to the level.
    if (outWidth == frame.width && outHeight == frame.height)
        return yuvRowsToBGRA(frame, 0, frame.height, out, outStride);
    const AVPixelFormat format = avFormat(frame);
    if (!state_->prepare(
            {frame.width, frame.height, format, frame.bt709, frame.fullRange, outWidth, outHeight}))
        return false;
    Frame source(av_frame_alloc()), target(av_frame_alloc());
    if (!source || !target) return false;
    source->width = frame.width;
    source->height = frame.height;
    source->format = format;
    for (std::size_t i = 0; i < frame.planes.size() && i < 4; ++i) {
        const auto& plane = frame.planes[i];
        // The source frame borrows the picture's planes without copying: each gets a lent buffer,
        // because sws_scale_frame works with reference-counted frames. The references end with
        // this call, before the caller can let go of `frame`.
        source->data[i] = const_cast<std::uint8_t*>(plane.data);
        source->linesize[i] = plane.stride;
        source->buf[i] =
            lend(plane.data, std::size_t(plane.stride) * std::size_t(std::max(plane.height, 1))).release();
        if (!source->buf[i]) return false;
    }
    return intoBGRA(
        [&](std::uint8_t* to, int stride) {
            // Builds the target around whichever buffer intoBGRA chose, `out` or the padded
            // scratch. With a buffer already in place libswscale writes there instead of
            // allocating its own.
            av_frame_unref(target.get());
            target->width = outWidth;
            target->height = outHeight;
            target->format = AV_PIX_FMT_BGRA;
            target->data[0] = to;
            target->linesize[0] = stride;
            target->buf[0] = lend(to, std::size_t(stride) * std::size_t(outHeight)).release();
            return target->buf[0] && sws_scale_frame(state_->sws.get(), target.get(), source.get()) >= 0;
        },
        out, outStride, outWidth, outHeight, state_->scratch);
}

bool FrameConverter::rowsToBGRA(const VideoFrame& frame, std::uint8_t* out, int outStride, int top,
                                int bottom) {
    constexpr int band = 16;
    if (frame.width <= 0 || frame.height <= 0 || frame.planes.empty()) return false;
    // Whole bands, as the callers count on: from the band of `top` to the end of the band of `bottom`.
    const int first = std::clamp(top, 0, frame.height) / band * band;
    const int last = std::clamp(bottom, 0, frame.height);
    // Success with nothing written, as for top and bottom both 32. An empty range inside a band
    // still converts that band: 40 and 40 give rows 32 to 48.
    if (last <= first) return true;
    return yuvRowsToBGRA(frame, first, std::min(frame.height, (last + band - 1) / band * band), out,
                         outStride);
}

// Encodes each BGRA picture into one access unit of length-prefixed units, with the parameter sets
// attached to the first. Nothing is returned when a picture is too small for the size or any step
// fails.
std::optional<std::vector<EncodedTestPicture>> encodeTestPictures(VideoStream stream, int width, int height,
                                                                  const std::vector<Bytes>& bgraPictures,
                                                                  bool chroma444) {
    quietLibraries();
    const bool hevc = stream == VideoStream::hevc;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec || width < 16 || height < 16 || bgraPictures.empty()) return std::nullopt;
    CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::nullopt;
    // 4:4:4 applies to HEVC alone; for H.264 the flag has no effect and the pictures are 4:2:0.
    const AVPixelFormat pix = (hevc && chroma444) ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = pix;
    ctx->time_base = AVRational{1, 60};
    ctx->framerate = AVRational{60, 1};
    // One more than the number of pictures, so no periodic keyframe comes after the first.
    ctx->gop_size = int(bgraPictures.size()) + 1;
    ctx->max_b_frames = 0;
    ctx->bit_rate = 20'000'000;
    // The host's colours: BT.709 in video range.
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    if (hevc) av_opt_set(ctx->priv_data, "x265-params", "log-level=none:frame-threads=1:pools=none", 0);
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::nullopt;

    std::vector<Bytes> parameterSets;
    for (auto& unit : annexBUnits(ByteView(ctx->extradata, std::size_t(ctx->extradata_size)))) {
        // HEVC keeps the type in bits 1 to 6 of the first byte, H.264 in the low five: 0x67 gives
        // 7, a sequence parameter set. Other units of the global header are not kept.
        const int type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        const bool isParameterSet = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
        if (isParameterSet) parameterSets.push_back(std::move(unit));
    }

    Frame frame(av_frame_alloc());
    Packet packet(av_packet_alloc());
    if (!frame || !packet) return std::nullopt;
    frame->width = width;
    frame->height = height;
    frame->format = pix;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return std::nullopt;

    std::vector<EncodedTestPicture> out;
    // Takes every packet that is ready; true when the encoder wants input or has ended, false on
    // an error.
    auto collect = [&]() -> bool {
        while (true) {
            const int r = avcodec_receive_packet(ctx.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) return false;
            EncodedTestPicture picture;
            picture.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            for (const auto& unit : annexBUnits(ByteView(packet->data, std::size_t(packet->size)))) {
                const int type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
                // Sets repeated inside the stream are skipped, so they travel in `parameterSets`
                // and never among the units.
                if (hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8)) continue;
                const auto n = static_cast<std::uint32_t>(unit.size());
                for (int shift = 24; shift >= 0; shift -= 8)
                    picture.units.push_back(static_cast<std::uint8_t>(n >> shift));
                picture.units.insert(picture.units.end(), unit.begin(), unit.end());
            }
            if (out.empty()) picture.parameterSets = parameterSets;
            out.push_back(std::move(picture));
            av_packet_unref(packet.get());
        }
    };
    for (std::size_t i = 0; i < bgraPictures.size(); ++i) {
        const Bytes& bgra = bgraPictures[i];
        if (bgra.size() < std::size_t(width) * std::size_t(height) * 4) return std::nullopt;
        // The encoder may still refer to the last picture's buffer, so the frame gets another one
        // if it does. The plane pointers are read after this, as they may have changed.
        if (av_frame_make_writable(frame.get()) < 0) return std::nullopt;
        PixelBuffer picture;
        picture.width = width;
        picture.height = height;
        picture.stride = width * 4;
        picture.data = bgra.data();
        PlaneTargets planes;
        for (int p = 0; p < 3; ++p) {
            planes.data[p] = frame->data[p];
            planes.stride[p] = frame->linesize[p];
        }
        bgraToPlanes(picture, {0, 0, width & ~1, height & ~1},
                     pix == AV_PIX_FMT_YUV444P ? PlaneLayout::i444 : PlaneLayout::i420, planes);
        frame->pts = std::int64_t(i);
        // The first picture is forced to be intra coded; for the others the encoder chooses.
        frame->pict_type = i == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || !collect()) return std::nullopt;
    }
    if (avcodec_send_frame(ctx.get(), nullptr) < 0 || !collect()) return std::nullopt;
    // Each picture must have given exactly one packet, so that callers can match results to inputs
    // by index.
    if (out.size() != bgraPictures.size() || parameterSets.empty()) return std::nullopt;
    return out;
}

} // namespace quorvane::platform
