#include "Platform/Video/X264Encoder.hpp"

#include "Platform/Video/EncoderRate.hpp"
#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/QuantiserControl.hpp"
#include "Platform/Video/RawBlocks.hpp"
#include "Platform/Video/RegionEncoder.hpp"
#include "Platform/Video/RegionPicture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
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
        : settings_(s), input_(s.width, s.height, PlaneLayout::i420, threads(s)),
          quantisers_(s.bitrate, s.fps, QuantiserControl::Evidence::size) {}

    ~X264Encoder() override {
        if (encoder_) x264_encoder_close(encoder_);
        if (allocated_) x264_picture_clean(&picture_);
    }

    static int threads(const VideoEncoderSettings& s) {
        return s.threads > 0 ? s.threads : std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4);
    }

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
        p.i_threads = threads(s);
        p.b_sliced_threads = 1;
        p.i_sync_lookahead = 0;
        p.rc.i_lookahead = 0;
        p.i_bframe = 0;
        p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        p.i_scenecut_threshold = 0;
        p.b_intra_refresh = 0;
        p.analyse.b_mb_info = 1;
        // The presets' diamond search finds motion of a few pixels only: a page that scrolled 40 rows since
        // the last picture (the link holding pictures back) cost it nearly an intra picture, so the next
        // came as late and had scrolled as far, and on a slow link the scroll never came back to small
        // pictures. The uneven multi-hexagon search finds it, for a few percent more time.
        p.analyse.i_me_method = X264_ME_UMH;
        // Each picture's PSNR against what it was given: how close to the screen sharpening has come.
        p.analyse.b_psnr = 1;
        // The library's rate control, held to the rate over about a picture (EncoderRate); small changes and
        // sharpening are given their quantisers (QuantiserControl), within that.
        encoderrate::apply(p, {s.bitrate, s.fps});
        // No adaptive quantisation of the library's own to speak of (a few hundredths of a step at most); its
        // machinery is on so that a sharpening picture can hold what lies outside its band at the coarsest
        // quantiser (at no strength at all the library turns it off, offsets and all).
        p.rc.i_aq_mode = X264_AQ_VARIANCE;
        p.rc.f_aq_strength = 0.001f;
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
        offsets_.assign(mbInfo_.size(), 0.f);
        raw_ = RawBlocks::of(sets_);
        if (raw_ && (raw_->blocksWide() != blocksWide_ || raw_->blocksHigh() != blocksHigh_)) raw_.reset();
        unencoded_.assign(mbInfo_.size(), 0);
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
        picture_.prop.quant_offsets = nullptr;
        picture_.prop.quant_offsets_free = nullptr;
        const int total = blocksWide_ * blocksHigh_;
        const bool known = converted->known() && converted->blocksWide == blocksWide_ &&
                           converted->blocksHigh == blocksHigh_ && encodedBefore_;
        // What sharpening leaves of its pictures' shares counts from the screen's going still.
        if (!options.sharpen || options.forceKeyframe) unspent_ = 0;
        if (options.sharpen && !options.forceKeyframe)
            if (auto exact = exactPicture(planes, known && converted->changedCount() == 0)) {
                exact->convertMicros = out.convertMicros;
                return exact;
            }
        if (known) forgetWhatCameBack(planes);
        if (known && !options.forceKeyframe && !options.sharpen && !options.ltrRefresh)
            if (auto small = rawPicture(*converted, planes);
                small || (small = rectanglePicture(*converted, planes))) {
                small->convertMicros = out.convertMicros;
                small->convertedPixels = out.convertedPixels;
                return small;
            }
        // What changed since the encoder's own last picture, raw pictures between them included.
        std::vector<std::uint8_t> sinceEncoded;
        if (known) {
            sinceEncoded = converted->changedBlocks;
            for (std::size_t i = 0; i < sinceEncoded.size(); ++i)
                sinceEncoded[i] |= unencoded_[i];
        }
        const int changed =
            known ? int(std::count(sinceEncoded.begin(), sinceEncoded.end(), std::uint8_t(1))) : total;
        out.changedBlocks = changed;
        using Kind = QuantiserControl::Kind;
        const Kind kind = QuantiserControl::kindOf(options.forceKeyframe, options.sharpen,
                                                   known ? std::optional(changed) : std::nullopt, total);
        // What did not change is skipped without being looked at (where it is no coarser than this picture);
        // a sharpening picture looks at everything again.
        if (known && kind != Kind::key && kind != Kind::sharpening) {
            for (std::size_t i = 0; i < mbInfo_.size(); ++i)
                mbInfo_[i] = sinceEncoded[i] ? 0 : X264_MBINFO_CONSTANT;
            picture_.prop.mb_info = mbInfo_.data();
        }
        const auto given = quantisers_.next(kind);
        picture_.i_qpplus1 = given ? *given + 1 : X264_QP_AUTO;
        // A sharpening picture takes a band at its quantiser, the rest skipped unseen.
        // (Where what changed is not known, all of it is looked at, as any picture's.)
        const bool banding = kind == Kind::sharpening && given.has_value() && known;
        if (!banding) rateControlBack();
        const int bandBlocks = banding ? band(*given, planes, sinceEncoded) : 0;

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
        keepGiven(known ? &sinceEncoded : nullptr, planes);
        std::fill(unencoded_.begin(), unencoded_.end(), std::uint8_t(0));
        exact_.clear();
        region_.reset();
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
        if (raw_) raw_->encoded(out.units);
        // The quantiser the picture went at, as the library reports it; whether its rows kept to it the
        // library does not say: a picture given its quantiser that filled its share of the rate may have been
        // held coarser, and the last sharpening step counts as taken only once the picture is near lossless
        // (a slow rate's buffer can hold rows back and still leave the picture small).
        const int quantiser = result.i_qpplus1 - 1;
        bool held = given && (quantisers_.filledItsShare(std::size_t(size)) ||
                              (kind == Kind::sharpening && *given <= quantisers_.still() &&
                               result.prop.f_psnr[0] < nearLosslessPsnr));
        // A step is taken once its bands reached the bottom of the picture.
        if (banding)
            held = banded(bandBlocks, std::size_t(size)) ||
                   (*given <= quantisers_.still() && result.prop.f_psnr[0] < nearLosslessPsnr);
        quantisers_.encoded(out.keyframe ? Kind::key : kind, quantiser, held);
        if (kind == Kind::sharpening) spent(std::size_t(size));
        // Nothing left to sharpen once every macroblock is at the sharp quantiser, and the flat parts are
        // exact.
        out.sharp = quantisers_.sharpEverywhere();
        offFlat_.clear();
        if (out.sharp && raw_ && result.img.i_plane == 2 && result.img.plane[0] && result.img.plane[1]) {
            PlaneTargets shown;
            for (int i = 0; i < 2; ++i) {
                shown.data[i] = result.img.plane[i];
                shown.stride[i] = result.img.i_stride[i];
            }
            offFlat_ = RawBlocks::offWhereFlat(planes, shown, settings_.width, settings_.height);
            // At most what one exact picture may carry: those first, in picture order.
            std::int64_t room = exactCeiling() / RawBlocks::bytesPerBlock, off = 0;
            for (auto& block : offFlat_)
                if (block && room > 0) {
                    --room;
                    ++off;
                } else {
                    block = 0;
                }
            if (off > 0)
                out.sharp = false;
            else
                offFlat_.clear();
        }
        return out;
    }

    bool setBitrate(std::int64_t bitsPerSecond) override {
        settings_.bitrate = bitsPerSecond;
        quantisers_.setBitrate(bitsPerSecond);
        return encoderrate::reconfigure(*encoder_, {bitsPerSecond, settings_.fps}, outOfTheWay_);
    }

    bool saysWhenSharp() const override { return true; }

private:
    // A small change as a raw picture (RawBlocks), when what changed since the encoder's last picture takes
    // at most a quarter of a picture's share of the rate that way: the encoder does not run at all, so a
    // ticking clock or a moving bar costs the copy of its blocks. Nothing: the encoder takes the picture, as
    // it does a picture in which nothing changed while raw pictures showed what it has not taken in.
    std::optional<VideoEncoderOutput> rawPicture(const Converted& converted, const PlaneTargets& planes) {
        if (!raw_ || !encodedBefore_ || converted.changedBlocks.size() != unencoded_.size())
            return std::nullopt;
        // The same picture again, all of it in libx264's last one: every block skipped.
        if (converted.changedCount() == 0 && std::count(unencoded_.begin(), unencoded_.end(), 1) == 0)
            return packaged(raw_->picture(unencoded_, planes, settings_.width, settings_.height), 0, sharp());
        if (converted.changedCount() == 0) return std::nullopt;
        if (auto kept = besideRegion(converted.changedBlocks, planes)) return kept;
        return rawOf(converted.changedBlocks, pictureShare() / 4, sharp(), planes);
    }

    // A small change beside the rectangle the last rectangle picture coded, which it left as it was: that
    // rectangle's rows again as they were coded, and the change raw, instead of all of it raw or libx264
    // taking it in (a bar that moves beside a square that changed a moment before).
    std::optional<VideoEncoderOutput> besideRegion(const std::vector<std::uint8_t>& more,
                                                   const PlaneTargets& planes) {
        if (!region_) return std::nullopt;
        const BlockBox& box = region_->box;
        const auto inBox = [&](int x, int y) {
            return x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
        };
        std::vector<std::uint8_t> outside = unencoded_;
        int count = 0, rawCount = 0;
        for (int y = 0; y < blocksHigh_; ++y)
            for (int x = 0; x < blocksWide_; ++x) {
                const std::size_t i = std::size_t(y * blocksWide_ + x);
                if (more[i]) ++count;
                if (more[i] && inBox(x, y)) return std::nullopt; // the rectangle changed again
                outside[i] = (outside[i] || more[i]) && !inBox(x, y);
                rawCount += outside[i];
            }
        if (std::int64_t(rawCount) * RawBlocks::bytesPerBlock + std::int64_t(region_->bytes) >
            pictureShare() / 4)
            return std::nullopt;
        auto units = platform::regionPicture(*raw_, box, region_->coded.parameterSets, region_->coded.units,
                                             outside, planes, settings_.width, settings_.height);
        if (!units) return std::nullopt;
        for (int y = box.y; y < box.y + box.height; ++y)
            for (int x = box.x; x < box.x + box.width; ++x)
                outside[std::size_t(y * blocksWide_ + x)] = 1;
        unencoded_ = std::move(outside);
        return packaged(std::move(*units), count, sharp());
    }

    // A raw picture of `more` and every block libx264 has not taken in yet, when it fits `budget` bytes.
    std::optional<VideoEncoderOutput> rawOf(const std::vector<std::uint8_t>& more, std::int64_t budget,
                                            bool sharp, const PlaneTargets& planes) {
        std::vector<std::uint8_t> blocks = unencoded_;
        int count = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            blocks[i] |= more[i];
            count += blocks[i];
        }
        if (count == 0 || std::int64_t(count) * RawBlocks::bytesPerBlock > budget) return std::nullopt;
        auto out = packaged(raw_->picture(blocks, planes, settings_.width, settings_.height), count, sharp);
        unencoded_ = std::move(blocks);
        return out;
    }

    // A picture made here (not by libx264) as the encoder's output.
    static VideoEncoderOutput packaged(std::vector<Bytes> units, int changed, bool sharp) {
        auto held = std::make_shared<std::vector<Bytes>>(std::move(units));
        VideoEncoderOutput out;
        for (const auto& unit : *held)
            out.units.emplace_back(unit.data(), unit.size());
        out.owner = std::move(held);
        out.changedBlocks = changed;
        out.sharp = sharp;
        return out;
    }

    // A change of a small rectangle of the picture (the square that changes colour, a menu, a line of text
    // typed) coded by a small encoder of the rectangle's own size (RegionPicture), the rest raw or skipped:
    // libx264 works over the whole picture however little changed, the small encoder over the rectangle. When
    // the rectangle holds at most an eighth of the blocks (coded at the sharp quantiser, it must also come
    // within a picture's share of the rate) and what changed outside it since libx264's last picture fits the
    // raw blocks' budget. A twentieth, what counts as a small change, left a 200x200 square at 720p (14 x 13
    // blocks, 16 x 16 in the rectangle's steps of four) to libx264 and its sharpening: 4 ms a change and more
    // against the rectangle's half millisecond.
    static constexpr int largestRectangleShare = 8;
    std::optional<VideoEncoderOutput> rectanglePicture(const Converted& converted,
                                                       const PlaneTargets& planes) {
        if (!raw_ || !encodedBefore_ || converted.changedBlocks.size() != unencoded_.size())
            return std::nullopt;
        const auto& changed = converted.changedBlocks;
        const int count = int(std::count(changed.begin(), changed.end(), std::uint8_t(1)));
        if (count == 0) return std::nullopt;
        const int total = blocksWide_ * blocksHigh_;
        const auto fits = [&](const BlockBox& b) {
            return b.width * b.height * largestRectangleShare <= total;
        };
        // The box around every change; where that is too large, around the largest group of changed blocks
        // that touch, the others raw beside it (a square that changed colour while a clock ticked or a bar
        // moved far from it).
        BlockBox box = boxAround(changed);
        if (!fits(box)) box = boxAround(largestGroup(changed));
        if (!fits(box)) return std::nullopt;
        std::vector<std::uint8_t> outside = unencoded_;
        int rawCount = 0;
        for (int y = 0; y < blocksHigh_; ++y)
            for (int x = 0; x < blocksWide_; ++x) {
                const std::size_t i = std::size_t(y * blocksWide_ + x);
                outside[i] = (outside[i] || changed[i]) &&
                             !(x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height);
                rawCount += outside[i];
            }
        if (std::int64_t(rawCount) * RawBlocks::bytesPerBlock > pictureShare() / 4) return std::nullopt;
        const int quantiser = quantisers_.next(QuantiserControl::Kind::small).value_or(quantisers_.sharp());
        const auto coded = regions_.encode(box, planes, settings_.width, settings_.height, quantiser);
        if (!coded) return std::nullopt;
        auto units = platform::regionPicture(*raw_, box, coded->parameterSets, coded->units, outside, planes,
                                             settings_.width, settings_.height);
        if (!units) return std::nullopt;
        std::size_t bytes = 0;
        for (const auto& unit : *units)
            bytes += unit.size();
        // A rectangle of detail larger than a picture's share goes to libx264, which keeps to the rate.
        if (std::int64_t(bytes) > pictureShare()) return std::nullopt;
        // The whole rectangle now shows what libx264's own last picture does not.
        for (int y = box.y; y < box.y + box.height; ++y)
            for (int x = box.x; x < box.x + box.width; ++x)
                outside[std::size_t(y * blocksWide_ + x)] = 1;
        unencoded_ = std::move(outside);
        std::size_t rows = 0;
        for (const auto unit : coded->units)
            rows += unit.size();
        region_ = Region{box, *coded, rows};
        return packaged(std::move(*units), count, sharp());
    }

    // The box around the blocks marked, in steps of four blocks so that few encoders serve changes that move
    // about a little, within the picture.
    BlockBox boxAround(const std::vector<std::uint8_t>& marks) const {
        BlockBox box{blocksWide_, blocksHigh_, 0, 0};
        int right = -1, bottom = -1;
        for (int y = 0; y < blocksHigh_; ++y)
            for (int x = 0; x < blocksWide_; ++x)
                if (marks[std::size_t(y * blocksWide_ + x)]) {
                    box.x = std::min(box.x, x);
                    box.y = std::min(box.y, y);
                    right = std::max(right, x);
                    bottom = std::max(bottom, y);
                }
        if (right < 0) return {};
        box.width = std::min((right - box.x + 4) / 4 * 4, blocksWide_);
        box.height = std::min((bottom - box.y + 4) / 4 * 4, blocksHigh_);
        box.x = std::min(box.x, blocksWide_ - box.width);
        box.y = std::min(box.y, blocksHigh_ - box.height);
        return box;
    }

    // The largest group of marked blocks that touch (by a side or a corner).
    std::vector<std::uint8_t> largestGroup(const std::vector<std::uint8_t>& marks) const {
        std::vector<int> group(marks.size(), -1);
        std::vector<std::size_t> pending;
        int best = -1, bestSize = 0;
        for (std::size_t start = 0, groups = 0; start < marks.size(); ++start) {
            if (!marks[start] || group[start] >= 0) continue;
            const int id = int(groups++);
            int size = 0;
            group[start] = id;
            pending.push_back(start);
            while (!pending.empty()) {
                const std::size_t i = pending.back();
                pending.pop_back();
                ++size;
                const int x = int(i % std::size_t(blocksWide_)), y = int(i / std::size_t(blocksWide_));
                for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, blocksHigh_ - 1); ++ny)
                    for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, blocksWide_ - 1); ++nx) {
                        const std::size_t j = std::size_t(ny * blocksWide_ + nx);
                        if (marks[j] && group[j] < 0) {
                            group[j] = id;
                            pending.push_back(j);
                        }
                    }
            }
            if (size > bestSize) {
                bestSize = size;
                best = id;
            }
        }
        std::vector<std::uint8_t> out(marks.size(), 0);
        for (std::size_t i = 0; i < marks.size(); ++i)
            out[i] = group[i] == best ? 1 : 0;
        return out;
    }

    // Each plane's rectangle of a block (luma 16x16, chroma 8x8), clipped to the picture.
    struct BlockPart {
        int x, y, width, height;
    };
    BlockPart partOf(std::size_t block, int plane) const {
        const int shift = plane == 0 ? 0 : 1;
        const int w = plane == 0 ? settings_.width : settings_.width / 2;
        const int h = plane == 0 ? settings_.height : settings_.height / 2;
        const int x = int(block % std::size_t(blocksWide_)) * (16 >> shift);
        const int y = int(block / std::size_t(blocksWide_)) * (16 >> shift);
        return {x, y, std::min(16 >> shift, w - x), std::min(16 >> shift, h - y)};
    }

    // What libx264 was given for its last picture, block by block: `blocks` (all when none).
    void keepGiven(const std::vector<std::uint8_t>* blocks, const PlaneTargets& planes) {
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane == 0 ? settings_.width : settings_.width / 2;
            const int h = plane == 0 ? settings_.height : settings_.height / 2;
            given_[plane].resize(std::size_t(w) * std::size_t(h));
            for (std::size_t b = 0; b < unencoded_.size(); ++b) {
                if (blocks && !(*blocks)[b]) continue;
                const auto part = partOf(b, plane);
                for (int row = 0; row < part.height; ++row)
                    std::memcpy(given_[plane].data() + std::size_t(part.y + row) * std::size_t(w) +
                                    std::size_t(part.x),
                                planes.data[plane] +
                                    std::size_t(part.y + row) * std::size_t(planes.stride[plane]) +
                                    std::size_t(part.x),
                                std::size_t(part.width));
            }
        }
    }

    // A block the raw pictures showed that is again what libx264 was last given (a bar that moved on, a
    // cursor that blinked back) shows right in libx264's own picture: no raw picture needs to carry it.
    void forgetWhatCameBack(const PlaneTargets& planes) {
        if (given_[0].empty()) return;
        for (std::size_t b = 0; b < unencoded_.size(); ++b) {
            // Blocks made exact stay raw: libx264's picture of them is what was a level off.
            if (!unencoded_[b] || (b < exact_.size() && exact_[b])) continue;
            bool same = true;
            for (int plane = 0; plane < 3 && same; ++plane) {
                const int w = plane == 0 ? settings_.width : settings_.width / 2;
                const auto part = partOf(b, plane);
                for (int row = 0; row < part.height && same; ++row)
                    same = std::memcmp(given_[plane].data() + std::size_t(part.y + row) * std::size_t(w) +
                                           std::size_t(part.x),
                                       planes.data[plane] +
                                           std::size_t(part.y + row) * std::size_t(planes.stride[plane]) +
                                           std::size_t(part.x),
                                       std::size_t(part.width)) == 0;
            }
            if (same) unencoded_[b] = 0;
        }
        if (region_) {
            const BlockBox& box = region_->box;
            bool any = false;
            for (int y = box.y; y < box.y + box.height && !any; ++y)
                for (int x = box.x; x < box.x + box.width && !any; ++x)
                    any = unencoded_[std::size_t(y * blocksWide_ + x)] != 0;
            if (!any) region_.reset();
        }
    }

    // Sharpening goes band by band: each picture takes the macroblocks from where the last left off (in
    // picture order) that fit its share of the rate at its quantiser, as the bands before cost for the
    // detail they held; the others at the coarsest quantiser and marked unchanged, so the library skips them
    // without looking. Its rate control is out of the way meanwhile (the first picture after that skips
    // everything: the library's buffer fills only after it). Left to hold a picture of the whole screen at a
    // fine quantiser within a picture's share, it raised all rows but a few to the coarsest: on a slow link
    // a page of text stayed blurred, and each step counted as taken because its pictures were small. What
    // changed since libx264's own last picture (what raw pictures showed) goes too, wherever it is. Gives
    // the number of macroblocks of the band; none for the picture that skips everything.
    int band(int quantiser, const PlaneTargets& planes, const std::vector<std::uint8_t>& changed) {
        const bool warming = !outOfTheWay_;
        if (warming) {
            outOfTheWay_ = true;
            banding(true);
            // What the last still picture's bands cost says nothing of this one's (a still desktop's few
            // blocks against a page of text).
            bytesPerDetail_ = firstBytesPerDetail;
            lastBandBlocks_ = 0;
        }
        if (quantiser != bandQuantiser_) {
            // A step finer costs about twice as much.
            if (bandQuantiser_ > 0) bytesPerDetail_ *= std::exp2(double(bandQuantiser_ - quantiser) / 6);
            bandQuantiser_ = quantiser;
            bandStart_ = 0;
        }
        const int total = blocksWide_ * blocksHigh_;
        if (bandStart_ >= total) bandStart_ = 0;
        int count = 0;
        bandDetail_ = 0;
        if (!warming) {
            const double share = double(pictureShare());
            // What a block costs is known from the last band only: at most four times its blocks.
            const int most = lastBandBlocks_ > 0 ? std::max(4 * lastBandBlocks_, blocksWide_) : total;
            for (; bandStart_ + count < total && count < most; ++count) {
                const double more = detailOf(bandStart_ + count, planes);
                if (count > 0 && (bandDetail_ + more) * bytesPerDetail_ > share) break;
                bandDetail_ += more;
            }
        }
        for (int i = 0; i < total; ++i) {
            const bool in = (i >= bandStart_ && i < bandStart_ + count) || changed[std::size_t(i)];
            offsets_[std::size_t(i)] = in ? 0.f : float(QuantiserControl::coarsest);
            mbInfo_[std::size_t(i)] = in ? 0 : X264_MBINFO_CONSTANT;
        }
        picture_.prop.quant_offsets = offsets_.data();
        picture_.prop.mb_info = mbInfo_.data();
        return count;
    }

    // After a band of `count` macroblocks came out at `bytes`: whether macroblocks are left after it at
    // this quantiser.
    bool banded(int count, std::size_t bytes) {
        if (count == 0) return true;
        bytesPerDetail_ = std::max(double(bytes) / std::max(bandDetail_, 1.0), 1e-4);
        lastBandBlocks_ = count;
        bandStart_ += count;
        return bandStart_ < blocksWide_ * blocksHigh_;
    }

    // What a macroblock holds to code, as a band's bytes go: the luma's steps from sample to sample, and a
    // little for the macroblock itself.
    double detailOf(int block, const PlaneTargets& planes) const {
        const auto part = partOf(std::size_t(block), 0);
        int sum = 0;
        for (int y = 0; y < part.height; ++y) {
            const std::uint8_t* row = planes.data[0] + std::size_t(part.y + y) * std::size_t(planes.stride[0]);
            for (int x = part.x + 1; x < part.x + part.width; ++x)
                sum += std::abs(int(row[x]) - int(row[x - 1]));
        }
        return double(sum) + 256;
    }

    // Back to the library's own rate control, for any picture but sharpening's bands.
    void rateControlBack() {
        // A picture of libx264's own between them: sharpening starts again from the top.
        bandStart_ = 0;
        if (!outOfTheWay_) return;
        outOfTheWay_ = false;
        banding(false);
    }

    // Sharpening's bands, on and off: the rate control out of the way (EncoderRate), and a closer look at a
    // band's few macroblocks than the preset's: every partition, finer motion, trellis quantisation, no
    // psychovisual tuning (it spends bits on grain, not on the edges of text) and no deblocking (it blurs
    // the edges of small text): a page of small text came out 2-3 dB nearer the screen for the same bytes.
    void banding(bool on) {
        x264_param_t p;
        x264_encoder_parameters(encoder_, &p);
        encoderrate::set(p, {settings_.bitrate, settings_.fps}, on);
        if (on) {
            quick_ = p.analyse;
            quickDeblocking_ = p.b_deblocking_filter;
            p.analyse.inter = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16 | X264_ANALYSE_PSUB8x8;
            p.analyse.intra = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8;
            p.analyse.b_transform_8x8 = 1;
            p.analyse.i_subpel_refine = 7;
            p.analyse.i_trellis = 1;
            p.analyse.f_psy_rd = 0;
            p.analyse.f_psy_trellis = 0;
            p.analyse.i_me_method = X264_ME_HEX;
            p.b_deblocking_filter = 0;
        } else if (quick_) {
            p.analyse = *quick_;
            p.b_deblocking_filter = quickDeblocking_;
        }
        x264_encoder_reconfig(encoder_, &p);
    }

    // Nothing is left to sharpen: libx264's pictures are as sharp as they get and their flat parts exact.
    bool sharp() const { return quantisers_.sharpEverywhere() && offFlat_.empty(); }

    // The bytes of one picture's share of the rate.
    std::int64_t pictureShare() const { return settings_.bitrate / 8 / std::max(settings_.fps, 1); }

    // The most an exact picture carries: four pictures' shares, a burst the send stage spreads over the time
    // the link needs for it (a change that comes right then waits as long). Beyond it, the blocks first in
    // picture order are made exact and the others stay a level off.
    std::int64_t exactCeiling() const { return 4 * pictureShare(); }

    // A sharpening picture of `bytes` went out: what it left of its share is kept for the exact picture.
    void spent(std::size_t bytes) {
        unspent_ = std::min(unspent_ + pictureShare() - std::int64_t(bytes), exactCeiling());
    }

    // The last step of sharpening a still picture: the blocks where a flat part still shows a level or two
    // off (a white page beside text) as raw blocks, exact, once the encoder's own pictures are as sharp as
    // they get. Nothing when there are none. The picture carries them all (a raw picture is no reference:
    // the next one would have to carry them again), on what this picture's share and those the sharpening
    // left unspent allow; until they allow it, pictures that skip everything (the screen is still, and all
    // it shows is in libx264's last picture) each add their share.
    std::optional<VideoEncoderOutput> exactPicture(const PlaneTargets& planes, bool unchanged) {
        if (offFlat_.size() != unencoded_.size() || !encodedBefore_) return std::nullopt;
        std::int64_t blocks = 0;
        for (std::size_t i = 0; i < offFlat_.size(); ++i)
            blocks += offFlat_[i] || unencoded_[i];
        const bool nothingRaw = std::count(unencoded_.begin(), unencoded_.end(), std::uint8_t(1)) == 0;
        if (blocks * RawBlocks::bytesPerBlock > unspent_ + pictureShare() && unchanged && nothingRaw &&
            blocks * RawBlocks::bytesPerBlock <= exactCeiling()) {
            auto out =
                packaged(raw_->picture(unencoded_, planes, settings_.width, settings_.height), 0, false);
            std::size_t bytes = 0;
            for (const auto unit : out.units)
                bytes += unit.size();
            spent(bytes);
            return out;
        }
        const auto off = std::move(offFlat_);
        offFlat_.clear();
        auto out = rawOf(off, unspent_ + pictureShare(), true, planes);
        if (out) {
            exact_ = off;
            unspent_ = 0;
        }
        return out;
    }

    VideoEncoderSettings settings_;
    PictureInput input_;
    x264_t* encoder_ = nullptr;
    x264_picture_t picture_{};
    bool allocated_ = false;
    std::vector<Bytes> sets_;
    std::vector<std::uint8_t> mbInfo_;
    // A sharpening picture's quantiser offsets: none in its band, the coarsest outside.
    std::vector<float> offsets_;
    // Sharpening's bands: the quantiser they go at, the row the next starts at, what a block of the last
    // cost.
    int bandQuantiser_ = -1;
    int bandStart_ = 0;
    double bandDetail_ = 0;
    // Bytes a band took for each unit of detail (detailOf) at its quantiser.
    // At first, rather more than small text costs coming from a blurred picture (a first band of a page of it
    // took ten pictures' shares at a fifth of this, and twelve at a tenth).
    static constexpr double firstBytesPerDetail = 1.0;
    double bytesPerDetail_ = firstBytesPerDetail;
    int lastBandBlocks_ = 0;
    // Whether the library's rate control is out of the way (sharpening's bands).
    bool outOfTheWay_ = false;
    // The preset's analysis, while sharpening's bands take a closer look.
    std::optional<decltype(x264_param_t::analyse)> quick_;
    int quickDeblocking_ = 1;
    std::optional<RawBlocks> raw_;
    RegionEncoder regions_;
    // The rectangle the last rectangle picture coded, while libx264 has not taken it in.
    struct Region {
        BlockBox box;
        RegionEncoder::Coded coded;
        std::size_t bytes = 0;
    };
    std::optional<Region> region_;
    // The blocks the last step of sharpening made exact, while libx264 has not taken them in.
    std::vector<std::uint8_t> exact_;
    // The planes as libx264 was last given them.
    Bytes given_[3];
    // Blocks the raw pictures showed that the encoder's own last picture does not have.
    std::vector<std::uint8_t> unencoded_;
    // After a picture as sharp as the encoder makes it: the blocks whose flat parts it left off.
    std::vector<std::uint8_t> offFlat_;
    // What the sharpening pictures of the still screen left of their shares of the rate, in bytes.
    std::int64_t unspent_ = 0;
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
