#include "Platform/Video/X265Encoder.hpp"

#include "Platform/Video/EncoderRate.hpp"
#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/QuantiserControl.hpp"
#include "Platform/Video/RawBlocks.hpp"

#include <algorithm>
#include <array>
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
        // No periodic key frames, no scene cuts: a key frame only when asked. An intra refresh only when
        // asked too (exactStep): the library moves one on by the columns of coding tree units over the key
        // frame interval a picture (here one), and would start one by itself after that many pictures (half a
        // year's at 60 a second).
        p.keyframeMax = INT_MAX / 2;
        p.scenecutThreshold = 0;
        p.bOpenGOP = 0;
        p.bIntraRefresh = 1;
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
        // coefficients below even the finest quantiser's step, so no quantiser brings it back, and libx265
        // weighs a lossless coding unit against what such an error costs (a level of distortion against a
        // few bits), so that it never takes one for it. What brings it back is intra coding at the still
        // quantiser (exactStep): an 8x8 block of one colour is predicted from its exact neighbours and left
        // as it is. Transforms of at most 8x8 keep such a block apart from the text beside it (a sample all
        // within the flat reach of which is alike lies in one); of 32x32 (the preset's) or 16x16 the text's
        // own error spreads into it (a still page of 7-point text intra: 175 and 172 flat pixels a level
        // off, against none). They cost next to nothing elsewhere (a scroll of such text: a tenth fewer bits
        // at a tenth of a dB more; of a photograph: 0.4 to 3 % fewer, a tenth of a dB less).
        p.maxTUSize = 8;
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
        openedBuffer_ = std::int64_t(p.rc.vbvBufferSize) * 1000;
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
        // A picture of the screen as it changed: its flat parts are to be looked at again once it is still.
        if (kind != Kind::sharpening) flatLookedAt_ = false;
        const auto given = quantisers_.next(kind);
        // Whether this picture carries a column of the intra refresh, and whether every other block is as
        // sharp as it gets already.
        const bool refreshing = refreshLeft_ > 0;
        const bool refreshingSharp = refreshing && kind == Kind::sharpening && quantisers_.sharpEverywhere();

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
        // A key frame ends the refresh. Once the rest is sharp, a picture of it codes a column again, as a
        // change of those blocks would: rows the rate control held coarser are sharpened again from the
        // quantiser they went at (a step of a few levels, not from the sharp quantiser).
        if (refreshing) refreshLeft_ = out.keyframe ? 0 : refreshLeft_ - 1;
        if (refreshingSharp && !out.keyframe)
            quantisers_.encoded(Kind::change,
                                held ? std::max(int(std::ceil(average)), quantiser + 1) : quantiser, false);
        else
            quantisers_.encoded(out.keyframe ? Kind::key : kind, quantiser, held);
        out.sharp = quantisers_.sharpEverywhere();
        if (kind == Kind::sharpening && out.sharp) out.sharp = exactStep(result);
        return out;
    }

    bool setBitrate(std::int64_t bitsPerSecond) override {
        settings_.bitrate = bitsPerSecond;
        quantisers_.setBitrate(bitsPerSecond);
        return encoderrate::reconfigure(*encoder_, *param_, {bitsPerSecond, settings_.fps});
    }

    bool saysWhenSharp() const override { return true; }

private:
    // The last step of sharpening a still picture, once libx265's pictures are as sharp as they get: where a
    // flat part of the picture (RawBlocks::offWhereFlat) still shows a level or two off, an intra refresh
    // at the still quantiser makes it exact: a column of coding tree units (32 pixels) a picture coded
    // intra, left to right, the rest skipped (the screen is still), so that every picture keeps within the
    // rate's buffer; a single intra picture would take several (a still page of 7-point text in a 640x300
    // crop: 0.75 Mbit in 4:2:0, 1.1 in 4:4:4, against a buffer of 0.21 at 10 Mbit/s), and libx265 (3.5)
    // keeps the buffer of the rate it was opened at, whatever rate it is given later (its rate control holds
    // on to the parameters it was opened with). A page whose costliest column would not fit is left as it
    // is. Not a key frame: the pictures after it refer to it, and nothing before it is forgotten. After
    // `shown` (libx265's own picture of a sharpening picture that left every block at the still quantiser):
    // whether nothing is left to do.
    bool exactStep(const x265_picture& shown) {
        // A refresh under way goes on; the flat parts are looked at once per still picture.
        if (refreshLeft_ > 0) return false;
        if (flatLookedAt_) return true;
        flatLookedAt_ = true;
        if (!flatPartsOff(shown) || heaviestColumn() > columnCeiling() ||
            x265_encoder_intra_refresh(encoder_) != 0)
            return true;
        refreshLeft_ = (settings_.width + int(param_->maxCUSize) - 1) / int(param_->maxCUSize);
        return false;
    }

    // Whether libx265's own picture (what the decoder shows) has a flat part off from what it was given.
    bool flatPartsOff(const x265_picture& shown) {
        if (shown.bitDepth != 8) return false;
        PlaneTargets wanted, got;
        for (int i = 0; i < 3; ++i) {
            if (!shown.planes[i]) return false;
            wanted.data[i] = planes_[i].data();
            wanted.stride[i] = strides_[i];
            got.data[i] = static_cast<std::uint8_t*>(shown.planes[i]);
            got.stride[i] = shown.stride[i];
        }
        const auto off = RawBlocks::offWhereFlat(wanted, got, settings_.width, settings_.height,
                                                 full444_ ? PlaneLayout::i444 : PlaneLayout::i420);
        return std::find(off.begin(), off.end(), std::uint8_t(1)) != off.end();
    }

    // The most a column of the refresh may cost, in bits: two thirds of the buffer the rate control was
    // opened with. Beyond about half of it the rate control holds the later rows of a picture coarser (they
    // are then sharpened again, a passing softness over a column or two, and the refresh may leave a few
    // samples off); the costlier pages (dense text all the way down, or a slower rate) are left as they are.
    std::int64_t columnCeiling() const { return openedBuffer_ * 2 / 3; }

    // What the costliest column of coding tree units costs coded intra at the still quantiser, in bits, from
    // above: for every 8x8 block not of one colour, the bits of each sample's steps from the samples left
    // of and above it, times two and a half (measured with libx265 on whole pictures: text 2.1 to 2.25
    // times, an interface of boxes and labels 1.8, a photograph 1.1; blocks of one colour cost next to
    // nothing).
    std::int64_t heaviestColumn() const {
        static const std::array<float, 256> logs = [] {
            std::array<float, 256> out{};
            for (int i = 0; i < 256; ++i)
                out[std::size_t(i)] = float(std::log2(1.0 + i));
            return out;
        }();
        const int column = int(param_->maxCUSize);
        std::vector<double> columns(std::size_t((settings_.width + column - 1) / column), 0.0);
        for (int plane = 0; plane < 3; ++plane) {
            const int shift = plane == 0 || full444_ ? 0 : 1;
            const int w = settings_.width >> shift, h = settings_.height >> shift;
            const std::uint8_t* data = planes_[plane].data();
            const std::size_t stride = std::size_t(strides_[plane]);
            for (int by = 0; by + 8 <= h; by += 8)
                for (int bx = 0; bx + 8 <= w; bx += 8) {
                    const std::uint8_t first = data[std::size_t(by) * stride + std::size_t(bx)];
                    bool alike = true;
                    double steps = 0;
                    for (int y = by; y < by + 8; ++y) {
                        const std::uint8_t* row = data + std::size_t(y) * stride;
                        const std::uint8_t* above = y > 0 ? row - stride : row;
                        for (int x = bx; x < bx + 8; ++x) {
                            alike = alike && row[x] == first;
                            steps += logs[std::size_t(std::abs(row[x] - row[x > 0 ? x - 1 : x]))] +
                                     logs[std::size_t(std::abs(row[x] - above[x]))];
                        }
                    }
                    if (!alike) columns[std::size_t((bx << shift) / column)] += steps;
                }
        }
        return std::int64_t(2.5 * *std::max_element(columns.begin(), columns.end()));
    }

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
    // Whether the flat parts were looked at since the screen last changed.
    bool flatLookedAt_ = false;
    // Pictures the intra refresh under way has yet to carry a column in.
    int refreshLeft_ = 0;
    std::int64_t openedBuffer_ = 0;
};

} // namespace

std::unique_ptr<VideoEncoder> makeX265Encoder(const VideoEncoderSettings& settings, std::string& error) {
    auto encoder = std::make_unique<X265Encoder>(settings);
    if (!encoder->open(error)) return nullptr;
    return encoder;
}

} // namespace quorvane::platform
