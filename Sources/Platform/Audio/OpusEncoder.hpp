#pragma once

#include "Platform/Audio/SoundCapture.hpp"

namespace quorvane::platform {

// libopus at 48 kHz stereo, 20 ms packets, 96 kbit/s.
class OpusEncoder final : public SoundEncoder {
public:
    // None when libopus refuses the settings.
    static std::unique_ptr<OpusEncoder> make(int bitrate = 96000);
    ~OpusEncoder() override;
    std::optional<Bytes> encode(const float* left, const float* right, int frames) override;

private:
    explicit OpusEncoder(void* state) : state_(state) {}
    void* state_;
    std::vector<float> interleaved_;
};

} // namespace quorvane::platform
