#pragma once

// libx265 straight through its own interface, for the HEVC backend that runs on the processor: unlike its
// libavcodec wrapper, it can be given a quantiser for one picture, so that a still picture is sharpened as
// libx264's are (QuantiserControl), to near lossless and then not again, instead of by pictures at a higher
// rate that each take it a little further. 4:2:0, or 4:4:4 in the Range Extensions profile. Private to this
// folder.

#include "Platform/Video/VideoEncoder.hpp"

#include <memory>
#include <string>

namespace quorvane::platform {

std::unique_ptr<VideoEncoder> makeX265Encoder(const VideoEncoderSettings& settings, std::string& error);

} // namespace quorvane::platform
