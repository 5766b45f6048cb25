/*
 * Turns separate left and right float samples into one Opus packet per call, through a libopus
 * encoder that the object owns until its destructor. That encoder carries state from packet to
 * packet, so one object serves one continuous stream, with its calls in order and one at a time.
 */
#include "Platform/Audio/OpusEncoder.hpp"

#include <opus.h>

namespace quorvane::platform {

namespace {
// The most an Opus packet of 20 ms can take (RFC 6716 caps a frame at 1275 bytes).
constexpr int maxPacketBytes = 1500;
} // namespace

std::unique_ptr<OpusEncoder> OpusEncoder::make(int bitrate) {
    int error = OPUS_OK;
    auto* state = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (!state || error != OPUS_OK) return nullptr;
    if (opus_encoder_ctl(state, OPUS_SET_BITRATE(bitrate)) != OPUS_OK) {
        opus_encoder_destroy(state);
        return nullptr;
    }
    return std::unique_ptr<OpusEncoder>(new OpusEncoder(state));
}

OpusEncoder::~OpusEncoder() {
    opus_encoder_destroy(static_cast<::OpusEncoder*>(state_));
}

std::optional<Bytes> OpusEncoder::encode(const float* left, const float* right, int frames) {
    interleaved_.resize(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        interleaved_[2 * i] = left[i];
        interleaved_[2 * i + 1] = right[i];
    }
    Bytes out(maxPacketBytes);
    // `frames` counts samples per channel and must be a length Opus accepts: 20 ms at 48 kHz is
    // 960.
    const auto n = opus_encode_float(static_cast<::OpusEncoder*>(state_), interleaved_.data(), frames,
                                     out.data(), maxPacketBytes);
    if (n <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace quorvane::platform
