#pragma once

// The rate control of the encoders that run on the processor (libx264, libx265): the library's own average
// bit rate, with a buffer of about one picture at the frame rate and a ceiling of the rate itself, so that
// what comes out over any second stays within the rate; the quantiser is free to rise as far as a picture
// needs (no range of ours holds it). A new rate is taken between two pictures, without a key frame (libx264
// keeps to it at once; libx265 only partly, see the source). Private to this folder.

#include <cstdint>

struct x264_param_t;
struct x264_t;
struct x265_param;
struct x265_encoder;

namespace quorvane::platform::encoderrate {

struct Rate {
    std::int64_t bitsPerSecond = 0;
    int fps = 60;
    bool operator==(const Rate&) const = default;
};

// The rate in the libraries' kilobits a second, at least 1.
int kilobits(std::int64_t bitsPerSecond);
// The buffer in kilobits: one picture's share of the rate at the frame rate, at least 1.
int bufferKilobits(const Rate& rate);

// Before the encoder is opened.
void apply(x264_param_t& param, const Rate& rate);
void apply(x265_param& param, const Rate& rate);
// On an open encoder, between two pictures; false when the library refused it.
// `outOfTheWay`: the library's rate control holds no picture coarser or finer than the quantiser it is given
// (for pictures whose size is kept to the rate otherwise: sharpening's bands).
bool reconfigure(x264_t& encoder, const Rate& rate, bool outOfTheWay = false);
// The same on parameters to reconfigure with.
void set(x264_param_t& param, const Rate& rate, bool outOfTheWay);
bool reconfigure(x265_encoder& encoder, x265_param& param, const Rate& rate);

} // namespace quorvane::platform::encoderrate
