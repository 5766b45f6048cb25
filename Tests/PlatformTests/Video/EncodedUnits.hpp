#pragma once

// An encoder's units as the decoder takes them, each behind its 4-byte big-endian length, for the tests of
// the encoders through the decoder, and the encoder those tests use most.

#include "Platform/Bytes.hpp"
#include "Platform/SharedBytes.hpp"
#include "Platform/Video/VideoEncoder.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::platform::videotests {

inline SharedBytes lengthPrefixed(const std::vector<ByteView>& units) {
    Bytes out;
    for (const auto unit : units) {
        const auto n = std::uint32_t(unit.size());
        out.insert(out.end(),
                   {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return SharedBytes(std::move(out));
}

// libx264's low-latency encoder of that size at 10 Mbit/s; nothing (and why in `error`) where it cannot be
// made.
inline std::unique_ptr<VideoEncoder> x264At10Megabits(int width, int height, std::string& error) {
    VideoEncoderSettings s;
    s.backend = EncoderBackend::h264X264ZeroLatency;
    s.width = width;
    s.height = height;
    s.bitrate = 10'000'000;
    return systemEncoders()->make(s, error);
}

} // namespace quorvane::platform::videotests
