#include "Platform/Video/EncoderRate.hpp"

#include <algorithm>
#include <climits>

extern "C" {
#include <x264.h>
#include <x265.h>
}

namespace quorvane::platform::encoderrate {

namespace {
// H.264's and 8-bit HEVC's coarsest quantiser: a picture may go as coarse as the codec allows.
constexpr int coarsest = 51;
constexpr std::int64_t outOfTheWayFactor = 64;
} // namespace

int kilobits(std::int64_t bitsPerSecond) {
    return int(std::clamp<std::int64_t>(bitsPerSecond / 1000, 1, INT_MAX));
}

// A quarter more than a picture: with a buffer of one picture or less libx264 lets the rows of a picture go
// finer than the quantiser it was given, and small changes would cost a picture's whole share.
int bufferKilobits(const Rate& rate) {
    return std::max(1, kilobits(rate.bitsPerSecond) * 5 / 4 / std::max(rate.fps, 1));
}

void apply(x264_param_t& p, const Rate& rate) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kilobits(rate.bitsPerSecond);
    p.rc.i_vbv_max_bitrate = kilobits(rate.bitsPerSecond);
    p.rc.i_vbv_buffer_size = bufferKilobits(rate);
    p.rc.f_vbv_buffer_init = 0.9f;
    p.rc.i_qp_min = 0;
    p.rc.i_qp_max = coarsest;
    p.rc.b_mb_tree = 0;
}

void apply(x265_param& p, const Rate& rate) {
    p.rc.rateControlMode = X265_RC_ABR;
    p.rc.bitrate = kilobits(rate.bitsPerSecond);
    p.rc.vbvMaxBitrate = kilobits(rate.bitsPerSecond);
    p.rc.vbvBufferSize = bufferKilobits(rate);
    p.rc.vbvBufferInit = 0.9;
    p.rc.qpMin = 0;
    p.rc.qpMax = coarsest;
    p.rc.cuTree = 0;
}

// Out of the way: the rate and its ceiling so far above what a picture takes that the buffer is full again
// after every picture, and two pictures' worth of it (the library lets rows go finer than the first only
// with a buffer of one picture or less), so that no row goes coarser or finer than given.
void set(x264_param_t& p, const Rate& rate, bool outOfTheWay) {
    const std::int64_t bits = outOfTheWay ? rate.bitsPerSecond * outOfTheWayFactor : rate.bitsPerSecond;
    p.rc.i_bitrate = kilobits(bits);
    p.rc.i_vbv_max_bitrate = kilobits(bits);
    p.rc.i_vbv_buffer_size =
        outOfTheWay ? std::max(1, kilobits(bits) * 2 / std::max(rate.fps, 1)) : bufferKilobits(rate);
}

bool reconfigure(x264_t& encoder, const Rate& rate, bool outOfTheWay) {
    x264_param_t p;
    x264_encoder_parameters(&encoder, &p);
    set(p, rate, outOfTheWay);
    return x264_encoder_reconfig(&encoder, &p) == 0;
}

// libx265 (3.5) takes the new figures, but its buffer keeps letting pictures of about the old size through:
// the send stage's pacing holds the wire to the rate meanwhile.
bool reconfigure(x265_encoder& encoder, x265_param& p, const Rate& rate) {
    p.rc.bitrate = kilobits(rate.bitsPerSecond);
    p.rc.vbvMaxBitrate = kilobits(rate.bitsPerSecond);
    p.rc.vbvBufferSize = bufferKilobits(rate);
    return x265_encoder_reconfig(&encoder, &p) == 0;
}

} // namespace quorvane::platform::encoderrate
