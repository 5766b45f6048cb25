#include "Platform/Video/X264Encoder.hpp"

#include "Platform/Video/EncoderRate.hpp"
#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/QuantiserControl.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>

extern "C" {
#include <x264.h>
}

namespace quorvane::platform {

namespace {

std::uint64_t microsSince(std::chrono::steady_clock::time_point start) {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

void quiet(void*, int, const char*, va_list) {}

// Luma within a level or two of the screen's: nothing left to sharpen.
constexpr double nearLosslessPsnr = 44;

class X264Encoder final : public VideoEncoder {
public:
    explicit X264Encoder(const VideoEncoderSettings& s)
        : settings_(s), input_(s.width, s.height, PlaneLayout::i420, threads()),
          quantisers_(s.bitrate, s.fps, QuantiserControl::Evidence::size) {}

    ~X264Encoder() override {
        if (encoder_) x264_encoder_close(encoder_);
        if (allocated_) x264_picture_clean(&picture_);
    }

    static int threads() { return std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4); }

    bool open(std::string& error) {
        const auto& s = settings_;
        if (s.width <= 0 || s.height <= 0 || s.width % 2 || s.height % 2) {
            error = "bad size";
            return false;
        }
        x264_param_t p;
        const char* preset = s.backend == EncoderBackend::h264X264 ? "ultrafast" : "superfast";
        if (x264_param_default_preset(&p, preset, "zerolatency") < 0) {
            error = "no such preset";
            return false;
        }
        p.pf_log = quiet;
        // The library computes a picture's PSNR only at its informational level (its lines go to `quiet`).
        p.i_log_level = X264_LOG_INFO;
        p.i_width = s.width;
        p.i_height = s.height;
        p.i_csp = X264_CSP_I420;
        // Slices on a few threads, each picture out before the call returns: no lookahead, no reordering.
        p.i_threads = threads();
        p.b_sliced_threads = 1;
        p.i_sync_lookahead = 0;
        p.rc.i_lookahead = 0;
        p.i_bframe = 0;
        p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        p.i_scenecut_threshold = 0;
        p.b_intra_refresh = 0;
        p.analyse.b_mb_info = 1;
        // Each picture's PSNR against what it was given: how close to the screen sharpening has come.
        p.analyse.b_psnr = 1;
        // The library's rate control, held to the rate over about a picture (EncoderRate); small changes and
        // sharpening are given their quantisers (QuantiserControl), within that.
        encoderrate::apply(p, {s.bitrate, s.fps});
        p.rc.i_aq_mode = X264_AQ_NONE;
        // A weighted reference would keep unchanged macroblocks from being skipped unseen; desktops seldom
        // fade.
        p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
        p.b_repeat_headers = 0;
        p.b_annexb = 0;
        // Timestamps would make the library hold each picture back until the next one gave its duration.
        p.b_vfr_input = 0;
        p.i_timebase_num = 1;
        p.i_timebase_den = 1'000'000;
        p.i_fps_num = std::uint32_t(std::max(s.fps, 1));
        p.i_fps_den = 1;
        p.vui.b_fullrange = 0;
        p.vui.i_colorprim = 1; // BT.709
        p.vui.i_transfer = 13; // IEC 61966-2-1 (sRGB)
        p.vui.i_colmatrix = 1; // BT.709
        if (x264_param_apply_profile(&p, "high") < 0) {
            error = "no such profile";
            return false;
        }
        encoder_ = x264_encoder_open(&p);
        if (!encoder_) {
            error = "libx264 refused the settings";
            return false;
        }
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder_, &nals, &count) < 0) {
            error = "no parameter sets";
            return false;
        }
        for (int i = 0; i < count; ++i)
            if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
                sets_.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
        if (x264_picture_alloc(&picture_, X264_CSP_I420, s.width, s.height) < 0) {
            error = "out of memory";
            return false;
        }
        allocated_ = true;
        blocksWide_ = (s.width + 15) / 16;
        blocksHigh_ = (s.height + 15) / 16;
        mbInfo_.assign(std::size_t(blocksWide_) * std::size_t(blocksHigh_), 0);
        return true;
    }

    std::optional<VideoEncoderOutput> encode(const PixelBuffer& picture, const EncodeOptions& options,
                                             std::int64_t presentationMicros) override {
        if (!picture.data || picture.width <= 0 || picture.height <= 0) return std::nullopt;
        const auto start = std::chrono::steady_clock::now();
        PlaneTargets planes;
        for (int i = 0; i < 3; ++i) {
            planes.data[i] = picture_.img.plane[i];
            planes.stride[i] = picture_.img.i_stride[i];
        }
        const auto converted = input_.convert(picture, planes);
        if (!converted) return std::nullopt;
        VideoEncoderOutput out;
        out.convertMicros = microsSince(start);
        out.convertedPixels = converted->pixels;

        lastPts_ = std::max<std::int64_t>(presentationMicros, lastPts_ + 1);
        picture_.i_pts = lastPts_;
        picture_.i_type = options.forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
        picture_.prop.mb_info = nullptr;
        picture_.prop.mb_info_free = nullptr;
        const int total = blocksWide_ * blocksHigh_;
        const bool known = converted->known() && converted->blocksWide == blocksWide_ &&
                           converted->blocksHigh == blocksHigh_ && encodedBefore_;
        const int changed = known ? converted->changedCount() : total;
        out.changedBlocks = changed;
        using Kind = QuantiserControl::Kind;
        const Kind kind = QuantiserControl::kindOf(options.forceKeyframe, options.sharpen,
                                                   known ? std::optional(changed) : std::nullopt, total);
        // What did not change is skipped without being looked at (where it is no coarser than this picture);
        // a sharpening picture looks at everything again.
        if (known && kind != Kind::key && kind != Kind::sharpening) {
            for (std::size_t i = 0; i < mbInfo_.size(); ++i)
                mbInfo_[i] = converted->changedBlocks[i] ? 0 : X264_MBINFO_CONSTANT;
            picture_.prop.mb_info = mbInfo_.data();
        }
        const auto given = quantisers_.next(kind);
        picture_.i_qpplus1 = given ? *given + 1 : X264_QP_AUTO;

        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t result;
        x264_picture_init(&result);
        const int size = x264_encoder_encode(encoder_, &nals, &count, &picture_, &result);
        if (size <= 0 || count <= 0) {
            // The encoder's pictures and ours may differ now: nothing is assumed unchanged until a new start.
            encodedBefore_ = false;
            input_.forget();
            return std::nullopt;
        }
        encodedBefore_ = true;
        // The library reuses its output for the next picture: the units are kept in a buffer of their own.
        auto bytes = std::make_shared<Bytes>(nals[0].p_payload, nals[0].p_payload + size);
        const std::uint8_t* base = nals[0].p_payload;
        for (int i = 0; i < count; ++i) {
            const auto& nal = nals[i];
            if (nal.i_payload < 4 || nal.i_type == NAL_SPS || nal.i_type == NAL_PPS) continue;
            const std::size_t at = std::size_t(nal.p_payload - base) + 4;
            out.units.emplace_back(bytes->data() + at, std::size_t(nal.i_payload - 4));
        }
        out.owner = bytes;
        out.keyframe = result.b_keyframe != 0;
        if (out.keyframe) out.parameterSets = sets_;
        // The quantiser the picture went at, as the library reports it; whether its rows kept to it the
        // library does not say: a picture given its quantiser that filled its share of the rate may have been
        // held coarser, and the last sharpening step counts as taken only once the picture is near lossless
        // (a slow rate's buffer can hold rows back and still leave the picture small).
        const int quantiser = result.i_qpplus1 - 1;
        const bool held = given && (quantisers_.filledItsShare(std::size_t(size)) ||
                                    (kind == Kind::sharpening && *given <= quantisers_.still() &&
                                     result.prop.f_psnr[0] < nearLosslessPsnr));
        quantisers_.encoded(out.keyframe ? Kind::key : kind, quantiser, held);
        // Nothing left to sharpen once every macroblock is at the sharp quantiser.
        out.sharp = quantisers_.sharpEverywhere();
        return out;
    }

    bool setBitrate(std::int64_t bitsPerSecond) override {
        settings_.bitrate = bitsPerSecond;
        quantisers_.setBitrate(bitsPerSecond);
        return encoderrate::reconfigure(*encoder_, {bitsPerSecond, settings_.fps});
    }

    bool saysWhenSharp() const override { return true; }

private:
    VideoEncoderSettings settings_;
    PictureInput input_;
    x264_t* encoder_ = nullptr;
    x264_picture_t picture_{};
    bool allocated_ = false;
    std::vector<Bytes> sets_;
    std::vector<std::uint8_t> mbInfo_;
    QuantiserControl quantisers_;
    int blocksWide_ = 0;
    int blocksHigh_ = 0;
    // Whether the encoder's last picture is the input's: only then does "unchanged" mean unchanged for it.
    bool encodedBefore_ = false;
    std::int64_t lastPts_ = INT64_MIN / 2;
};

} // namespace

std::unique_ptr<VideoEncoder> makeX264Encoder(const VideoEncoderSettings& settings, std::string& error) {
    auto encoder = std::make_unique<X264Encoder>(settings);
    if (!encoder->open(error)) return nullptr;
    return encoder;
}

} // namespace quorvane::platform
