#include "Platform/Video/X265Encoder.hpp"

#include "Platform/Video/EncoderRate.hpp"
#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/QuantiserControl.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <thread>

extern "C" {
#include <x265.h>
}

namespace quorvane::platform {

namespace {

constexpr std::uint32_t vps = 32, sps = 33, pps = 34;

class X265Encoder final : public VideoEncoder {
public:
    explicit X265Encoder(const VideoEncoderSettings& s)
        : settings_(s), full444_(s.chroma444),
          input_(s.width, s.height, s.chroma444 ? PlaneLayout::i444 : PlaneLayout::i420, threads(s)),
          quantisers_(s.bitrate, s.fps, QuantiserControl::Evidence::average) {}

    ~X265Encoder() override {
        if (encoder_) x265_encoder_close(encoder_);
        if (param_) x265_param_free(param_);
    }

    // As many as libx264 takes: the machine is shared with the capture, the sound and the rest of the
    // desktop.
    static int threads(const VideoEncoderSettings& s) {
        return s.threads > 0 ? s.threads : std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4);
    }

    bool open(std::string& error) {
        const auto& s = settings_;
        if (s.width <= 0 || s.height <= 0 || s.width % 2 || s.height % 2) {
            error = "bad size";
            return false;
        }
        param_ = x265_param_alloc();
        if (!param_ || x265_param_default_preset(param_, "ultrafast", "zerolatency") < 0) {
            error = "no such preset";
            return false;
        }
        x265_param& p = *param_;
        p.logLevel = X265_LOG_NONE;
        p.sourceWidth = s.width;
        p.sourceHeight = s.height;
        p.internalCsp = full444_ ? X265_CSP_I444 : X265_CSP_I420;
        p.fpsNum = std::uint32_t(std::max(s.fps, 1));
        p.fpsDenom = 1;
        // One picture in, the same picture out, before the call returns: no lookahead, no reordering, one
        // picture at a time on a pool of a few threads (rows in a wavefront).
        pools_ = std::to_string(threads(s));
        p.numaPools = pools_.c_str();
        p.frameNumThreads = 1;
        p.lookaheadDepth = 0;
        p.bframes = 0;
        // No periodic key frames, no scene cuts: a key frame only when asked.
        p.keyframeMax = -1;
        p.scenecutThreshold = 0;
        p.bOpenGOP = 0;
        p.bIntraRefresh = 0;
        // The library's rate control, held to the rate over about a picture (EncoderRate); small changes and
        // sharpening are given their quantisers (QuantiserControl), within that.
        encoderrate::apply(p, {s.bitrate, s.fps});
        p.rc.aqMode = X265_AQ_NONE;
        // With psy-rd on, libx265 codes 4:4:4 chroma six quantiser steps coarser than luma; 4:4:4 is chosen
        // for coloured text, whose strokes are in the chroma (a still page of 7-point text: 52.5 dB
        // against 49.5, a third fewer flat white and black pixels a level off, about a sixth more bits).
        if (full444_) p.psyRd = 0;
        // A still picture can end with flat white or black a level or two off in a sample beside text
        // (libx264's end exact, through raw blocks): a sparse error of a level spreads over a transform's
        // coefficients below even the finest quantiser's step, so no quantiser brings it back; libx265's
        // lossless coding units need a costlier analysis chosen at opening, then tried on every unit of every
        // picture (about twice the encoding time), and still leave some off.
        p.bRepeatHeaders = 0;
        p.bAnnexB = 0;
        p.bEmitInfoSEI = 0;
        p.vui.bEnableVideoSignalTypePresentFlag = 1;
        p.vui.videoFormat = 5; // unspecified
        p.vui.bEnableVideoFullRangeFlag = 0;
        p.vui.bEnableColorDescriptionPresentFlag = 1;
        p.vui.colorPrimaries = 1;           // BT.709
        p.vui.transferCharacteristics = 13; // IEC 61966-2-1 (sRGB)
        p.vui.matrixCoeffs = 1;             // BT.709
        if (x265_param_apply_profile(param_, full444_ ? "main444-8" : "main") < 0) {
            error = "no such profile";
            return false;
        }
        encoder_ = x265_encoder_open(param_);
        if (!encoder_) {
            error = "libx265 refused the settings";
            return false;
        }
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        if (x265_encoder_headers(encoder_, &nals, &count) < 0) {
            error = "no parameter sets";
            return false;
        }
        for (std::uint32_t i = 0; i < count; ++i)
            if ((nals[i].type == vps || nals[i].type == sps || nals[i].type == pps) && nals[i].sizeBytes > 4)
                sets_.emplace_back(nals[i].payload + 4, nals[i].payload + nals[i].sizeBytes);
        if (sets_.size() != 3) {
            error = "no parameter sets";
            return false;
        }
        // The planes are kept from one picture to the next (the library copies them in): only what changed
        // is converted.
        const int chromaWidth = full444_ ? s.width : s.width / 2;
        const int chromaHeight = full444_ ? s.height : s.height / 2;
        planes_[0].assign(std::size_t(s.width) * std::size_t(s.height), 16);
        for (int i = 1; i < 3; ++i)
            planes_[i].assign(std::size_t(chromaWidth) * std::size_t(chromaHeight), 128);
        strides_[0] = s.width;
        strides_[1] = strides_[2] = chromaWidth;
        blocksWide_ = (s.width + 15) / 16;
        blocksHigh_ = (s.height + 15) / 16;
        return true;
    }

    std::optional<VideoEncoderOutput> encode(const PixelBuffer& picture, const EncodeOptions& options,
                                             std::int64_t presentationMicros) override {
        if (!picture.data || picture.width <= 0 || picture.height <= 0) return std::nullopt;
        const auto start = std::chrono::steady_clock::now();
        PlaneTargets targets;
        for (int i = 0; i < 3; ++i) {
            targets.data[i] = planes_[i].data();
            targets.stride[i] = strides_[i];
        }
        const auto converted = input_.convert(picture, targets);
        if (!converted) return std::nullopt;
        VideoEncoderOutput out;
        out.convertMicros = std::uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count());
        out.convertedPixels = converted->pixels;
        const int total = blocksWide_ * blocksHigh_;
        const bool known = converted->known() && converted->blocksWide == blocksWide_ &&
                           converted->blocksHigh == blocksHigh_ && encodedBefore_;
        const int changed = known ? converted->changedCount() : total;
        out.changedBlocks = changed;
        using Kind = QuantiserControl::Kind;
        const Kind kind = QuantiserControl::kindOf(options.forceKeyframe, options.sharpen,
                                                   known ? std::optional(changed) : std::nullopt, total);
        const auto given = quantisers_.next(kind);

        x265_picture in;
        x265_picture_init(param_, &in);
        for (int i = 0; i < 3; ++i) {
            in.planes[i] = planes_[i].data();
            in.stride[i] = strides_[i];
        }
        in.bitDepth = 8;
        in.colorSpace = param_->internalCsp;
        lastPts_ = std::max<std::int64_t>(presentationMicros, lastPts_ + 1);
        in.pts = lastPts_;
        in.sliceType = options.forceKeyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
        in.forceqp = given ? *given + 1 : 0;
        x265_picture result;
        x265_picture_init(param_, &result);
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        if (x265_encoder_encode(encoder_, &nals, &count, &in, &result) <= 0 || count == 0) {
            // The encoder's pictures and ours may differ now.
            encodedBefore_ = false;
            input_.forget();
            return std::nullopt;
        }
        encodedBefore_ = true;
        // The library reuses its output for the next picture: the units are kept in a buffer of their own.
        // Its units lie one after the other, each behind its 4-byte length.
        std::size_t size = 0;
        for (std::uint32_t i = 0; i < count; ++i)
            size += nals[i].sizeBytes;
        auto bytes = std::make_shared<Bytes>(nals[0].payload, nals[0].payload + size);
        for (std::uint32_t i = 0, at = 0; i < count; at += nals[i].sizeBytes, ++i) {
            const auto& nal = nals[i];
            if (nal.sizeBytes <= 4 || nal.type == vps || nal.type == sps || nal.type == pps) continue;
            out.units.emplace_back(bytes->data() + at + 4, std::size_t(nal.sizeBytes - 4));
        }
        out.owner = bytes;
        out.keyframe = result.sliceType == X265_TYPE_IDR;
        if (out.keyframe) out.parameterSets = sets_;
        // The quantiser the picture went at: the one given, else the library's average over its rows. An
        // average above the one given means the rate control raised some rows (as it may lower others, the
        // last step is taken twice).
        const double average = result.frameData.qp;
        const int quantiser = given.value_or(int(std::lround(average)));
        const bool held = given && average > *given + 0.5;
        quantisers_.encoded(out.keyframe ? Kind::key : kind, quantiser, held);
        out.sharp = quantisers_.sharpEverywhere();
        return out;
    }

    bool setBitrate(std::int64_t bitsPerSecond) override {
        settings_.bitrate = bitsPerSecond;
        quantisers_.setBitrate(bitsPerSecond);
        return encoderrate::reconfigure(*encoder_, *param_, {bitsPerSecond, settings_.fps});
    }

    bool saysWhenSharp() const override { return true; }

private:
    VideoEncoderSettings settings_;
    const bool full444_;
    PictureInput input_;
    x265_param* param_ = nullptr;
    x265_encoder* encoder_ = nullptr;
    std::string pools_;
    std::vector<Bytes> sets_;
    Bytes planes_[3];
    int strides_[3] = {0, 0, 0};
    QuantiserControl quantisers_;
    int blocksWide_ = 0;
    int blocksHigh_ = 0;
    bool encodedBefore_ = false;
    std::int64_t lastPts_ = INT64_MIN / 2;
};

} // namespace

std::unique_ptr<VideoEncoder> makeX265Encoder(const VideoEncoderSettings& settings, std::string& error) {
    auto encoder = std::make_unique<X265Encoder>(settings);
    if (!encoder->open(error)) return nullptr;
    return encoder;
}

} // namespace quorvane::platform
