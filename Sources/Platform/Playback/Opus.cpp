/*
 * Wraps libopus for 48 kHz stereo: a decoder that splits packets into two channel spans, and an
 * encoder that makes 20 ms packets from interleaved samples. Each make() returns an object only
 * once its codec exists, so decode and encode use the codec without checking it. The State
 * destructors release the codecs.
 */
#include "Platform/Playback/SoundOutput.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <vector>

namespace quorvane::platform {

struct OpusDecoder::State {
    ::OpusDecoder* decoder = nullptr;
    // Room for the longest packet, made once so that decoding needs no allocation here.
    std::vector<float> interleaved = std::vector<float>(std::size_t(OpusDecoder::maxFrames) * 2);
    ~State() {
        if (decoder) opus_decoder_destroy(decoder);
    }
};

// Defaulted here, where State is complete, because unique_ptr needs its full type to delete it.
OpusDecoder::~OpusDecoder() = default;

std::unique_ptr<OpusDecoder> OpusDecoder::make() {
    int error = 0;
    ::OpusDecoder* d = opus_decoder_create(SoundOutput::sampleRate, SoundOutput::channels, &error);
    if (!d || error != OPUS_OK) return nullptr;
    std::unique_ptr<OpusDecoder> out(new OpusDecoder());
    out->state_ = std::make_unique<State>();
    out->state_->decoder = d;
    return out;
}

std::int64_t OpusDecoder::decode(ByteView packet, std::span<float> left, std::span<float> right) {
    // libopus takes a call without data as a lost packet and makes up sound for it; the upper
    // bound keeps the size within opus_int32.
    if (packet.empty() || packet.size() > 0x7FFFFFFF) return 0;
    const int room = int(std::min<std::size_t>({left.size(), right.size(), std::size_t(maxFrames)}));
    // Decodes into the full-size scratch buffer, as libopus refuses a packet longer than the room
    // it is offered.
    const int frames = opus_decode_float(state_->decoder, packet.data(), opus_int32(packet.size()),
                                         state_->interleaved.data(), maxFrames, 0);
    if (frames <= 0) return frames;
    // Frames beyond the spans are dropped: 960 decoded frames with spans of 480 return 480.
    const int n = std::min(frames, room);
    for (int i = 0; i < n; ++i) {
        left[std::size_t(i)] = state_->interleaved[std::size_t(i) * 2];
        right[std::size_t(i)] = state_->interleaved[std::size_t(i) * 2 + 1];
    }
    return n;
}

struct OpusTestEncoder::State {
    ::OpusEncoder* encoder = nullptr;
    ~State() {
        if (encoder) opus_encoder_destroy(encoder);
    }
};

OpusTestEncoder::~OpusTestEncoder() = default;

std::unique_ptr<OpusTestEncoder> OpusTestEncoder::make() {
    int error = 0;
    ::OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (!e || error != OPUS_OK) return nullptr;
    std::unique_ptr<OpusTestEncoder> out(new OpusTestEncoder());
    out->state_ = std::make_unique<State>();
    out->state_->encoder = e;
    return out;
}

Bytes OpusTestEncoder::encode(std::span<const float> interleaved) {
    // 960 frames are 20 ms at 48 kHz, or 1920 samples; samples past those are not read.
    if (interleaved.size() < 960 * 2) return {};
    Bytes out(4000);
    const int n =
        opus_encode_float(state_->encoder, interleaved.data(), 960, out.data(), opus_int32(out.size()));
    if (n <= 0) return {};
    // Cuts the 4000-byte buffer down to the packet's real length.
    out.resize(std::size_t(n));
    return out;
}

} // namespace quorvane::platform
