/*
 * Turns BGRA pictures into HEVC or H.264 units through libavcodec's VAAPI and NVENC encoders, and
 * picks the encoder for each backend. A factory sends x264 and x265 backends to their own encoders
 * and opens a libavcodec session for the rest. Opening fixes size, rate and colours, then reads
 * the parameter sets the encoder publishes. Each encode call converts into one reused software
 * frame, uploads it to a VAAPI surface where needed, sends it, drains the packets and splits them
 * into units that point into those packets. A session changes its frame, packet and last timestamp
 * without locking, so calls on it must not overlap.
 */
#include "Platform/Video/VideoEncoder.hpp"

#include "Platform/Log.hpp"
#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/VideoCodec.hpp"
#include "Platform/Video/X264Encoder.hpp"
#include "Platform/Video/X265Encoder.hpp"

#include "Platform/Video/AvHandles.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

namespace quorvane::platform {

namespace {

using namespace av;

// The x264 and x265 backends have no name here because SystemEncoderFactory sends them to their
// own encoders before this lookup is reached.
const char* codecName(EncoderBackend backend) {
    switch (backend) {
    case EncoderBackend::hevcVaapi:
        return "hevc_vaapi";
    case EncoderBackend::hevcNvenc:
        return "hevc_nvenc";
    case EncoderBackend::h264Vaapi:
        return "h264_vaapi";
    case EncoderBackend::h264Nvenc:
        return "h264_nvenc";
    case EncoderBackend::hevcX265:
    case EncoderBackend::h264X264ZeroLatency:
    case EncoderBackend::h264X264:
        break;
    }
    return "";
}

bool isVaapi(EncoderBackend b) {
    return b == EncoderBackend::hevcVaapi || b == EncoderBackend::h264Vaapi;
}
bool isX264(EncoderBackend b) {
    return b == EncoderBackend::h264X264ZeroLatency || b == EncoderBackend::h264X264;
}

// Reads the type from the first byte of a NAL unit without its start code. The two codecs place it
// differently, so the wrong `hevc` flag would misfile units.
bool isParameterSet(bool hevc, ByteView unit) {
    if (unit.empty()) return false;
    if (hevc) {
        // HEVC keeps the type in the six bits below the top one: 0x40 gives 32 (video set), 0x42
        // gives 33 (sequence), 0x44 gives 34 (picture).
        const int type = (unit[0] >> 1) & 0x3F;
        return type == 32 || type == 33 || type == 34;
    }
    // H.264 keeps the type in the low five bits: 0x67 gives 7 (sequence set), 0x68 gives 8
    // (picture set).
    const int type = unit[0] & 0x1F;
    return type == 7 || type == 8;
}

std::uint64_t microsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

// Rate control as the mode asks: a one-picture buffer around the average for low latency, else a ceiling of
// twice the average over one second.
void applyRate(AVCodecContext& ctx, const VideoEncoderSettings& s, std::int64_t rate) {
    ctx.bit_rate = rate;
    if (s.lowLatency) {
        ctx.rc_max_rate = rate;
        // At 10,000,000 bits a second and 60 frames this is 166,666 bits, one picture's share. The
        // floor of 1 avoids dividing by zero, and the cap is there because the libavcodec field is
        // an int.
        ctx.rc_buffer_size = static_cast<int>(std::min<std::int64_t>(INT_MAX, rate / std::max(s.fps, 1)));
    } else if (s.rateCeiling) {
        ctx.rc_max_rate = rate * 2;
        ctx.rc_buffer_size = static_cast<int>(std::min<std::int64_t>(INT_MAX, rate * 2));
    } else {
        ctx.rc_max_rate = 0;
        ctx.rc_buffer_size = 0;
    }
}

class LibavEncoder final : public VideoEncoder {
public:
    // Construction and opening are separate so that a failure can leave its reason in `error`; a
    // half-opened object is destroyed here and never reaches the caller.
    static std::unique_ptr<LibavEncoder> make(const VideoEncoderSettings& s, std::string& error) {
        quietLibraries();
        auto enc = std::unique_ptr<LibavEncoder>(new LibavEncoder(s));
        if (!enc->open(error)) return nullptr;
        return enc;
    }

    std::optional<VideoEncoderOutput> encode(const PixelBuffer& picture, const EncodeOptions& options,
                                             std::int64_t presentationMicros) override {
        const bool forceKeyframe = options.forceKeyframe;
        if (!picture.data || picture.width <= 0 || picture.height <= 0) return std::nullopt;
        const auto start = std::chrono::steady_clock::now();
        // Keeps what the buffer holds when the encoder still refers to it.
        if (av_frame_make_writable(swFrame_.get()) < 0) return std::nullopt;
        PlaneTargets planes;
        // NV12 has two planes and I420 three, so the loop stops at the first missing plane and
        // leaves the remaining targets at their defaults.
        for (int i = 0; i < 3 && swFrame_->data[i]; ++i) {
            planes.data[i] = swFrame_->data[i];
            planes.stride[i] = swFrame_->linesize[i];
        }
        const auto converted = input_->convert(picture, planes);
        if (!converted) return std::nullopt;
        VideoEncoderOutput out;
        out.convertMicros = microsSince(start);
        out.convertedPixels = converted->pixels;
        out.changedBlocks = converted->blocksWide * converted->blocksHigh;

        AVFrame* frame = swFrame_.get();
        Frame hwFrame;
        // Only VAAPI has a surface pool. Each picture takes a fresh surface from it, since the
        // encoder may still hold earlier ones, and the timestamp and picture type below go on
        // whichever frame is really sent.
        if (hwFrames_) {
            hwFrame.reset(av_frame_alloc());
            if (!hwFrame || av_hwframe_get_buffer(hwFrames_.get(), hwFrame.get(), 0) < 0 ||
                av_hwframe_transfer_data(hwFrame.get(), swFrame_.get(), 0) < 0)
                return std::nullopt;
            frame = hwFrame.get();
        }
        // Timestamps must rise strictly for the encoder. A picture sent twice at 5000 goes in as
        // 5000 and then 5001.
        lastPts_ = std::max<std::int64_t>(presentationMicros, lastPts_ + 1);
        frame->pts = lastPts_;
        // Both fields are written for every picture because the software frame is reused: a forced
        // key frame would otherwise leave its mark on the pictures after it.
        frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        frame->key_frame = forceKeyframe ? 1 : 0;
        if (avcodec_send_frame(ctx_.get(), frame) < 0) return std::nullopt;

        // The packets are kept as the encoder made them; the units point into them.
        std::vector<std::shared_ptr<AVPacket>> packets;
        bool keyframe = false;
        // Takes packets until the encoder has no more for now; any negative result ends the loop.
        // The key frame flag is gathered over all packets before any is split, so parameter sets
        // in an early packet are judged by the whole picture.
        while (avcodec_receive_packet(ctx_.get(), packet_.get()) >= 0) {
            keyframe = keyframe || (packet_->flags & AV_PKT_FLAG_KEY);
            std::shared_ptr<AVPacket> held(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
            if (!held) return std::nullopt;
            // Moves the data reference out and leaves `packet_` blank for the next receive, so the
            // bytes themselves are not copied.
            av_packet_move_ref(held.get(), packet_.get());
            if (held->size > 0) packets.push_back(std::move(held));
        }
        if (packets.empty()) return std::nullopt;
        const bool hevc = isHEVC(settings_.backend);
        for (const auto& packet : packets)
            for (const auto unit : annexBUnitViews(ByteView(packet->data, std::size_t(packet->size)))) {
                // Encoders that put their parameter sets in the stream give them here instead of in
                // extradata.
                if (isParameterSet(hevc, unit)) {
                    // Copied, unlike the picture units, because parameter sets are handed out as
                    // owned bytes. Sets found in extradata take precedence, and sets outside a key
                    // frame are dropped.
                    if (keyframe && !extradataSets_) inBandSets_.emplace_back(unit.begin(), unit.end());
                    continue;
                }
                out.units.push_back(unit);
            }
        // Moving the packet handles does not move the packet bytes, so the views already in
        // `out.units` stay valid for as long as `owner` lives.
        if (packets.size() == 1)
            out.owner = std::move(packets.front());
        else
            out.owner = std::make_shared<const std::vector<std::shared_ptr<AVPacket>>>(std::move(packets));
        out.keyframe = keyframe;
        if (keyframe) {
            out.parameterSets = extradataSets_ ? *extradataSets_ : inBandSets_;
            inBandSets_.clear();
        }
        return out;
    }

    // None of these takes a new rate between pictures.
    bool setBitrate(std::int64_t) override { return false; }

private:
    explicit LibavEncoder(const VideoEncoderSettings& s) : settings_(s) {}

    bool open(std::string& error) {
        const auto& s = settings_;
        const bool hevc = isHEVC(s.backend);
        // 4:2:0 chroma has half the width and height of luma, so odd sizes are refused: 1280x720
        // passes, 1279x720 does not.
        if (s.width <= 0 || s.height <= 0 || s.width % 2 || s.height % 2) {
            error = "bad size";
            return false;
        }
        const AVCodec* codec = avcodec_find_encoder_by_name(codecName(s.backend));
        if (!codec) {
            error = "no such encoder";
            return false;
        }
        ctx_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        swFrame_.reset(av_frame_alloc());
        if (!ctx_ || !packet_ || !swFrame_) {
            error = "out of memory";
            return false;
        }
        // The hardware encoders take 4:2:0 only.
        swFormat_ = isVaapi(s.backend) ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;

        AVCodecContext& c = *ctx_;
        c.width = s.width;
        c.height = s.height;
        // One tick is a microsecond, which lets encode use presentation times as timestamps
        // without scaling.
        c.time_base = AVRational{1, 1'000'000};
        c.framerate = AVRational{std::max(s.fps, 1), 1};
        c.pix_fmt = swFormat_;
        // Without B-frames no picture waits for a later one, which keeps output in input order.
        c.max_b_frames = 0;
        // Asks the encoder to put its parameter sets in extradata, where they are read after
        // opening.
        c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        c.colorspace = AVCOL_SPC_BT709;
        c.color_primaries = AVCOL_PRI_BT709;
        c.color_trc = AVCOL_TRC_IEC61966_2_1;
        c.color_range = AVCOL_RANGE_MPEG;
        applyRate(c, s, s.bitrate);

        AVDictionary* opts = nullptr;
        switch (s.backend) {
        case EncoderBackend::hevcX265:
        case EncoderBackend::h264X264ZeroLatency:
        case EncoderBackend::h264X264:
            // Made by X265Encoder and X264Encoder.
            error = "no such encoder";
            return false;
        case EncoderBackend::hevcNvenc:
        case EncoderBackend::h264Nvenc:
            c.gop_size = -1; // infinite
            av_dict_set(&opts, "preset", "p1", 0);
            av_dict_set(&opts, "tune", "ull", 0);
            av_dict_set(&opts, "zerolatency", "1", 0);
            av_dict_set(&opts, "delay", "0", 0);
            av_dict_set(&opts, "forced-idr", "1", 0);
            break;
        case EncoderBackend::hevcVaapi:
        case EncoderBackend::h264Vaapi: {
            c.gop_size = INT_MAX;
            AVBufferRef* device = nullptr;
            if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) {
                error = "no VAAPI device";
                return false;
            }
            // The frame pool takes its own reference to the device, so this handle can let go of
            // ours when the case ends, on the error paths too.
            Buffer deviceRef(device);
            hwFrames_.reset(av_hwframe_ctx_alloc(device));
            if (!hwFrames_) {
                error = "no VAAPI frames";
                return false;
            }
            auto* fc = reinterpret_cast<AVHWFramesContext*>(hwFrames_->data);
            fc->format = AV_PIX_FMT_VAAPI;
            // Must match the format of `swFrame_`, which is uploaded into these surfaces.
            fc->sw_format = AV_PIX_FMT_NV12;
            fc->width = s.width;
            fc->height = s.height;
            fc->initial_pool_size = 8;
            if (av_hwframe_ctx_init(hwFrames_.get()) < 0) {
                error = "VAAPI frames could not be set up";
                return false;
            }
            // Replaces the NV12 set earlier: the encoder now receives surfaces, not memory planes.
            // The format and the pool must both be in place before avcodec_open2, and the context
            // gets a reference of its own.
            c.pix_fmt = AV_PIX_FMT_VAAPI;
            c.hw_frames_ctx = av_buffer_ref(hwFrames_.get());
            break;
        }
        }
        const int r = avcodec_open2(ctx_.get(), codec, &opts);
        // avcodec_open2 leaves options it did not recognise in the dictionary, so it is freed
        // whether or not opening succeeded.
        av_dict_free(&opts);
        if (r < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(r, text, sizeof text);
            error = text;
            return false;
        }
        // Extradata is filled in by opening, so it cannot be read sooner. If it holds no parameter
        // sets, `extradataSets_` stays unset and encode collects them from key frames instead.
        if (c.extradata && c.extradata_size > 0) {
            std::vector<Bytes> sets;
            for (auto& unit : annexBUnits(ByteView(c.extradata, static_cast<std::size_t>(c.extradata_size))))
                if (isParameterSet(hevc, unit)) sets.push_back(std::move(unit));
            if (!sets.empty()) extradataSets_ = std::move(sets);
        }
        // av_frame_get_buffer sizes the planes from these three fields, so they come first.
        swFrame_->format = swFormat_;
        swFrame_->width = s.width;
        swFrame_->height = s.height;
        if (av_frame_get_buffer(swFrame_.get(), 0) < 0) {
            error = "out of memory";
            return false;
        }
        // Has to follow `swFormat_`, or the converter would write chroma in an arrangement the
        // frame does not have.
        const PlaneLayout layout = swFormat_ == AV_PIX_FMT_NV12 ? PlaneLayout::nv12 : PlaneLayout::i420;
        input_ = std::make_unique<PictureInput>(
            s.width, s.height, layout, std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4));
        return true;
    }

    VideoEncoderSettings settings_;
    CodecContext ctx_;
    Packet packet_;
    Frame swFrame_;
    // Set for VAAPI only; encode tests it to decide whether to upload.
    Buffer hwFrames_;
    std::unique_ptr<PictureInput> input_;
    AVPixelFormat swFormat_ = AV_PIX_FMT_YUV420P;
    // Low enough that ordinary first timestamps pass unchanged, yet far enough from the minimum
    // that adding 1 is harmless.
    std::int64_t lastPts_ = INT64_MIN / 2;
    std::optional<std::vector<Bytes>> extradataSets_;
    std::vector<Bytes> inBandSets_;
};

class SystemEncoderFactory final : public VideoEncoderFactory {
public:
    std::unique_ptr<VideoEncoder> make(const VideoEncoderSettings& settings, std::string& error) override {
        if (isX264(settings.backend)) return makeX264Encoder(settings, error);
        if (settings.backend == EncoderBackend::hevcX265) return makeX265Encoder(settings, error);
        return LibavEncoder::make(settings, error);
    }
    // Opens a real encoder with the default rate and frame rate, so it costs as much as making
    // one; the reason for a failure is discarded.
    bool probe(EncoderBackend backend) override {
        VideoEncoderSettings s;
        s.backend = backend;
        s.width = 1280;
        s.height = 720;
        std::string error;
        return make(s, error) != nullptr;
    }
};

} // namespace

// These names use hyphens and differ from libavcodec's own, such as "hevc_vaapi", so they cannot
// be used to look up an encoder.
std::string_view toString(EncoderBackend backend) {
    switch (backend) {
    case EncoderBackend::hevcVaapi:
        return "hevc-vaapi";
    case EncoderBackend::hevcNvenc:
        return "hevc-nvenc";
    case EncoderBackend::hevcX265:
        return "hevc-x265";
    case EncoderBackend::h264Vaapi:
        return "h264-vaapi";
    case EncoderBackend::h264Nvenc:
        return "h264-nvenc";
    case EncoderBackend::h264X264ZeroLatency:
        return "h264-x264-zerolatency";
    case EncoderBackend::h264X264:
        return "h264-x264";
    }
    return "";
}

// LibavEncoder reads NAL headers by this answer, so a new HEVC backend must be added here for its
// parameter sets to be recognised.
bool isHEVC(EncoderBackend backend) {
    return backend == EncoderBackend::hevcVaapi || backend == EncoderBackend::hevcNvenc ||
           backend == EncoderBackend::hevcX265;
}

bool isHardware(EncoderBackend backend) {
    return backend == EncoderBackend::hevcVaapi || backend == EncoderBackend::hevcNvenc ||
           backend == EncoderBackend::h264Vaapi || backend == EncoderBackend::h264Nvenc;
}

// One factory serves the whole process. It holds no state, and the language makes initialisation
// of the static safe when threads race to the first call.
std::shared_ptr<VideoEncoderFactory> systemEncoders() {
    static auto factory = std::make_shared<SystemEncoderFactory>();
    return factory;
}

} // namespace quorvane::platform
