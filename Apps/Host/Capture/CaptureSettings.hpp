#pragma once

// What one stream's picture path is asked to make: the display, the picture's size and rate, the encoder's
// mode, tier and backend. Apart from the capture encoder itself so that what only asks for a stream (the
// session's environment) does not take in the whole pipeline.

#include "Host/Capture/EncoderTier.hpp"
#include "Platform/Video/VideoEncoder.hpp"

#include <cstdint>

namespace quorvane::host {

struct CaptureSettings {
    std::uint32_t displayID = 0;
    int width = 0;
    int height = 0;
    int fps = 60;
    EncoderMode mode = EncoderMode::lowLatency;
    std::int64_t bitrate = 10'000'000;
    bool cursorInVideo = false;
    bool full444 = false;
    bool onlyThisDisplay = false;
    EncoderTier tier = EncoderTier::hevc;
    // The encoder that makes the tier on this machine.
    platform::EncoderBackend backend = platform::EncoderBackend::hevcX265;
};

} // namespace quorvane::host
