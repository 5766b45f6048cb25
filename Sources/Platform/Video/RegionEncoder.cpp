/*
 * Copies a block-aligned rectangle out of a picture and codes it as one IDR picture in a libx264
 * encoder of exactly that size. encode() looks the size up among the kept encoders or opens a new
 * one, fills that encoder's own input picture, and returns the slices without their length
 * prefixes, beside the parameter sets saved at opening. regionPicture() takes such slices into a
 * full picture, and several settings in open() are there for its sake.
 */
#include "Platform/Video/RegionEncoder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

extern "C" {
#include <x264.h>
}

namespace quorvane::platform {

namespace {
void quiet(void*, int, const char*, va_list) {}
} // namespace

// An encoder with its input picture and parameter sets, for one size in pixels. Width and height
// must be set, as multiples of 16, before open(). Where open() fails halfway, the destructor frees
// what was made so far.
struct RegionEncoder::Sized {
    int width = 0;
    int height = 0;
    x264_t* encoder = nullptr;
    x264_picture_t picture{};
    bool allocated = false;
    std::vector<Bytes> sets;
    std::int64_t pts = 0;

    ~Sized() {
        if (encoder) x264_encoder_close(encoder);
        if (allocated) x264_picture_clean(&picture);
    }

    bool open() {
        x264_param_t p;
        if (x264_param_default_preset(&p, "superfast", "zerolatency") < 0) return false;
        p.pf_log = quiet;
        p.i_log_level = X264_LOG_NONE;
        p.i_width = width;
        p.i_height = height;
        p.i_csp = X264_CSP_I420;
        // One thread: the rectangle is small, and each slice must be one row of blocks.
        p.i_threads = 1;
        // A slice ends with its row because the box's rows do not follow each other in the full
        // picture's block order. Nothing is predicted across slices, so a row decodes the same
        // with other slices around it.
        p.i_slice_max_mbs = width / 16;
        // CAVLC data can be copied to any bit offset, where CABAC data has to start on a byte;
        // regionPicture() refuses CABAC sets.
        p.b_cabac = 0;
        p.i_sync_lookahead = 0;
        p.rc.i_lookahead = 0;
        p.i_bframe = 0;
        p.i_keyint_max = 1;
        p.i_scenecut_threshold = 0;
        // Every picture is given its quantiser; the constant and the factors only keep the range wide.
        p.rc.i_rc_method = X264_RC_CQP;
        // Six times log2 of 10 is about 20, so the factors spread the range from about 5 to about
        // 45 around 25.
        p.rc.i_qp_constant = 25;
        p.rc.f_ip_factor = 10;
        p.rc.f_pb_factor = 10;
        p.rc.i_aq_mode = X264_AQ_NONE;
        p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
        p.b_repeat_headers = 0;
        // Each unit then starts with a four-byte length in place of a start code: the 4 skipped
        // below and in encode().
        p.b_annexb = 0;
        p.b_vfr_input = 0;
        p.vui.b_fullrange = 0;
        if (x264_param_apply_profile(&p, "high") < 0) return false;
        encoder = x264_encoder_open(&p);
        if (!encoder) return false;
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder, &nals, &count) < 0) return false;
        for (int i = 0; i < count; ++i)
            if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
                sets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
        allocated = x264_picture_alloc(&picture, X264_CSP_I420, width, height) >= 0;
        return allocated;
    }
};

// Defined here, where Sized is complete: destroying the pointers in kept_ needs its destructor.
RegionEncoder::RegionEncoder() = default;
RegionEncoder::~RegionEncoder() = default;

std::optional<RegionEncoder::Coded> RegionEncoder::encode(const BlockBox& box, const PlaneTargets& planes,
                                                          int width, int height, int quantiser) {
    const int w = box.width * 16, h = box.height * 16;
    auto found = std::find_if(kept_.begin(), kept_.end(),
                              [&](const auto& k) { return k->width == w && k->height == h; });
    if (found == kept_.end()) {
        auto made = std::make_unique<Sized>();
        made->width = w;
        made->height = h;
        if (!made->open()) return std::nullopt;
        // The new encoder is open by now, so a failure to open one costs none of those kept.
        if (kept_.size() >= sizesKept) kept_.erase(kept_.begin());
        kept_.push_back(std::move(made));
        found = kept_.end() - 1;
    } else {
        // The one used last goes to the back: the first is the one to let go.
        std::rotate(found, found + 1, kept_.end());
        found = kept_.end() - 1;
    }
    Sized& s = **found;
    // The box's samples; rows and columns past the picture's edge repeat its last ones (cropped away).
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        const int pw = (plane == 0 ? width : (width + 1) / 2), ph = (plane == 0 ? height : (height + 1) / 2);
        const int x0 = (box.x * 16) >> shift, y0 = (box.y * 16) >> shift;
        const int bw = w >> shift, bh = h >> shift;
        for (int y = 0; y < bh; ++y) {
            const std::uint8_t* from = planes.data[plane] + std::size_t(std::min(y0 + y, ph - 1)) *
                                                                std::size_t(planes.stride[plane]);
            std::uint8_t* to =
                s.picture.img.plane[plane] + std::size_t(y) * std::size_t(s.picture.img.i_stride[plane]);
            // In a picture 1900 wide, a one-block box at block 118 starts at 1888: 12 luma samples
            // are copied and the last 4 repeat sample 1899.
            const int inside = std::clamp(pw - x0, 0, bw);
            std::memcpy(to, from + x0, std::size_t(inside));
            if (inside < bw)
                std::memset(to + inside, inside > 0 ? from[pw - 1] : 128, std::size_t(bw - inside));
        }
    }
    s.picture.i_type = X264_TYPE_IDR;
    // x264 takes 0 here as leave to choose, so quantiser 20 is passed as 21.
    s.picture.i_qpplus1 = quantiser + 1;
    s.picture.i_pts = s.pts++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    x264_picture_init(&out);
    const int size = x264_encoder_encode(s.encoder, &nals, &count, &s.picture, &out);
    if (size <= 0 || count <= 0) return std::nullopt;
    // x264 lays the units of a picture end to end and keeps them only until its next call, so one
    // copy of `size` bytes from the first takes them all.
    auto bytes = std::make_shared<Bytes>(nals[0].p_payload, nals[0].p_payload + size);
    Coded coded;
    coded.parameterSets = s.sets;
    const std::uint8_t* base = nals[0].p_payload;
    for (int i = 0; i < count; ++i) {
        const auto& nal = nals[i];
        if (nal.i_payload < 4 || nal.i_type == NAL_SPS || nal.i_type == NAL_PPS) continue;
        // The same offset as in x264's memory, now into the copy and past the length. The views
        // hold only while `owner` does.
        const std::size_t at = std::size_t(nal.p_payload - base) + 4;
        coded.units.emplace_back(bytes->data() + at, std::size_t(nal.i_payload - 4));
    }
    coded.owner = std::move(bytes);
    return coded;
}

} // namespace quorvane::platform
