/*
 * Turns pictures into HEVC units, and HEVC or H.264 units back into pictures, through libavcodec.
 * Units move between two framings here: Annex B start codes on the library's side, 4-byte
 * big-endian lengths in the payloads. The encoder is drained after every picture sent to it, its
 * units are sorted into parameter sets and payload, and a null frame flushes it at the end. The
 * decoder gets the parameter sets in front of the first payload, is drained the same way, and its
 * pictures are copied out. A failed send or receive gives up the whole result, not one picture.
 */
#include "Platform/Video/VideoCodec.hpp"

#include "Platform/Log.hpp"
#include "Platform/Video/AvHandles.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <memory>
#include <mutex>

namespace quorvane::platform {

void av::quietLibraries() {
    static std::once_flag once;
    // The libraries' own chatter would otherwise land on standard error in the middle of our log.
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// Null when the context cannot be allocated or initialised. The fields are set as options before
// sws_init_context, because the thread count has to be known when the context is initialised.
av::Scaler av::makeScaler(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth, int dstHeight,
                          AVPixelFormat dstFormat, int threads) {
    Scaler scaler(sws_alloc_context());
    if (!scaler) return nullptr;
    SwsContext* c = scaler.get();
    av_opt_set_int(c, "srcw", srcWidth, 0);
    av_opt_set_int(c, "srch", srcHeight, 0);
    av_opt_set_int(c, "src_format", srcFormat, 0);
    av_opt_set_int(c, "dstw", dstWidth, 0);
    av_opt_set_int(c, "dsth", dstHeight, 0);
    av_opt_set_int(c, "dst_format", dstFormat, 0);
    av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(c, "threads", threads, 0);
    if (sws_init_context(c, nullptr, nullptr) < 0) return nullptr;
    return scaler;
}

namespace {
// The free callback for lent memory does nothing: the bytes stay the lender's.
void lentMemory(void*, std::uint8_t*) {}
} // namespace

// Wraps memory without copying it, so the bytes must outlive every reference to the buffer. The
// read-only flag makes libavutil treat the buffer as not writable, which is why the const can be
// cast away.
av::Buffer av::lend(const std::uint8_t* data, std::size_t size) {
    return Buffer(av_buffer_create(const_cast<std::uint8_t*>(data), size, lentMemory, nullptr,
                                   AV_BUFFER_FLAG_READONLY));
}

namespace {

using namespace av;

// The type sits in bits 1 to 6 of the first header byte: 0x40 gives 32, a video parameter set.
// Types 32 to 34 are the parameter sets the callers pick out; -1 for an empty unit matches none of
// them.
int hevcType(const Bytes& unit) {
    return unit.empty() ? -1 : (unit[0] >> 1) & 0x3F;
}

void appendLengthPrefixed(Bytes& out, const Bytes& unit) {
    // Highest byte first: a unit of 300 bytes gets the prefix 00 00 01 2C.
    auto n = static_cast<std::uint32_t>(unit.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), unit.begin(), unit.end());
}

void appendAnnexB(Bytes& out, ByteView unit) {
    static const std::uint8_t startCode[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(startCode), std::end(startCode));
    out.insert(out.end(), unit.begin(), unit.end());
}

// Length-prefixed units back to Annex B for the decoder; nothing when a length runs past the end.
std::optional<Bytes> lengthPrefixedToAnnexB(const Bytes& payload, Bytes out) {
    std::size_t at = 0;
    while (at < payload.size()) {
        if (payload.size() - at < 4) return std::nullopt;
        std::size_t n = (std::size_t(payload[at]) << 24) | (std::size_t(payload[at + 1]) << 16) |
                        (std::size_t(payload[at + 2]) << 8) | payload[at + 3];
        at += 4;
        // Compared with what is left rather than by adding n to the position, so a huge length
        // cannot wrap around.
        if (n > payload.size() - at) return std::nullopt;
        appendAnnexB(out, ByteView(payload).subspan(at, n));
        at += n;
    }
    return out;
}

// Copies whole rows, stride and padding included, so a reader must step by `strides` and not by
// the width.
DecodedImage copyImage(const AVFrame& frame) {
    DecodedImage image;
    image.width = frame.width;
    image.height = frame.height;
    image.chroma444 = frame.format == AV_PIX_FMT_YUV444P || frame.format == AV_PIX_FMT_YUVJ444P;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    int planes = desc ? av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame.format)) : 0;
    for (int p = 0; p < planes && frame.data[p]; ++p) {
        int rows = frame.height;
        // Chroma rows round up: in 4:2:0 a height of 1081 has 541 of them. RGB planes all keep the
        // full height.
        if (p > 0 && desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB))
            rows = AV_CEIL_RSHIFT(frame.height, desc->log2_chroma_h);
        int stride = frame.linesize[p];
        // A zero or negative stride ends the copy, leaving the image with the planes gathered so
        // far.
        if (stride <= 0) break;
        image.planes.emplace_back(frame.data[p], frame.data[p] + std::size_t(stride) * std::size_t(rows));
        image.strides.push_back(stride);
    }
    return image;
}

} // namespace

std::vector<ByteView> annexBUnitViews(ByteView s) {
    std::vector<ByteView> units;
    std::size_t i = 0;
    // Empty until the first start code, so bytes in front of it belong to no unit.
    std::optional<std::size_t> start;
    auto finish = [&](std::size_t end) {
        if (!start) return;
        // Trailing zeros include the first byte of a 4-byte start code, which the 3-byte search
        // leaves behind. For 00 00 00 01 67 00 00 01 68 the units come out as 67 and 68. A unit of
        // nothing but zeros is dropped, so callers may read the first byte of each unit.
        while (end > *start && s[end - 1] == 0)
            --end;
        if (end > *start) units.push_back(s.subspan(*start, end - *start));
    };
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            finish(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    finish(s.size());
    return units;
}

std::vector<Bytes> annexBUnits(ByteView s) {
    std::vector<Bytes> units;
    for (const auto unit : annexBUnitViews(s))
        units.emplace_back(unit.begin(), unit.end());
    return units;
}

std::optional<std::vector<EncodedPicture>> encodeHEVC444(int width, int height, int count,
                                                         std::uint8_t luma) {
    quietLibraries();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec || width < 8 || height < 8 || count < 1) return std::nullopt;
    CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::nullopt;
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV444P;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    // Longer than the run, so no periodic keyframe falls inside it.
    ctx->gop_size = count + 1;
    ctx->max_b_frames = 0;
    // Puts the parameter sets into extradata, which is read right after the encoder opens.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "x265-params", "log-level=none:frame-threads=1:pools=none", 0);
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::nullopt;

    // The global header holds the parameter sets and may hold SEI units; the latter open the first picture.
    std::vector<Bytes> headers;
    Bytes leadingUnits;
    for (auto& unit : annexBUnits(ByteView(ctx->extradata, std::size_t(std::max(ctx->extradata_size, 0))))) {
        int type = hevcType(unit);
        if (type >= 32 && type <= 34)
            headers.push_back(std::move(unit));
        else
            appendLengthPrefixed(leadingUnits, unit);
    }
    Frame frame(av_frame_alloc());
    Packet packet(av_packet_alloc());
    if (!frame || !packet) return std::nullopt;
    frame->format = ctx->pix_fmt;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return std::nullopt;

    std::vector<EncodedPicture> out;
    // True once the encoder wants more input or has ended, false on an error. It runs after every
    // send, so the encoder's output never piles up.
    auto drain = [&]() -> bool {
        for (;;) {
            int r = avcodec_receive_packet(ctx.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) return false;
            EncodedPicture picture;
            picture.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            for (auto& unit : annexBUnits(ByteView(packet->data, std::size_t(packet->size)))) {
                int type = hevcType(unit);
                if (type >= 32 && type <= 34)
                    picture.parameterSets.push_back(std::move(unit));
                else
                    appendLengthPrefixed(picture.payload, unit);
            }
            if (out.empty()) {
                // The global header's sets stand in when the first packet brought none of its own,
                // so the first picture can always be decoded from.
                if (picture.parameterSets.empty()) picture.parameterSets = headers;
                picture.payload.insert(picture.payload.begin(), leadingUnits.begin(), leadingUnits.end());
            }
            out.push_back(std::move(picture));
            av_packet_unref(packet.get());
        }
    };
    for (int n = 0; n < count; ++n) {
        // The encoder may still hold a reference to the previous picture; then this gives the
        // frame a buffer of its own before it is overwritten.
        if (av_frame_make_writable(frame.get()) < 0) return std::nullopt;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // With luma 100 the levels run 100 to 103 along the diagonal, and each picture
                // shifts them by one. The chroma planes can share the loop because 4:4:4 keeps
                // them at full size.
                frame->data[0][y * frame->linesize[0] + x] =
                    static_cast<std::uint8_t>(luma + ((x + y + n) & 3));
                frame->data[1][y * frame->linesize[1] + x] = 128;
                frame->data[2][y * frame->linesize[2] + x] = 128;
            }
        frame->pts = n;
        if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || !drain()) return std::nullopt;
    }
    // A null frame tells the encoder that the input has ended, and it hands out what it held back.
    if (avcodec_send_frame(ctx.get(), nullptr) < 0 || !drain()) return std::nullopt;
    if (out.size() != std::size_t(count)) return std::nullopt;
    return out;
}

namespace {

std::optional<std::vector<DecodedImage>> decodeWith(AVCodecID codecID,
                                                    const std::vector<Bytes>& parameterSets,
                                                    const std::vector<Bytes>& payloads,
                                                    bool requireHardware) {
    quietLibraries();
    const AVCodec* codec = avcodec_find_decoder(codecID);
    if (!codec || payloads.empty()) return std::nullopt;
    CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::nullopt;

    AVPixelFormat hardwareFormat = AV_PIX_FMT_NONE;
    if (requireHardware) {
        Buffer device;
        for (int i = 0;; ++i) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (!config) break;
            // Takes the kind of configuration that needs just a device context, since that is all
            // that is set up below.
            if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) continue;
            // VAAPI only, the one device the decoder uses: asking every kind wakes libraries (VDPAU's)
            // that print to the terminal where their driver is missing.
            if (config->device_type != AV_HWDEVICE_TYPE_VAAPI) continue;
            AVBufferRef* made = nullptr;
            if (av_hwdevice_ctx_create(&made, config->device_type, nullptr, nullptr, 0) == 0) {
                device.reset(made);
                hardwareFormat = config->pix_fmt;
                break;
            }
        }
        if (!device) return std::nullopt;
        // The codec context gets a reference of its own; `device` drops the first one when this
        // block ends.
        ctx->hw_device_ctx = av_buffer_ref(device.get());
    }
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::nullopt;

    Frame frame(av_frame_alloc());
    Packet packet(av_packet_alloc());
    if (!frame || !packet) return std::nullopt;
    std::vector<DecodedImage> images;
    bool failed = false;
    auto drain = [&] {
        for (;;) {
            int r = avcodec_receive_frame(ctx.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) {
                failed = true;
                return;
            }
            if (requireHardware) {
                // A hardware picture lives in the device's memory; bring it over before reading it.
                Frame local(av_frame_alloc());
                // A picture in another format was decoded in software, which counts as a failure
                // here.
                if (frame->format != hardwareFormat || !local ||
                    av_hwframe_transfer_data(local.get(), frame.get(), 0) < 0)
                    failed = true;
                else
                    images.push_back(copyImage(*local));
            } else if (frame->width > 0 && frame->height > 0) {
                images.push_back(copyImage(*frame));
            }
            av_frame_unref(frame.get());
        }
    };
    Bytes prefix;
    for (const auto& unit : parameterSets)
        appendAnnexB(prefix, unit);
    for (std::size_t i = 0; i < payloads.size() && !failed; ++i) {
        auto stream = lengthPrefixedToAnnexB(payloads[i], i == 0 ? prefix : Bytes{});
        if (!stream) return std::nullopt;
        // libavcodec may read past the end of its input, so the buffer has room for that, while
        // the packet's size leaves the extra bytes out.
        stream->resize(stream->size() + AV_INPUT_BUFFER_PADDING_SIZE);
        packet->data = stream->data();
        packet->size = static_cast<int>(stream->size() - AV_INPUT_BUFFER_PADDING_SIZE);
        int r = avcodec_send_packet(ctx.get(), packet.get());
        // The packet merely borrowed the bytes of `stream`, which go away at the end of this pass.
        packet->data = nullptr;
        packet->size = 0;
        if (r < 0) return std::nullopt;
        drain();
    }
    // The null packet flushes the decoder, so pictures it still held are collected too.
    if (!failed && avcodec_send_packet(ctx.get(), nullptr) == 0) drain();
    if (failed || images.empty()) return std::nullopt;
    return images;
}

} // namespace

std::optional<std::vector<DecodedImage>> decodeHEVC(const std::vector<Bytes>& parameterSets,
                                                    const std::vector<Bytes>& payloads,
                                                    bool requireHardware) {
    return decodeWith(AV_CODEC_ID_HEVC, parameterSets, payloads, requireHardware);
}

std::optional<std::vector<DecodedImage>> decodeH264(const std::vector<Bytes>& parameterSets,
                                                    const std::vector<Bytes>& payloads) {
    return decodeWith(AV_CODEC_ID_H264, parameterSets, payloads, false);
}

} // namespace quorvane::platform
